// Decoding of the batch endpoints' CSV bodies for the large data set (200 departments x 2,100
// GL accounts, one month: 420,000 actuals or budget lines), as the import.sh files write them:
// the body read into store rows with every cell checked, before the store sees a row. Figures
// are rows per second; run under callgrind for instructions per row.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "handler/batch_decoder.hpp"

namespace {

using namespace vantrel;

constexpr int kDepts = 200;
constexpr int kAccounts = 2100;

std::string amountText(std::size_t i, int generation) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", 1000.0 + static_cast<double>(i % 9973) * 0.25 + generation);
  return buf;
}

std::string body(bool budgets) {
  std::string out = budgets ? "dept_code,gl_code,fiscal_year,fiscal_period,version,amount,"
                              "currency,notes,created_by\r\n"
                            : "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,"
                              "source\r\n";
  std::size_t i = 0;
  char codes[32];
  for (int d = 1; d <= kDepts; ++d) {
    for (int g = 1; g <= kAccounts; ++g, ++i) {
      std::snprintf(codes, sizeof codes, "D%04d,G%04d,2026,3,", d, g);
      out += codes;
      if (budgets) out += "original,";
      out += amountText(i, 0);
      out += budgets ? ",DKK,annual plan,bench\r\n" : ",DKK,ledger export\r\n";
    }
  }
  return out;
}

template <class Decode>
void run(benchmark::State& state, bool budgets, Decode decode) {
  const std::string text = body(budgets);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto decoded = decode(text, handler::BatchFormat::kCsv);
    if (!decoded || !decoded->errors.empty()) {
      state.SkipWithError("the body did not decode cleanly");
      return;
    }
    rows = decoded->rows.size();
    benchmark::DoNotOptimize(decoded->rows.data());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_DecodeActualsCsv(benchmark::State& state) {
  run(state, false, &handler::decodeActualsBatch);
}
void BM_DecodeBudgetsCsv(benchmark::State& state) {
  run(state, true, &handler::decodeBudgetBatch);
}

BENCHMARK(BM_DecodeActualsCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeBudgetsCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
