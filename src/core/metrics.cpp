/*
 * Adds up the shards of each metric and writes the totals as text. Registering finds or creates a
 * series under the registry's lock and returns a reference into a deque, which stays valid as more
 * metrics are added. Rendering takes the same lock, walks the families and reads the metrics their
 * series point to. Recording takes no lock, so a total read meanwhile may miss additions still
 * being made.
 */
#include "core/metrics.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vantrel::metrics {
namespace {

// Shortest text that reads back as `v`, without an exponent in the range of our figures
// ("0.0005", not "5e-04"); integers without a fraction.
std::string number(double v) {
  // to_chars would write nan and inf, but the text format spells these values NaN, +Inf and -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const double a = std::fabs(v);
  // Fixed notation within these limits needs at most 18 digits before the point or about 25 after
  // it, so the buffer is ample and the error code is not consulted.
  const auto format =
      a == 0 || (a >= 1e-9 && a < 1e18) ? std::chars_format::fixed : std::chars_format::general;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, r.ptr);
}

std::string renderLabels(Labels labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out.push_back(',');
    out.append(name).append("=\"").append(escapeLabelValue(value)).push_back('"');
  }
  return out;
}

// name{labels} or name{labels,extra}, or name alone.
void appendName(std::string& out, std::string_view name, std::string_view labels,
                std::string_view extra = {}) {
  out.append(name);
  if (labels.empty() && extra.empty()) return;
  out.push_back('{');
  out.append(labels);
  if (!labels.empty() && !extra.empty()) out.push_back(',');
  out.append(extra);
  out.push_back('}');
}

// HELP text escapes only the backslash and the line feed.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Threads are numbered in the order they first get here, modulo 16: the seventeenth shares shard 0
// with the first. Sharing costs only contention, since the cells are atomic.
std::size_t detail::shardIndex() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

std::uint64_t Counter::value() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& line : lines_) sum += line.cell[0].load(std::memory_order_relaxed);
  return sum;
}

// A shard alone may hold a meaningless value. If one thread adds 5 and another subtracts 7, their
// shards hold 5 and 2^64 - 7; the sum 2^64 - 2 converts to -2.
std::int64_t Gauge::value() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& line : lines_) sum += line.cell[0].load(std::memory_order_relaxed);
  return static_cast<std::int64_t>(sum);
}

// Each shard needs a cell per bound, one for +Inf and one for the sum, rounded up to a multiple of
// 8 so that no two shards share a line. Ten bounds need 12 cells, so the stride is 16 and there
// are 32 lines. The initializer of lines_ reads stride_, which must therefore stay declared before
// it.
Histogram::Histogram(std::span<const std::uint64_t> bounds, double scale)
    : bounds_(bounds.begin(), bounds.end()),
      scale_(scale),
      stride_((bounds.size() + 2 + 7) / 8 * 8),
      lines_(detail::kShards * stride_ / 8) {}

std::vector<std::uint64_t> Histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1, 0);
  for (std::size_t shard = 0; shard < detail::kShards; ++shard) {
    // Stops before the sum, which lies right after the +Inf bucket.
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] += cell(shard * stride_ + i).load(std::memory_order_relaxed);
    }
  }
  return out;
}

std::uint64_t Histogram::sum() const {
  std::uint64_t total = 0;
  for (std::size_t shard = 0; shard < detail::kShards; ++shard) {
    total += cell(shard * stride_ + bounds_.size() + 1).load(std::memory_order_relaxed);
  }
  return total;
}

Registry& Registry::global() {
  static Registry* registry = new Registry();  // never destroyed: metrics outlive every user
  return *registry;
}

// Labels are compared in rendered form, so the same labels in another order make a second series.
// The result refers into a vector that may move when the family gains a series, so callers finish
// with it before they release the lock.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type,
                                   Labels labels) {
  Family* family = nullptr;
  for (Family& f : families_) {
    if (f.name == name) family = &f;
  }
  if (!family) {
    family = &families_.emplace_back(Family{std::string(name), std::string(help), type, {}});
  }
  const std::string rendered = renderLabels(labels);
  for (Series& s : family->series) {
    if (s.labels == rendered) return s;
  }
  Series made;
  made.labels = rendered;
  return family->series.emplace_back(std::move(made));
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels,
                           double scale) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kCounter, labels);
  if (!s.counter) s.counter = &counters_.emplace_back();
  // The scale of the latest registration applies, as it is used only in rendering.
  s.scale = scale;
  return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kGauge, labels);
  if (!s.gauge) s.gauge = &gauges_.emplace_back();
  return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::span<const std::uint64_t> bounds, double scale, Labels labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kHistogram, labels);
  // Bounds and scale count only on the first registration; a later call gets the existing
  // histogram unchanged.
  if (!s.histogram) s.histogram = &histograms_.emplace_back(bounds, scale);
  return *s.histogram;
}

void Registry::gaugeFunction(std::string_view name, std::string_view help,
                             std::function<double()> read) {
  MutexLock lock(mu_);
  series(name, help, Type::kGauge, {}).read = std::move(read);
}

std::string Registry::render() const {
  MutexLock lock(mu_);
  std::string out;
  out.reserve(16384);
  for (const Family& f : families_) {
    // Indexed by the value of Type, so the order must match that enum.
    static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + f.name + " " + escapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + kTypes[static_cast<int>(f.type)] + "\n";
    for (const Series& s : f.series) {
      if (s.histogram) {
        const Histogram& h = *s.histogram;
        // Read once, so that the +Inf bucket and _count agree even while other threads record.
        // Counts of 2, 3 and 1 render as 2, 5 and 6, with _count 6. The sum is read later and may
        // already include newer observations.
        const std::vector<std::uint64_t> counts = h.counts();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          cumulative += counts[i];
          // A bound of 5000000 with a scale of 1e9 gives le="0.005".
          const std::string le = i < h.bounds().size()
                                     ? number(static_cast<double>(h.bounds()[i]) / h.scale())
                                     : "+Inf";
          appendName(out, f.name + "_bucket", s.labels, "le=\"" + le + "\"");
          out.append(" ").append(std::to_string(cumulative)).append("\n");
        }
        appendName(out, f.name + "_sum", s.labels);
        out.append(" ").append(number(static_cast<double>(h.sum()) / h.scale())).append("\n");
        appendName(out, f.name + "_count", s.labels);
        out.append(" ").append(std::to_string(cumulative)).append("\n");
        continue;
      }
      appendName(out, f.name, s.labels);
      // Without a scale the integer is printed directly, since a double would lose exactness above
      // 2^53.
      if (s.counter && s.scale == 1) {
        out.append(" ").append(std::to_string(s.counter->value())).append("\n");
      } else if (s.counter) {
        out.append(" ")
            .append(number(static_cast<double>(s.counter->value()) / s.scale))
            .append("\n");
      } else if (s.gauge) {
        out.append(" ").append(std::to_string(s.gauge->value())).append("\n");
      } else if (s.read) {
        // Runs under the registry's lock, which is not recursive: the function must not register a
        // metric or render.
        out.append(" ").append(number(s.read())).append("\n");
      } else {
        out += " 0\n";
      }
    }
  }
  return out;
}

}  // namespace vantrel::metrics
