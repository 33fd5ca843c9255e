#pragma once
// The process's metrics: counters, gauges and histograms with fixed buckets, registered once
// under a name and a fixed set of label values, and rendered in the Prometheus text format.
//
// Recording is a relaxed atomic add or two on a line of the recording thread's own shard,
// without a lock; only registering and rendering take the registry's lock. A caller registers once
// (a function-local static, or at construction) and keeps the reference: every metric lives as long
// as the process. Label values come from fixed sets the caller knows (route patterns, status
// codes), never from a request's raw text, so the number of series stays bounded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace vantrel::metrics {

namespace detail {

// Every metric keeps one count per shard on a cache line of its own, and a thread records into
// the shard it was given on its first record: threads on different cores do not contend for
// one line (the I/O loops record every request), and a reading adds the shards up.
inline constexpr std::size_t kShards = 16;
std::size_t shardIndex() noexcept;

struct alignas(64) Line {
  std::atomic<std::uint64_t> cell[8] = {};
};

}  // namespace detail

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    lines_[detail::shardIndex()].cell[0].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept;

 private:
  detail::Line lines_[detail::kShards];
};

class Gauge {
 public:
  void add(std::int64_t n = 1) noexcept {
    lines_[detail::shardIndex()].cell[0].fetch_add(static_cast<std::uint64_t>(n),
                                                   std::memory_order_relaxed);
  }
  void sub(std::int64_t n = 1) noexcept { add(-n); }
  std::int64_t value() const noexcept;

 private:
  detail::Line lines_[detail::kShards];  // two's complement: the sum wraps to the signed value
};

// Observations in whole base units (nanoseconds, statements); `scale` base units make one unit
// of the rendered metric (1e9 for seconds from nanoseconds, 1 for counts). The bucket bounds
// are inclusive upper bounds in base units, ascending; +Inf is implied.
class Histogram {
 public:
  Histogram(std::span<const std::uint64_t> bounds, double scale);

  void observe(std::uint64_t v) noexcept {
    std::size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    const std::size_t base = detail::shardIndex() * stride_;
    cell(base + i).fetch_add(1, std::memory_order_relaxed);
    cell(base + bounds_.size() + 1).fetch_add(v, std::memory_order_relaxed);  // the sum
  }

  std::span<const std::uint64_t> bounds() const { return bounds_; }
  double scale() const { return scale_; }
  // Per bucket (not cumulative), the last one for +Inf.
  std::vector<std::uint64_t> counts() const;
  std::uint64_t sum() const;

 private:
  std::atomic<std::uint64_t>& cell(std::size_t i) const noexcept {
    return lines_[i / 8].cell[i % 8];
  }

  std::vector<std::uint64_t> bounds_;
  double scale_;
  std::size_t stride_;  // cells per shard: the buckets and the sum, rounded up to whole lines
  mutable std::vector<detail::Line> lines_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Registry {
 public:
  // The process's registry, which GET /metrics renders.
  static Registry& global();

  // The series of family `name` with these label values, made on first use; a family's help
  // and type are those of its first registration. The same name and labels give the same
  // object. REQUIRES: a name is used for one type only, with the same label names each time.
  // A counter of `scale` base units per rendered unit (1e9: nanoseconds counted, seconds shown).
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {},
                   double scale = 1);
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help,
                       std::span<const std::uint64_t> bounds, double scale, Labels labels = {});
  // A gauge read from `read` at each rendering (process figures).
  void gaugeFunction(std::string_view name, std::string_view help, std::function<double()> read);

  // Every family in registration order, as Prometheus text format 0.0.4.
  std::string render() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    std::string labels;  // rendered: a="x",b="y" (empty without labels)
    Counter* counter = nullptr;
    double scale = 1;  // of the counter
    Gauge* gauge = nullptr;
    Histogram* histogram = nullptr;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Series> series;
  };

  Series& series(std::string_view name, std::string_view help, Type type, Labels labels)
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<Family> families_ GUARDED_BY(mu_);
  // The metrics themselves, at stable addresses.
  std::deque<Counter> counters_ GUARDED_BY(mu_);
  std::deque<Gauge> gauges_ GUARDED_BY(mu_);
  std::deque<Histogram> histograms_ GUARDED_BY(mu_);
};

// A label value as the text format writes it between quotes (\\, \" and \n escaped).
std::string escapeLabelValue(std::string_view value);

}  // namespace vantrel::metrics
