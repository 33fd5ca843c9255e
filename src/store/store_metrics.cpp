/*
 * Feeds the store's histograms, counters and gauge, held as references into the global registry,
 * from a few small recording functions. The first call to any of these functions, declare
 * included, builds one shared set and so registers every figure together. Durations go in as whole
 * nanoseconds, and the figures named in seconds are registered with 1e9 for that reason.
 */
#include "store/store_metrics.hpp"

#include <cstdint>

#include "core/metrics.hpp"

namespace vantrel::store::metrics {
namespace {

using namespace std::chrono_literals;
using vantrel::metrics::Registry;

// A negative duration would wrap to a huge unsigned value. The header's timers read both ends from
// steady_clock, so theirs cannot be negative.
constexpr std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

constexpr std::uint64_t kBatchBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 4096};
// A commit's sync on an SSD takes a fraction of a millisecond; one that waited for a lock, up
// to the busy budget.
constexpr std::uint64_t kCommitBounds[] = {
    ns(50us), ns(100us), ns(250us), ns(500us), ns(1ms),   ns(2500us), ns(5ms),
    ns(10ms), ns(25ms),  ns(50ms),  ns(100ms), ns(250ms), ns(1s),     ns(5s),
};

struct Figures {
  vantrel::metrics::Histogram& batch = Registry::global().histogram(
      "vantrel_store_write_batch_statements",
      "Statements committed together in one write transaction of the group-commit writer.",
      kBatchBounds, 1);
  vantrel::metrics::Histogram& commit =
      Registry::global().histogram("vantrel_store_commit_duration_seconds",
                                   "Time of the writer's COMMIT statements.", kCommitBounds, 1e9);
  vantrel::metrics::Counter& waits = Registry::global().counter(
      "vantrel_store_busy_waits_total",
      "Statements that waited for another connection's lock (SQLite busy).");
  vantrel::metrics::Counter& waited =
      Registry::global().counter("vantrel_store_busy_wait_seconds_total",
                                 "Time statements slept for another connection's "
                                 "lock.",
                                 {}, 1e9);
  vantrel::metrics::Gauge& readers = Registry::global().gauge(
      "vantrel_store_reader_connections_open", "Reader connections open in the pool.");
};

// The local static is built on first use, once even when threads race for it, so no order of
// static initialization matters.
Figures& figures() {
  static Figures f;
  return f;
}

}  // namespace

void declare() {
  figures();
}

void batchCommitted(std::size_t statements, std::chrono::nanoseconds commit) {
  Figures& f = figures();
  f.batch.observe(statements);
  f.commit.observe(ns(commit));
}

// A statement that sleeps three times passes true once: waits grows by 1, waited by all three
// durations.
void busySlept(bool first, std::chrono::nanoseconds slept) {
  Figures& f = figures();
  if (first) f.waits.add();
  f.waited.add(ns(slept));
}

// The count may be negative: readersClosed(3) arrives here as -3.
void readersOpened(std::ptrdiff_t n) {
  figures().readers.add(n);
}

}  // namespace vantrel::store::metrics
