// Micro benchmarks of the query decoder on the variance report's query: decoding alone, and
// decoding followed by the reads the variance handler makes of it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "handler/query_decoder.hpp"

namespace {

using namespace vantrel;

constexpr std::string_view kReportQuery = "year=2026&period=3&dept=ENG";
constexpr std::string_view kAlertsQuery = "year=2026&period=3&dept=ENG&threshold=12.5";

void BM_DecodeReportQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto q = handler::decodeQuery(kReportQuery);
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReportQuery.size()));
}
BENCHMARK(BM_DecodeReportQuery);

// What the report handler does with the query: year and period as integers, the department
// as a text and the version with its default.
void BM_DecodeReportFilter(benchmark::State& state) {
  for (auto _ : state) {
    const auto q = handler::decodeQuery(kReportQuery);
    std::int64_t year = handler::parseQueryInt(q.get("year"));
    std::int64_t period = handler::parseQueryInt(q.get("period"));
    std::string dept(q.get("dept"));
    const std::string_view v = q.get("version");
    std::string version = v.empty() ? "original" : std::string(v);
    benchmark::DoNotOptimize(year);
    benchmark::DoNotOptimize(period);
    benchmark::DoNotOptimize(dept);
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_DecodeReportFilter);

// The alerts handler also reads the threshold as a floating-point number.
void BM_DecodeAlertsThreshold(benchmark::State& state) {
  for (auto _ : state) {
    const auto q = handler::decodeQuery(kAlertsQuery);
    auto threshold = handler::parseQueryFloat(q.get("threshold"));
    benchmark::DoNotOptimize(threshold);
  }
}
BENCHMARK(BM_DecodeAlertsThreshold);

}  // namespace

BENCHMARK_MAIN();
