#pragma once
// The variance endpoints: GET /api/v1/variance and GET /api/v1/variance/alerts. They read only
// the query string, whose values fall back silently; they never answer 400.

#include "http/request.hpp"
#include "service/variance_service.hpp"

namespace vantrel::handler {

class VarianceHandler {
 public:
  explicit VarianceHandler(const service::VarianceService& svc) : svc_(svc) {}

  void Report(http::Response& w, http::Request& r) const;
  void Alerts(http::Response& w, http::Request& r) const;

 private:
  const service::VarianceService& svc_;
};

}  // namespace vantrel::handler
