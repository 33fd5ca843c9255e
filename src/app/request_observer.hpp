#pragma once
// The service's listener on the HTTP server's traffic: the request metrics (requests by route
// pattern and status, their duration by route pattern, requests in flight, open connections)
// and, when it is on, the request log.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/request_log.hpp"
#include "core/metrics.hpp"
#include "http/server_observer.hpp"

namespace vantrel::app {

class RequestObserver final : public http::ServerObserver {
 public:
  // The route label takes one of `patterns` (the router's), or "unmatched" for an answer of
  // the router or server itself. `log` may be null: no request log.
  RequestObserver(const std::vector<std::string>& patterns, RequestLog* log);

  void connectionOpened() override;
  void connectionClosed() override;
  void requestStarted(const http::Request& req, http::Response& res) override;
  void requestFinished(const http::Request& req, const http::Response& res,
                       const http::RequestOutcome& outcome) override;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599

  // One route's series: its duration histogram, and its counters by status, each registered
  // when the status is first seen.
  struct Route {
    std::string label;
    metrics::Histogram* duration = nullptr;
    std::array<std::atomic<metrics::Counter*>, kStatuses> byStatus{};
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  Route& route(std::string_view pattern);
  metrics::Counter& requests(Route& route, int status);

  RequestLog* log_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unordered_map<std::string, Route*, Hash, std::equal_to<>> byPattern_;  // fixed once made
  Route* unmatched_;
  metrics::Gauge& inFlight_;
  metrics::Gauge& connections_;
};

}  // namespace vantrel::app
