#pragma once
// GET /api/v1/variance/alerts/stream: the alerts of one selection (the alerts answer's query)
// as server-sent events that go on as changes are committed (service/alert_feed.hpp). A
// "Last-Event-ID" header of digits names the last event a reconnecting client saw.

#include "http/request.hpp"
#include "service/alert_feed.hpp"

namespace vantrel::handler {

class AlertStreamHandler {
 public:
  // Bytes that may wait unsent for one client before it is dropped as too slow.
  static constexpr std::size_t kQueueLimit = 256 * 1024;

  explicit AlertStreamHandler(service::AlertFeed& feed) : feed_(feed) {}

  // Answers the stream's head and first events, then hands the connection to the feed. Without
  // a connection to keep (a handler called directly) the answer is the first events alone.
  void Stream(http::Response& w, http::Request& r) const;

 private:
  service::AlertFeed& feed_;
};

}  // namespace vantrel::handler
