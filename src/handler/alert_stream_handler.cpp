#include "handler/alert_stream_handler.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "handler/helpers.hpp"
#include "handler/query_decoder.hpp"
#include "handler/variance_handler.hpp"

namespace vantrel::handler {

namespace {

// The id of a Last-Event-ID value: decimal digits only, else none (a fresh snapshot).
std::optional<std::int64_t> lastEventId(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || end != v.data() + v.size() || v.front() == '-') return std::nullopt;
  return id;
}

// A subscriber whose first events are held until its connection is detached (which must wait
// until the feed accepted it, so a failure can still be answered 500), then sent through it.
class StreamSubscriber final : public service::AlertSubscriber {
 public:
  bool send(const service::EventBytes& bytes) override {
    std::lock_guard lock(mu_);
    if (outlet_) return outlet_->send(bytes);
    if (held_.size() > AlertStreamHandler::kQueueLimit) return false;
    held_.append(*bytes);
    return true;
  }
  void end() override {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (outlet_) outlet_->end();
  }
  // From here on bytes go through `outlet`; what was held goes first. False when it failed.
  bool attach(std::shared_ptr<http::Outlet> outlet) {
    std::lock_guard lock(mu_);
    outlet_ = std::move(outlet);
    const bool sent = outlet_->send(std::make_shared<const std::string>(std::move(held_)));
    held_ = std::string();
    if (ended_) outlet_->end();
    return sent;
  }
  // Hands over what was held (for an answer made without a connection).
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(held_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<http::Outlet> outlet_;
  std::string held_;
  bool ended_ = false;
};

}  // namespace

void AlertStreamHandler::Stream(http::Response& w, http::Request& r) const {
  const service::AlertSelection sel = alertSelectionFromQuery(decodeQuery(r.rawQuery));
  auto sub = std::make_shared<StreamSubscriber>();
  auto subscribed = feed_.subscribe(r.ctx, sel, lastEventId(r.header("Last-Event-ID")), sub);
  if (!subscribed) {
    writeError(w, 500, subscribed.error().text);
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("X-Accel-Buffering", "no");  // proxies pass events on as they come
  auto outlet = w.detach(kQueueLimit);
  if (!outlet) {
    feed_.unsubscribe(*subscribed);
    w.body = sub->take();
    return;
  }
  if (!sub->attach(outlet)) {  // HEAD, or the client has gone
    feed_.unsubscribe(*subscribed);
    return;
  }
  outlet->onClose([&feed = feed_, s = std::move(*subscribed)] { feed.unsubscribe(s); });
}

}  // namespace vantrel::handler
