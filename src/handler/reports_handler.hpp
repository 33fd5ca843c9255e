#pragma once
// The report endpoints over ranges of months: GET /api/v1/reports/variance, /reports/forecast
// and /reports/versions. They read only the query string and check every parameter as the list
// endpoints do: a missing required one, or a value it does not take, answers 400 naming it
// (`invalid query parameter "to": must be 1 to 12`); an empty value is the same as none, and
// the first problem in parameter order is the one reported. format=csv (or, without format, an
// Accept header that prefers text/csv) answers the lines as CSV (RFC 4180) with the columns of
// the JSON lines; otherwise the answer is JSON. Answers are cached per selection and validated
// by the store's data version, like the variance report's.

#include <string>

#include "handler/response_cache.hpp"
#include "http/request.hpp"
#include "service/report_service.hpp"

namespace vantrel::handler {

class ReportsHandler {
 public:
  explicit ReportsHandler(const service::ReportService& svc, ResponseCache* cache = nullptr)
      : svc_(svc), cache_(cache) {}

  void Variance(http::Response& w, http::Request& r) const;
  void Forecast(http::Response& w, http::Request& r) const;
  void Versions(http::Response& w, http::Request& r) const;

 private:
  // The cached body for `key`, or, on a miss, what `make` answers (kept when it is a whole 200).
  template <class Make>
  void answer(http::Response& w, const http::Request& r, const std::string& key, bool csv,
              Make&& make) const;

  const service::ReportService& svc_;
  ResponseCache* cache_;
};

}  // namespace vantrel::handler
