#pragma once
// SharedReading: concurrent callers of one reading (the PostgreSQL data version) share its
// statement instead of each sending its own.
//
// A caller is answered only by a reading that began after it called, so the answer shows every
// commit that completed before the call, as a reading of its own would. While one reading runs,
// the callers that arrive meanwhile wait for the next one, which the first of them to see the
// first one end runs for all of them: under load one statement answers many requests, and a
// caller waits for two readings at most.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace vantrel::store {

class SharedReading {
 public:
  using ReadFn = std::function<Result<std::uint64_t>(const Context&)>;

  explicit SharedReading(ReadFn read) : read_(std::move(read)) {}
  SharedReading(const SharedReading&) = delete;
  SharedReading& operator=(const SharedReading&) = delete;

  // A reading begun after this call, run under `ctx` when this caller runs it. A failure of
  // the reading is every waiter's failure, except the end of the Context it ran under: then
  // its waiters read again.
  [[nodiscard]] Result<std::uint64_t> get(const Context& ctx);

 private:
  const ReadFn read_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::uint64_t started_ = 0;   // readings begun, numbered from 1
  std::uint64_t finished_ = 0;  // the number of the last reading that ended
  bool running_ = false;
  Result<std::uint64_t> last_ = 0;  // what reading finished_ answered
};

}  // namespace vantrel::store
