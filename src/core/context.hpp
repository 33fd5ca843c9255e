#pragma once
// Context: the cancellation of one request. The HTTP layer requests stop when the client goes
// away or the handler returns; the store turns a stop into an interrupted statement. A
// default-made Context never ends.

#include <chrono>
#include <optional>
#include <stop_token>

#include "core/error.hpp"

namespace vantrel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = {})
      : token_(std::move(token)), deadline_(deadline) {}

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool stopRequested() const { return token_.stop_requested(); }

  // The reason the context has ended ("context canceled" or "context deadline exceeded"),
  // or nothing while it is still alive.
  std::optional<Error> err() const {
    if (token_.stop_requested()) return canceledError();
    if (deadline_ && Clock::now() >= *deadline_) return deadlineError();
    return std::nullopt;
  }

  static Error canceledError() { return Error("context canceled", ErrorKind::kCanceled); }
  static Error deadlineError() {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace vantrel
