#pragma once
// Context: the cancellation of one request. The HTTP layer requests stop when the client goes
// away or the handler returns; the store turns a stop into an interrupted statement. A
// default-made Context never ends.
//
// A Context also carries the ChangeTag of the changes made under it: who makes them and the
// change set they form in the audit trail (store/audit_trail.hpp), and, for one request, the
// store's data version as first read under it (see keepDataVersion).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace vantrel {

// Who changes the store under one Context, and the change set those changes form. The app
// layer names the actor before a handler runs; the store's writer numbers the change set at
// the first change it records, and clears the number again when that change is rolled back.
struct ChangeTag {
  std::string actor;           // the API token's name; empty without tokens
  std::string action;          // when set, the action of every change recorded ("revert")
  std::int64_t changeSet = 0;  // 0 until a change has been recorded
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = {})
      : token_(std::move(token)), deadline_(deadline) {}

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool stopRequested() const { return token_.stop_requested(); }

  // The tag of the changes made under this Context. The writer fills it in while the caller
  // waits for its write (the caller reads it once the write has returned), so it is mutable
  // through a const Context.
  ChangeTag& changeTag() const { return tag_; }

  // From now on the store reads its data version once under this Context and answers that
  // reading again until a write under it (store::Db::dataVersion). For the Context of one
  // request: the reading was taken after the request arrived, so it shows every commit that
  // completed before; a Context that lives longer (a feed's) must read the store every time.
  // Like the tag, used by one thread at a time.
  void keepDataVersion() const { version_.kept = true; }
  // The reading kept, if any.
  std::optional<std::uint64_t> keptDataVersion() const { return version_.value; }
  // Keeps `v` when this Context keeps its reading.
  void noteDataVersion(std::uint64_t v) const {
    if (version_.kept) version_.value = v;
  }
  // Drops the reading kept: a write under this Context moves the version on.
  void forgetDataVersion() const { version_.value.reset(); }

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
  mutable ChangeTag tag_;
  struct VersionReading {
    bool kept = false;
    std::optional<std::uint64_t> value;
  };
  mutable VersionReading version_;
};

}  // namespace vantrel
