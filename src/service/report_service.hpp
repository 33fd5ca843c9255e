#pragma once
// ReportService: the reports over ranges of months, for one department or the whole company,
// by GL account, by department and account, or by department: the variance of a range, the
// year projected from the actuals to date, and two budget versions side by side. Every line
// has the figures of the variance rules (service/report_arithmetic.hpp); actual figures without
// a budget line are lines of their own ("unbudgeted"); subtotals go by account type and the net
// result is revenue minus cogs, opex and headcount (capex stays out of it). Lines are in code
// order: department code, then GL code.
//
// Amounts are summed exactly (store::AmountSum) and rounded once per figure, so a figure does
// not depend on the order of the rows, and the department grouping, which reads the kept totals
// per department and account type, shows to the last bit what the lines of that department
// add up to. A figure derived from shown figures (a difference, a projection) is computed from
// them as shown.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "model/records.hpp"
#include "model/report_records.hpp"
#include "store/report_repo.hpp"

namespace vantrel::service {

// The grouping of a report's lines, fixed by the key type its lines carry.
enum class ReportGroup { kAccount, kLine, kDepartment };

template <class Key>
inline constexpr ReportGroup kGroupOf = ReportGroup::kAccount;
template <>
inline constexpr ReportGroup kGroupOf<model::DepartmentAccountKey> = ReportGroup::kLine;
template <>
inline constexpr ReportGroup kGroupOf<model::DepartmentKey> = ReportGroup::kDepartment;

// The name of a grouping as the reports write it: "account", "line" or "department".
std::string_view groupName(ReportGroup g);

struct VarianceSelection {
  std::int64_t FiscalYear = 0;
  std::int64_t FromPeriod = 1;
  std::int64_t ToPeriod = 12;
  std::string DeptCode;  // empty: every department
  model::BudgetVersion Version = "original";
};

struct ForecastSelection {
  std::int64_t FiscalYear = 0;
  std::int64_t Through = 0;  // the last month with actuals (0 to 12)
  std::string DeptCode;
  model::BudgetVersion Version = "forecast_1";  // the budget of the months after
};

struct VersionSelection {
  std::int64_t FiscalYear = 0;
  std::int64_t FromPeriod = 1;
  std::int64_t ToPeriod = 12;
  std::string DeptCode;
  model::BudgetVersion Base = "original";
  model::BudgetVersion Compare;
};

class ReportService {
 public:
  explicit ReportService(const store::ReportRepo& repo) : repo_(repo) {}

  // Each report reads the reference rows and then one row set per column it sums. A department
  // code that names no department fails with kind kNoRows. The selections are used as they
  // are; the endpoints check them.
  template <class Key>
  [[nodiscard]] Result<model::RangeVarianceReport<Key>> Variance(const Context& ctx,
                                                                 const VarianceSelection& s) const;
  template <class Key>
  [[nodiscard]] Result<model::ForecastReport<Key>> Forecast(const Context& ctx,
                                                            const ForecastSelection& s) const;
  template <class Key>
  [[nodiscard]] Result<model::VersionReport<Key>> Versions(const Context& ctx,
                                                           const VersionSelection& s) const;

  // See VarianceService::DataVersion.
  [[nodiscard]] Result<std::uint64_t> DataVersion(const Context& ctx) const {
    return repo_.DataVersion(ctx);
  }

  // The departments and GL accounts that name the lines (defined in the .cpp).
  struct Reference;

 private:
  // The reference rows, read again only when the data version has moved since they were read.
  [[nodiscard]] Result<std::shared_ptr<const Reference>> reference(const Context& ctx) const;

  const store::ReportRepo& repo_;
  mutable Mutex mu_;
  mutable std::shared_ptr<const Reference> reference_ GUARDED_BY(mu_);
  mutable std::uint64_t referenceVersion_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel::service
