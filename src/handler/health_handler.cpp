/*
 * Pings the store, then fills in the 503 or 200 answer by hand, since writeError would label the
 * failure application/json and writeJSON would end the success with a line feed.
 */
#include "handler/health_handler.hpp"

namespace vantrel::handler {

void HealthHandler::Check(http::Response& w, http::Request& r) const {
  if (!db_.ping(r.ctx)) {
    w.status = 503;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.body = "{\"error\":\"db unhealthy\"}\n";
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = "{\"status\":\"ok\"}";
}

}  // namespace vantrel::handler
