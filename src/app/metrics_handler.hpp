#pragma once
// MetricsHandler: GET /metrics, the process's metrics in the Prometheus text format, with the
// process's resident memory and open descriptors read at each scrape.

#include "http/request.hpp"

namespace vantrel::app {

class MetricsHandler {
 public:
  // Registers the process figures.
  MetricsHandler();

  void Serve(http::Response& w, http::Request& r) const;
};

}  // namespace vantrel::app
