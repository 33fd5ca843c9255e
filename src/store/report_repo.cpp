#include "store/report_repo.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel::store {

namespace {

// A double to an integer as SQLite's CAST AS INTEGER makes it: truncated, saturated at the
// ends of the range. The triggers split amounts with that cast, so this must agree with it.
std::int64_t sqliteInteger(double r) {
  if (r <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  if (r >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

constexpr std::string_view kDepartmentsSQL = "SELECT id, code FROM departments";
constexpr std::string_view kAccountsSQL =
    "SELECT id, code, description, type, favour_high FROM gl_accounts";

// The placeholders stand in the order year, version, [department,] first month, last month;
// every one of these is read from the reports' covering indexes alone (named where the planner
// would otherwise take the unique key, which leads with the month and is not covering). A
// department filter is its own statement so that the index narrows to it.
constexpr std::string_view kBudgetAmountsAllSQL =
    "SELECT department_id, gl_account_id, amount FROM budgets INDEXED BY budgets_report WHERE "
    "fiscal_year = ? AND version = ? AND fiscal_period BETWEEN ? AND ?";
// One department's rows leave its id out: the caller knows it, and a column less is a good part
// of what a row costs to hand over.
constexpr std::string_view kBudgetAmountsDeptSQL =
    "SELECT gl_account_id, amount FROM budgets WHERE fiscal_year = ? AND version = ? AND "
    "department_id = ? AND fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kActualAmountsAllSQL =
    "SELECT department_id, gl_account_id, amount FROM actuals INDEXED BY actuals_report WHERE "
    "fiscal_year = ? AND fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kActualAmountsDeptSQL =
    "SELECT gl_account_id, amount FROM actuals WHERE fiscal_year = ? AND department_id = ? AND "
    "fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kBudgetTotalsAllSQL =
    "SELECT department_id, gl_type, units, fraction, lines, oversized FROM budget_totals WHERE "
    "fiscal_year = ? AND version = ? AND fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kBudgetTotalsDeptSQL =
    "SELECT department_id, gl_type, units, fraction, lines, oversized FROM budget_totals WHERE "
    "fiscal_year = ? AND version = ? AND department_id = ? AND fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kActualTotalsAllSQL =
    "SELECT department_id, gl_type, units, fraction, lines, oversized FROM actual_totals WHERE "
    "fiscal_year = ? AND fiscal_period BETWEEN ? AND ?";
constexpr std::string_view kActualTotalsDeptSQL =
    "SELECT department_id, gl_type, units, fraction, lines, oversized FROM actual_totals WHERE "
    "fiscal_year = ? AND department_id = ? AND fiscal_period BETWEEN ? AND ?";

// Runs one of the row reads; `prefix` names it in the error.
[[nodiscard]] Result<void> queryRows(Db& db, const Context& ctx, std::string_view prefix,
                                     std::string_view sql, Args args, const RowFn& fn) {
  auto r = db.query(ctx, sql, args, fn);
  if (!r) return fail(wrap(prefix, std::move(r.error())));
  return {};
}

// The rows of `sql`: department, account and amount, or, with `deptID` not 0, account and
// amount of that department.
[[nodiscard]] Result<void> amounts(Db& db, const Context& ctx, std::string_view prefix,
                                   std::string_view sql, Args args, std::int64_t deptID,
                                   const AmountFn& fn) {
  return queryRows(db, ctx, prefix, sql, args, [&](const Row& row) -> Result<void> {
    AmountRow a;
    a.DepartmentID = deptID;
    auto s = deptID == 0 ? row.scanAll(a.DepartmentID, a.GLAccountID, a.Amount)
                         : row.scanAll(a.GLAccountID, a.Amount);
    if (!s) return s;
    fn(a);
    return {};
  });
}

[[nodiscard]] Result<void> totals(Db& db, const Context& ctx, std::string_view prefix,
                                  std::string_view sql, Args args, const TotalFn& fn) {
  std::string type;
  return queryRows(db, ctx, prefix, sql, args, [&](const Row& row) -> Result<void> {
    TotalRow t;
    std::int64_t units = 0;
    std::int64_t fraction = 0;
    std::int64_t oversized = 0;
    auto s = row.scanAll(t.DepartmentID, type, units, fraction, t.Lines, oversized);
    if (!s) return s;
    t.GLType = type;
    t.Sum.addParts(units, fraction, oversized);
    fn(t);
    return {};
  });
}

}  // namespace

void AmountSum::add(double amount) {
  if (!(std::fabs(amount) < kLimit)) {
    ++oversized_;
    return;
  }
  const std::int64_t units = sqliteInteger(amount);
  const std::int64_t fraction = sqliteInteger((amount - static_cast<double>(units)) * 0x1p62);
  addParts(units, fraction);
}

void AmountSum::addParts(std::int64_t units, std::int64_t fraction, std::int64_t oversized) {
  oversized_ += oversized;
  // Conversions to the unsigned type are modular: the sign is kept in two's complement.
  __extension__ using Signed = __int128;
  n_ += static_cast<Wide>(static_cast<Signed>(units)) << kFractionBits;
  n_ += static_cast<Wide>(static_cast<Signed>(fraction));
}

double AmountSum::value() const {
  __extension__ using Signed = __int128;
  // The conversion rounds to nearest; the scaling by a power of two is exact.
  return static_cast<double>(static_cast<Signed>(n_)) * 0x1p-62;
}

std::int64_t AmountSum::units() const {
  __extension__ using Signed = __int128;
  return static_cast<std::int64_t>(static_cast<Signed>(n_) >> kFractionBits);
}

std::int64_t AmountSum::fraction() const {
  return static_cast<std::int64_t>(n_ & ((Wide{1} << kFractionBits) - 1));
}

Result<std::vector<ReportDepartment>> ReportRepo::Departments(const Context& ctx) const {
  std::vector<ReportDepartment> out;
  auto r = queryRows(db_, ctx, "report departments: ", kDepartmentsSQL, {},
                     [&](const Row& row) -> Result<void> {
                       ReportDepartment d;
                       auto s = row.scanAll(d.ID, d.Code);
                       if (!s) return s;
                       out.push_back(std::move(d));
                       return {};
                     });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<std::vector<ReportAccount>> ReportRepo::Accounts(const Context& ctx) const {
  std::vector<ReportAccount> out;
  auto r = queryRows(db_, ctx, "report accounts: ", kAccountsSQL, {},
                     [&](const Row& row) -> Result<void> {
                       ReportAccount a;
                       std::int64_t favourHigh = 0;
                       auto s = row.scanAll(a.ID, a.Code, a.Description, a.Type, favourHigh);
                       if (!s) return s;
                       a.FavourHigh = favourHigh == 1;
                       out.push_back(std::move(a));
                       return {};
                     });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<void> ReportRepo::BudgetAmounts(const Context& ctx, const MonthRange& m,
                                       std::string_view version, std::int64_t deptID,
                                       const AmountFn& fn) const {
  if (m.From > m.To) return {};
  constexpr std::string_view kWhat = "report budgets: ";
  if (deptID == 0) {
    return amounts(db_, ctx, kWhat, kBudgetAmountsAllSQL, {m.FiscalYear, version, m.From, m.To}, 0,
                   fn);
  }
  return amounts(db_, ctx, kWhat, kBudgetAmountsDeptSQL,
                 {m.FiscalYear, version, deptID, m.From, m.To}, deptID, fn);
}

Result<void> ReportRepo::ActualAmounts(const Context& ctx, const MonthRange& m, std::int64_t deptID,
                                       const AmountFn& fn) const {
  if (m.From > m.To) return {};
  constexpr std::string_view kWhat = "report actuals: ";
  if (deptID == 0) {
    return amounts(db_, ctx, kWhat, kActualAmountsAllSQL, {m.FiscalYear, m.From, m.To}, 0, fn);
  }
  return amounts(db_, ctx, kWhat, kActualAmountsDeptSQL, {m.FiscalYear, deptID, m.From, m.To},
                 deptID, fn);
}

Result<void> ReportRepo::BudgetTotals(const Context& ctx, const MonthRange& m,
                                      std::string_view version, std::int64_t deptID,
                                      const TotalFn& fn) const {
  if (m.From > m.To) return {};
  constexpr std::string_view kWhat = "report budget totals: ";
  if (deptID == 0) {
    return totals(db_, ctx, kWhat, kBudgetTotalsAllSQL, {m.FiscalYear, version, m.From, m.To}, fn);
  }
  return totals(db_, ctx, kWhat, kBudgetTotalsDeptSQL,
                {m.FiscalYear, version, deptID, m.From, m.To}, fn);
}

Result<void> ReportRepo::ActualTotals(const Context& ctx, const MonthRange& m, std::int64_t deptID,
                                      const TotalFn& fn) const {
  if (m.From > m.To) return {};
  constexpr std::string_view kWhat = "report actual totals: ";
  if (deptID == 0) {
    return totals(db_, ctx, kWhat, kActualTotalsAllSQL, {m.FiscalYear, m.From, m.To}, fn);
  }
  return totals(db_, ctx, kWhat, kActualTotalsDeptSQL, {m.FiscalYear, deptID, m.From, m.To}, fn);
}

}  // namespace vantrel::store
