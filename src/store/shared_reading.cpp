// SharedReading: one reading in flight at a time, answering every caller that arrived before
// it began.
#include "store/shared_reading.hpp"

#include <chrono>

namespace vantrel::store {

namespace {

bool endedContext(const Error& e) {
  return e.is(ErrorKind::kCanceled) || e.is(ErrorKind::kDeadlineExceeded);
}

}  // namespace

Result<std::uint64_t> SharedReading::get(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The reading that begins next; one running now began before this call.
  std::uint64_t wanted = started_ + 1;
  for (;;) {
    if (finished_ >= wanted) {
      if (last_ || !endedContext(last_.error())) return last_;
      wanted = started_ + 1;
      continue;
    }
    if (!running_) {
      // Nothing runs and reading `wanted` has not begun: this caller runs it.
      running_ = true;
      started_ = wanted;
      lock.unlock();
      Result<std::uint64_t> r = read_(ctx);
      lock.lock();
      running_ = false;
      finished_ = wanted;
      last_ = r;
      ended_.notify_all();
      return r;
    }
    if (auto e = ctx.err()) return fail(*e);
    // Short waits, so that the end of the Context is seen without a wake-up of its own.
    ended_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace vantrel::store
