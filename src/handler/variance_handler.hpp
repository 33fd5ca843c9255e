#pragma once
// The variance endpoints: GET /api/v1/variance and GET /api/v1/variance/alerts. They read only
// the query string, whose values fall back silently; they never answer 400.

#include <string>

#include "handler/query_decoder.hpp"
#include "handler/response_cache.hpp"
#include "http/request.hpp"
#include "service/alert_diff.hpp"
#include "service/variance_service.hpp"

namespace vantrel::handler {

// The selection of the alerts answer from its query values, with the same fallbacks.
service::AlertSelection alertSelectionFromQuery(const QueryValues& q);

class VarianceHandler {
 public:
  // With a cache, an answer made from unchanged data is sent again without running the report.
  explicit VarianceHandler(const service::VarianceService& svc, ResponseCache* cache = nullptr)
      : svc_(svc), cache_(cache) {}

  void Report(http::Response& w, http::Request& r) const;
  void Alerts(http::Response& w, http::Request& r) const;

 private:
  // The cached body for `key`, or, on a miss, what `make` answers (kept when it is a 200).
  template <class Make>
  void answer(http::Response& w, const http::Request& r, const std::string& key, Make&& make) const;

  const service::VarianceService& svc_;
  ResponseCache* cache_;
};

}  // namespace vantrel::handler
