#pragma once
// The service's listener on the HTTP server's traffic: feeds the request log when it is on.

#include "app/request_log.hpp"
#include "http/server_observer.hpp"

namespace vantrel::app {

class RequestObserver final : public http::ServerObserver {
 public:
  // `log` may be null: no request log.
  explicit RequestObserver(RequestLog* log) : log_(log) {}

  void requestStarted(const http::Request& req, http::Response& res) override;
  void requestFinished(const http::Request& req, const http::Response& res,
                       const http::RequestOutcome& outcome) override;

 private:
  RequestLog* log_;
};

}  // namespace vantrel::app
