/*
 * Compares the budget rows of one selection with the actuals booked on the same GL accounts.
 * Report gets both row sets from readBoth, joins them by GL code in the order of the budget rows
 * and sums as it goes. Alerts runs a whole Report and filters its lines. Nothing is kept between
 * calls, so each one reads the store again, and a failed read ends the call with that read's
 * error.
 */
#include "service/variance_service.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "service/report_arithmetic.hpp"

namespace vantrel::service {

Result<VarianceService::Rows> VarianceService::readBoth(const Context& ctx,
                                                        const VarianceFilter& f) const {
  // Other engines run the two queries one after the other, and a failed budget read returns before
  // the actuals are asked for.
  if (budgets_.db().engine() != store::EngineKind::kPostgres) {
    auto rows = budgets_.List(ctx, f.FiscalYear, f.FiscalPeriod, f.DeptCode, f.Version);
    if (!rows) return fail(std::move(rows.error()));
    auto sums = actuals_.ListByPeriod(ctx, f.FiscalYear, f.FiscalPeriod, f.DeptCode);
    if (!sums) return fail(std::move(sums.error()));
    return Rows{std::move(*rows), std::move(*sums)};
  }
  // Both statements in one round trip; each fails as it would alone, the budget rows first.
  store::BudgetRepo::ListRead budgets(budgets_, f.FiscalYear, f.FiscalPeriod, f.DeptCode,
                                      f.Version);
  store::ActualsRepo::PeriodRead actuals(actuals_, f.FiscalYear, f.FiscalPeriod, f.DeptCode);
  store::BatchQuery* const reads[] = {&budgets.query(), &actuals.query()};
  (void)budgets_.db().queryEach(ctx, reads);
  // Each take() yields that read's own rows or error, so the result of queryEach can be dropped.
  // Checking the budgets first keeps the error the same as on the sequential path when both reads
  // fail.
  auto rows = budgets.take();
  if (!rows) return fail(std::move(rows.error()));
  auto sums = actuals.take();
  if (!sums) return fail(std::move(sums.error()));
  return Rows{std::move(*rows), std::move(*sums)};
}

Result<model::VarianceReport> VarianceService::Report(const Context& ctx,
                                                      const VarianceFilter& f) const {
  auto read = readBoth(ctx, f);
  if (!read) return fail(std::move(read.error()));
  // These are references into `read`, which is owned here, so the loop below may move strings out
  // of the rows.
  auto& [rows, actualsByGL] = *read;

  model::VarianceReport report;
  report.Department = f.DeptCode;
  report.FiscalYear = f.FiscalYear;
  report.FiscalPeriod = f.FiscalPeriod;
  report.Version = f.Version;
  report.Currency = std::string(kReportCurrency);
  // Without budget rows Lines stays absent rather than empty, and the totals stay 0 even if
  // actuals were booked.
  if (!rows.empty()) {
    report.Lines.emplace();
    report.Lines->reserve(rows.size());
  }

  for (auto& row : rows) {
    const auto found = actualsByGL.find(row.GLCode);
    // A budget line without actuals counts as 0 spent. The reverse case is not visited: actuals on
    // an account without a budget row enter neither the lines nor TotalActual.
    const double actual = found == actualsByGL.end() ? 0 : found->second;

    model::VarianceLine line;
    // Positive means above budget: a budget of 1000 and an actual of 1200 give 200, an actual of
    // 900 gives -100.
    line.VarianceAbs = actual - row.Amount;
    line.VariancePct = percentageOf(line.VarianceAbs, row.Amount);
    line.Status = computeStatus(line.VarianceAbs, row.FavourHigh);
    line.Budget = row.Amount;
    line.Actual = actual;
    // Moving the code out has to come after the lookup above, which still needs it.
    line.GLCode = std::move(row.GLCode);
    line.GLDescription = std::move(row.GLDescription);
    line.GLType = std::move(row.GLType);
    line.Currency = std::move(row.Currency);
    report.Lines->push_back(std::move(line));

    report.TotalBudget += row.Amount;
    report.TotalActual += actual;
  }

  // From the two sums, not from the lines' variances, which would round differently.
  report.TotalVariance = report.TotalActual - report.TotalBudget;
  report.VariancePct = percentageOf(report.TotalVariance, report.TotalBudget);
  return report;
}

Result<std::optional<std::vector<model::AlertThreshold>>> VarianceService::Alerts(
    const Context& ctx, const VarianceFilter& f, double thresholdPct) const {
  auto report = Report(ctx, f);
  if (!report) return fail(std::move(report.error()));

  std::optional<std::vector<model::AlertThreshold>> alerts;
  if (!report->Lines) return alerts;
  // The sign is ignored and the bound is inclusive: at a threshold of 10, both -12.5 and exactly
  // 10 are picked, 9.9 is not. A line without a percentage is never picked.
  for (auto& line : *report->Lines) {
    // A NaN threshold compares false and so selects nothing.
    if (!line.VariancePct || !(std::fabs(*line.VariancePct) >= thresholdPct)) continue;
    // Created at the first hit, so a list that is present has at least one entry.
    if (!alerts) alerts.emplace();
    alerts->push_back(model::AlertThreshold{
        .GLCode = std::move(line.GLCode),
        .Description = std::move(line.GLDescription),
        .Budget = line.Budget,
        .Actual = line.Actual,
        .VariancePct = *line.VariancePct,
        .Status = std::move(line.Status),
        .Department = report->Department,
    });
  }
  return alerts;
}

}  // namespace vantrel::service
