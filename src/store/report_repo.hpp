#pragma once
// ReportRepo: the reads behind the reports over ranges of months. It hands over the stored
// budget and actual amounts of one department or of all, row by row, and the totals per
// department, month and account type that the schema keeps beside them (tables budget_totals
// and actual_totals, kept up to date by triggers in the transaction of every write), plus the
// reference rows that name the lines. Sums are exact (AmountSum), so a figure made from the
// kept totals equals the same figure made from the rows, bit for bit.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// An exact sum of amounts. Each amount is split as the totals' triggers split it: its whole
// part as SQLite's CAST AS INTEGER takes it, and the rest in units of 2^-62, also truncated.
// The parts add up as integers, so a sum depends neither on the order of its terms nor on the
// rows that came and went before; only value() rounds, once, to the nearest double. The split
// is exact for amounts of magnitude 2^-10 up to 2^61 (about 2.3e18), which covers any amount
// of money; a smaller amount keeps 62 bits after the point, so one below 2^-62 counts as 0.
// An amount of 2^61 or more is left out and counted as oversized: a sum that has one is not
// what it should be, and the reports refuse to show it.
class AmountSum {
 public:
  static constexpr int kFractionBits = 62;
  static constexpr double kLimit = 0x1p61;

  void add(double amount);
  // Adds a kept total: whole units, a fraction in [0, 2^62) and the oversized amounts left out.
  void addParts(std::int64_t units, std::int64_t fraction, std::int64_t oversized = 0);
  // Oversized amounts count on either side: a difference that had one is not exact either.
  AmountSum& operator+=(const AmountSum& o) {
    n_ += o.n_;
    oversized_ += o.oversized_;
    return *this;
  }
  AmountSum& operator-=(const AmountSum& o) {
    n_ -= o.n_;
    oversized_ += o.oversized_;
    return *this;
  }
  bool operator==(const AmountSum&) const = default;

  // The sum rounded to the nearest double; a single amount comes back unchanged.
  double value() const;
  // The parts as the totals keep them: units = floor(sum), fraction = (sum - units) * 2^62.
  std::int64_t units() const;
  std::int64_t fraction() const;
  std::int64_t oversized() const { return oversized_; }

 private:
  __extension__ using Wide = unsigned __int128;
  Wide n_ = 0;  // the sum in units of 2^-62, two's complement
  std::int64_t oversized_ = 0;
};

struct ReportDepartment {
  std::int64_t ID = 0;
  std::string Code;
};

struct ReportAccount {
  std::int64_t ID = 0;
  std::string Code;
  std::string Description;
  model::GLAccountType Type;
  bool FavourHigh = false;
};

// One stored budget line or actual figure.
struct AmountRow {
  std::int64_t DepartmentID = 0;
  std::int64_t GLAccountID = 0;
  double Amount = 0;
};

// One kept total: the lines of one department, month (and version) and account type.
struct TotalRow {
  std::int64_t DepartmentID = 0;
  std::string_view GLType;  // valid during the callback only
  AmountSum Sum;
  std::int64_t Lines = 0;
};

// Which months of which year; From > To selects nothing and costs no query.
struct MonthRange {
  std::int64_t FiscalYear = 0;
  std::int64_t From = 1;
  std::int64_t To = 12;
};

using AmountFn = std::function<void(const AmountRow&)>;
using TotalFn = std::function<void(const TotalRow&)>;

class ReportRepo {
 public:
  explicit ReportRepo(Db& db) : db_(db) {}

  [[nodiscard]] Result<std::vector<ReportDepartment>> Departments(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<ReportAccount>> Accounts(const Context& ctx) const;

  // The budget lines of `version` in the months of `range`, of department `deptID` (0: of every
  // department), in no particular order.
  [[nodiscard]] Result<void> BudgetAmounts(const Context& ctx, const MonthRange& range,
                                           std::string_view version, std::int64_t deptID,
                                           const AmountFn& fn) const;
  // The actual figures of the months of `range`, as BudgetAmounts.
  [[nodiscard]] Result<void> ActualAmounts(const Context& ctx, const MonthRange& range,
                                           std::int64_t deptID, const AmountFn& fn) const;
  // The kept totals of the budget lines, one per department, month and account type.
  [[nodiscard]] Result<void> BudgetTotals(const Context& ctx, const MonthRange& range,
                                          std::string_view version, std::int64_t deptID,
                                          const TotalFn& fn) const;
  // The kept totals of the actual figures.
  [[nodiscard]] Result<void> ActualTotals(const Context& ctx, const MonthRange& range,
                                          std::int64_t deptID, const TotalFn& fn) const;

  // The store's data version (see Db::dataVersion).
  [[nodiscard]] Result<std::uint64_t> DataVersion(const Context& ctx) const {
    return db_.dataVersion(ctx);
  }

 private:
  Db& db_;
};

}  // namespace vantrel::store
