#include "app/request_observer.hpp"

namespace vantrel::app {

void RequestObserver::requestStarted(const http::Request& req, http::Response& res) {
  if (log_) log_->start(req, res);
}

void RequestObserver::requestFinished(const http::Request& req, const http::Response& res,
                                      const http::RequestOutcome& outcome) {
  if (log_) log_->finish(req, res, outcome);
}

}  // namespace vantrel::app
