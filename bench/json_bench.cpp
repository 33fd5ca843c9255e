// Micro benchmarks of the JSON codec on the two hot answers and bodies of the API: writing a
// variance report of twelve lines and reading a budget creation body.

#include <benchmark/benchmark.h>

#include <string>

#include "model/json_codec.hpp"

namespace {

using namespace vantrel;

model::VarianceReport twelveLineReport() {
  model::VarianceReport rep;
  rep.Department = "ENG";
  rep.FiscalYear = 2026;
  rep.FiscalPeriod = 3;
  rep.Version = "original";
  rep.Currency = "DKK";
  rep.Lines.emplace();
  for (int i = 0; i < 12; ++i) {
    model::VarianceLine l;
    l.GLCode = std::to_string(4000 + 100 * i);
    l.GLDescription = "Account " + std::to_string(i) + " & travel <EU>";
    l.GLType = i < 2 ? "revenue" : "opex";
    l.Budget = 10000.0 + 1234.56 * i;
    l.Actual = l.Budget * 1.0731;
    l.VarianceAbs = l.Actual - l.Budget;
    if (i != 5) l.VariancePct = 7.31;
    l.Status = i < 2 ? "favourable" : "unfavourable";
    l.Currency = "DKK";
    rep.TotalBudget += l.Budget;
    rep.TotalActual += l.Actual;
    rep.Lines->push_back(std::move(l));
  }
  rep.TotalVariance = rep.TotalActual - rep.TotalBudget;
  rep.VariancePct = 7.31;
  return rep;
}

void BM_WriteVarianceReport(benchmark::State& state) {
  const model::VarianceReport rep = twelveLineReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = model::encodeJSON(rep);
    bytes += doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteVarianceReport);

void BM_ReadCreateBudgetRequest(benchmark::State& state) {
  const std::string body =
      R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
      R"("gl_account_id":4,"amount":125000.75,"currency":"DKK",)"
      R"("notes":"Quarterly travel budget for the platform team","created_by":"alice"})";
  for (auto _ : state) {
    auto req = model::decodeJSON<model::CreateBudgetRequest>(body);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadCreateBudgetRequest);

}  // namespace

BENCHMARK_MAIN();
