#pragma once
// VarianceService: sets each budget line beside the actuals booked on its GL account, totals
// the lines, and picks out the lines whose percentage reaches a threshold.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "store/actuals_repo.hpp"
#include "store/budget_repo.hpp"

namespace vantrel::service {

// The selection of one report.
struct VarianceFilter {
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string DeptCode;
  model::BudgetVersion Version;
};

class VarianceService {
 public:
  VarianceService(const store::BudgetRepo& b, const store::ActualsRepo& a)
      : budgets_(b), actuals_(a) {}

  // Exactly two queries: the budget rows, then the actuals of the month (on PostgreSQL both in
  // one round trip).
  [[nodiscard]] Result<model::VarianceReport> Report(const Context& ctx,
                                                     const VarianceFilter& f) const;
  // A number that changes whenever the data behind any report may have changed, here or in
  // another process; equal numbers mean no change in between.
  [[nodiscard]] Result<std::uint64_t> DataVersion(const Context& ctx) const {
    return budgets_.DataVersion(ctx);
  }
  // The report's lines whose |percentage| >= thresholdPct; absent when none qualifies.
  [[nodiscard]] Result<std::optional<std::vector<model::AlertThreshold>>> Alerts(
      const Context& ctx, const VarianceFilter& f, double thresholdPct) const;

 private:
  struct Rows {
    std::vector<model::BudgetRow> budgets;
    store::ActualsByGL actuals;
  };
  [[nodiscard]] Result<Rows> readBoth(const Context& ctx, const VarianceFilter& f) const;

  const store::BudgetRepo& budgets_;
  const store::ActualsRepo& actuals_;
};

}  // namespace vantrel::service
