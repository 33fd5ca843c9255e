#pragma once
// The store's figures for GET /metrics: the group-commit writer's batches (statements per
// transaction, commit time), the waits for another connection's lock and their time, and the
// reader connections open. One call at each place where the store does that work.

#include <chrono>
#include <cstddef>

namespace vantrel::store::metrics {

// Registers the figures, so that they are listed before the first event.
void declare();

// A write transaction of `statements` callers' statements committed; its COMMIT took `commit`.
void batchCommitted(std::size_t statements, std::chrono::nanoseconds commit);

// Times a commit from its construction to the end of its scope: batchCommitted then.
class CommitTiming {
 public:
  explicit CommitTiming(std::size_t statements)
      : statements_(statements), start_(std::chrono::steady_clock::now()) {}
  ~CommitTiming() { batchCommitted(statements_, std::chrono::steady_clock::now() - start_); }
  CommitTiming(const CommitTiming&) = delete;
  CommitTiming& operator=(const CommitTiming&) = delete;

 private:
  std::size_t statements_;
  std::chrono::steady_clock::time_point start_;
};

// A statement slept `slept` for another connection's lock; `first` for the first sleep of one
// statement's wait.
void busySlept(bool first, std::chrono::nanoseconds slept);

// Times one sleep of a busy wait to the end of its scope: busySlept then.
class BusySleep {
 public:
  explicit BusySleep(bool first) : first_(first), start_(std::chrono::steady_clock::now()) {}
  ~BusySleep() { busySlept(first_, std::chrono::steady_clock::now() - start_); }
  BusySleep(const BusySleep&) = delete;
  BusySleep& operator=(const BusySleep&) = delete;

 private:
  bool first_;
  std::chrono::steady_clock::time_point start_;
};

// Reader connections opened and closed (closing `n` at once).
void readersOpened(std::ptrdiff_t n = 1);
inline void readersClosed(std::ptrdiff_t n = 1) {
  readersOpened(-n);
}

}  // namespace vantrel::store::metrics
