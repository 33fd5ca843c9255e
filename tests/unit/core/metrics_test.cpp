/*
 * Checks the metrics registry from both ends: values recorded by many threads at once must add up
 * exactly, and render() must produce the expected text. The registry hands out references to its
 * series, which the threads share without a lock of their own. Each test has its own registry, so
 * no counts carry over.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel::metrics {
namespace {

TEST(Metrics, RecordsFromManyThreadsAddUp) {
  Registry registry;
  Counter& c = registry.counter("c_total", "c");
  Gauge& g = registry.gauge("g", "g");
  constexpr std::uint64_t kBounds[] = {10, 100};
  Histogram& h = registry.histogram("h", "h", kBounds, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.add();
        g.add(2);
        g.sub();
        // 1000 rounds run through 0..199 five times in each thread.
        h.observe(static_cast<std::uint64_t>(i % 200));
      }
    });
  }
  // The totals are exact only once all threads have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 24000u);
  EXPECT_EQ(g.value(), 24000);
  // Per 200 observations: 0..10 (11), 11..100 (90), 101..199 (99).
  EXPECT_EQ(h.counts(), (std::vector<std::uint64_t>{24 * 5 * 11, 24 * 5 * 90, 24 * 5 * 99}));
  // 0..199 add up to 19900; five times that in 24 threads is 2,388,000.
  EXPECT_EQ(h.sum(), 24u * 5 * (199 * 200 / 2));
  // A gauge is signed and may fall below zero: 24000 - 30000 = -6000.
  g.sub(30000);
  EXPECT_EQ(g.value(), -6000);
}

TEST(Metrics, RendersTheTextFormat) {
  Registry registry;
  registry.counter("req_total", "Requests.", {{"route", "GET /a/{id}"}, {"status", "200"}}).add(3);
  // The same name and labels are the same series.
  registry.counter("req_total", "ignored", {{"route", "GET /a/{id}"}, {"status", "200"}}).add();
  // Never added to, this series is still rendered, with the value 0.
  registry.counter("req_total", "", {{"route", "say \"hi\"\\\n"}, {"status", "404"}});
  constexpr std::uint64_t kBounds[] = {500'000, 2'000'000'000};
  // The scale 1e9 divides on output: the bound 500,000 becomes 0.0005 and the sum 4,000,250,000
  // becomes 4.00025. Rendered buckets are cumulative (1, 2, 3), unlike those of counts().
  Histogram& h =
      registry.histogram("lat_seconds", "Latency.\nSecond line", kBounds, 1e9, {{"route", "x"}});
  h.observe(250'000);
  h.observe(1'000'000'000);
  h.observe(3'000'000'000);
  registry.counter("slept_seconds_total", "Sleep.", {}, 1e9).add(1'500'000'000);
  registry.gaugeFunction("fn", "Read.", [] { return 2.5; });
  EXPECT_EQ(registry.render(),
            "# HELP req_total Requests.\n"
            "# TYPE req_total counter\n"
            "req_total{route=\"GET /a/{id}\",status=\"200\"} 4\n"
            "req_total{route=\"say \\\"hi\\\"\\\\\\n\",status=\"404\"} 0\n"
            "# HELP lat_seconds Latency.\\nSecond line\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{route=\"x\",le=\"0.0005\"} 1\n"
            "lat_seconds_bucket{route=\"x\",le=\"2\"} 2\n"
            "lat_seconds_bucket{route=\"x\",le=\"+Inf\"} 3\n"
            "lat_seconds_sum{route=\"x\"} 4.00025\n"
            "lat_seconds_count{route=\"x\"} 3\n"
            "# HELP slept_seconds_total Sleep.\n"
            "# TYPE slept_seconds_total counter\n"
            "slept_seconds_total 1.5\n"
            "# HELP fn Read.\n"
            "# TYPE fn gauge\n"
            "fn 2.5\n");
}

}  // namespace
}  // namespace vantrel::metrics
