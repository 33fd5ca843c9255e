// Micro benchmarks of the JSON codec on the hot answers and bodies of the API: writing a
// variance report of twelve lines, its alerts and a budget line; reading a budget creation body
// and an actuals ingest body.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model/json_codec.hpp"

namespace {

using namespace vantrel;

// Builds the report that both the report and the alerts benchmarks start from. Everything follows
// from the loop index, so each call gives the same data: index 0 has code 4000 and budget 10000,
// index 11 has code 5100 and budget 23580.16.
model::VarianceReport twelveLineReport() {
  model::VarianceReport rep;
  rep.Department = "ENG";
  rep.FiscalYear = 2026;
  rep.FiscalPeriod = 3;
  rep.Version = "original";
  rep.Currency = "DKK";
  // Lines must hold a vector before the loop pushes through it; emplace puts an empty one there.
  rep.Lines.emplace();
  for (int i = 0; i < 12; ++i) {
    model::VarianceLine l;
    l.GLCode = std::to_string(4000 + 100 * i);
    l.GLDescription = "Account " + std::to_string(i) + " & travel <EU>";
    l.GLType = i < 2 ? "revenue" : "opex";
    l.Budget = 10000.0 + 1234.56 * i;
    l.Actual = l.Budget * 1.0731;
    l.VarianceAbs = l.Actual - l.Budget;
    // Agrees with the factor above: 1.0731 times the budget is 7.31 % over it. The line at index 5
    // is left without a percentage, so the encoder also meets that case.
    if (i != 5) l.VariancePct = 7.31;
    l.Status = i < 2 ? "favourable" : "unfavourable";
    l.Currency = "DKK";
    // The totals are added up before the line is moved into the vector, and the total variance is
    // taken from them once the loop is done.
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
    // Summed over the rounds, because SetBytesProcessed wants the bytes of the whole run, not of
    // one document.
    bytes += doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteVarianceReport);

// The alerts answer of the twelve-line report when every line reaches the threshold.
std::optional<std::vector<model::AlertThreshold>> twelveAlerts() {
  const model::VarianceReport rep = twelveLineReport();
  std::optional<std::vector<model::AlertThreshold>> alerts;
  alerts.emplace();
  for (const auto& l : *rep.Lines) {
    // The percentage is a fixed 10.42 instead of the line's own, which one line does not have; the
    // other values are copied from the report.
    alerts->push_back(model::AlertThreshold{
        .GLCode = l.GLCode,
        .Description = l.GLDescription,
        .Budget = l.Budget,
        .Actual = l.Actual,
        .VariancePct = 10.42,
        .Status = l.Status,
        .Department = rep.Department,
    });
  }
  return alerts;
}

void BM_WriteAlerts(benchmark::State& state) {
  // Made before the loop, so only the encoding is timed.
  const auto alerts = twelveAlerts();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = model::encodeJSON(alerts);
    bytes += doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteAlerts);

// The answer of a budget creation or change: one line with its two times.
void BM_WriteBudget(benchmark::State& state) {
  using namespace std::chrono;
  model::Budget b;
  b.ID = 4711;
  b.FiscalYear = 2026;
  b.FiscalPeriod = 3;
  b.Version = "original";
  b.DepartmentID = 1;
  b.GLAccountID = 8;
  b.Amount = 125000.75;
  b.Currency = "DKK";
  b.Notes = "Quarterly travel budget for the platform team";
  b.CreatedBy = "alice";
  b.CreatedAt = sys_days{year{2026} / March / 2} + hours{9};
  // 09:17:05 on 2 March 2026, so the two times differ in minutes and seconds.
  b.UpdatedAt = b.CreatedAt + minutes{17} + seconds{5};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = model::encodeJSON(b);
    bytes += doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBudget);

void BM_ReadCreateBudgetRequest(benchmark::State& state) {
  // The adjacent literals join into one JSON object with no line breaks between the pieces.
  const std::string body =
      R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
      R"("gl_account_id":4,"amount":125000.75,"currency":"DKK",)"
      R"("notes":"Quarterly travel budget for the platform team","created_by":"alice"})";
  for (auto _ : state) {
    auto req = model::decodeJSON<model::CreateBudgetRequest>(body);
    benchmark::DoNotOptimize(req);
  }
  // Every round reads the same body, so its size times the rounds gives the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadCreateBudgetRequest);

void BM_ReadIngestActualsRequest(benchmark::State& state) {
  // The source text holds a comma inside its quotes, which must not end the field.
  const std::string body =
      R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
      R"("amount":13250.5,"currency":"DKK","source":"ledger export 2026-04-02, corrected"})";
  for (auto _ : state) {
    auto req = model::decodeJSON<model::IngestActualsRequest>(body);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadIngestActualsRequest);

}  // namespace

// Defines main, so it stands outside the unnamed namespace; it runs the benchmarks registered
// above.
BENCHMARK_MAIN();
