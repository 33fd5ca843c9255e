/*
 * Runs the report service over the real repository and a seeded database, and checks its three
 * reports: variance over a range of months, forecast, and comparison of two versions. Each test
 * inserts budget and actual rows by SQL, asks for a report through a small wrapper, and compares
 * the figures exactly. The key type given to the wrapper chooses the grouping: by account, by
 * department, or by both. Hand-computed cases fix the arithmetic, and one larger generated set
 * checks that the groupings agree with each other.
 */
#include "service/report_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "model/report_records.hpp"
#include "store/db.hpp"
#include "store/report_repo.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::service {
namespace {

using model::AccountKey;
using model::DepartmentAccountKey;
using model::DepartmentKey;

// The parameters are period, version, department code, account code and amount, in that order,
// with the year fixed at 2026. The subqueries look up the ids by code, so a test needs no
// knowledge of them.
constexpr std::string_view kInsertBudget =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, created_by) VALUES (2026, ?, ?, (SELECT id FROM departments WHERE code = "
    "?), (SELECT id FROM gl_accounts WHERE code = ?), ?, 'DKK', 'test')";
// Actuals have no version, so the same rows are set against whichever budget version a report
// reads. The parameters are therefore one fewer than above.
constexpr std::string_view kInsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
    "VALUES (2026, ?, (SELECT id FROM departments WHERE code = ?), (SELECT id FROM gl_accounts "
    "WHERE code = ?), ?)";

// Exact comparison that tells -0 from 0.
void expectSame(double got, double want) {
  // This equality alone would accept -0 for 0, so the sign bit is compared as well.
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
}
void expectSame(const std::optional<double>& got, const std::optional<double>& want) {
  // Stops this helper before the dereference below when only one side has a value. The calling
  // test carries on.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) expectSame(*got, *want);
}

// The variance figures of a line, subtotal or net as a comparable row.
struct Variance {
  double budget, actual, varianceAbs;
  std::optional<double> pct;
  std::string status;
};
// Takes only the shared figures, so lines, subtotals and the net can all be passed to it.
void expectFigures(const model::VarianceFigures& got, const Variance& want) {
  expectSame(got.Budget, want.budget);
  expectSame(got.Actual, want.actual);
  expectSame(got.VarianceAbs, want.varianceAbs);
  expectSame(got.VariancePct, want.pct);
  EXPECT_EQ(got.Status, want.status);
}

// The selections, with every field given (designated initialisers would leave some out).
VarianceSelection range(std::string dept, std::int64_t from = 1, std::int64_t to = 12,
                        std::int64_t year = 2026) {
  // An empty department selects all of them, which the grouping test uses.
  VarianceSelection s;
  s.FiscalYear = year;
  s.FromPeriod = from;
  s.ToPeriod = to;
  s.DeptCode = std::move(dept);
  return s;
}
ForecastSelection through(std::string dept, std::int64_t months) {
  ForecastSelection s;
  s.FiscalYear = 2026;
  // The last month taken from actuals: 0 projects the whole year from the budget, and 12 leaves
  // nothing to project.
  s.Through = months;
  s.DeptCode = std::move(dept);
  return s;
}
VersionSelection compared(std::string dept, std::int64_t from = 1, std::int64_t to = 12) {
  VersionSelection s;
  s.FiscalYear = 2026;
  s.FromPeriod = from;
  s.ToPeriod = to;
  s.DeptCode = std::move(dept);
  // Only the compared version is set. The base stays at its default, which the side-by-side test
  // expects to be "original".
  s.Compare = "forecast_1";
  return s;
}

// A seeded store in a fresh directory with the service over the real repository.
class ReportServiceTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // Must come first and must stop on failure, because the lines below dereference the database
    // that the base fixture opens.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    repo_ = std::make_unique<store::ReportRepo>(*db_);
    svc_ = std::make_unique<ReportService>(*repo_);
    // Adds a capex account for the tests that need a line which has a subtotal but stays out of
    // the net.
    run("INSERT INTO gl_accounts (code, description, type) VALUES ('1500', 'Equipment', "
        "'capex')");
  }

  void budget(std::string_view dept, std::int64_t period, std::string_view gl, double amount,
              std::string_view version = "original") {
    // The values follow the statement's placeholders, not this function's parameters: the version
    // comes second.
    run(kInsertBudget, {period, version, dept, gl, amount});
  }
  void actual(std::string_view dept, std::int64_t period, std::string_view gl, double amount) {
    run(kInsertActual, {period, dept, gl, amount});
  }

  // The worked example's ENG lines spread over the first quarter, a capex line, and rows the
  // quarter of ENG must leave out.
  void seedQuarter() {
    // Revenue adds up to 400 budgeted and 400.5 actual. The 5000 rows below reach the same totals
    // in two months, so the two lines differ only in which direction is favourable.
    budget("ENG", 1, "4000", 100);
    budget("ENG", 2, "4000", 100);
    budget("ENG", 3, "4000", 200);
    actual("ENG", 1, "4000", 100);
    actual("ENG", 2, "4000", 100);
    actual("ENG", 3, "4000", 200.5);
    budget("ENG", 1, "5000", 200);
    budget("ENG", 2, "5000", 200);
    actual("ENG", 1, "5000", 200);
    actual("ENG", 2, "5000", 200.5);
    budget("ENG", 1, "6300", 1000);
    budget("ENG", 2, "6300", 1000);
    budget("ENG", 3, "6300", 500);
    actual("ENG", 1, "6300", 1000);
    actual("ENG", 2, "6300", 1000);
    // The half cent makes the quarter 2500.005 against 2500, a difference that must still count as
    // on budget.
    actual("ENG", 3, "6300", 500.005);
    // 999 in total with no budget row at all, which makes this the unbudgeted line.
    for (std::int64_t m = 1; m <= 3; ++m) actual("ENG", m, "6500", 333);
    budget("ENG", 2, "1500", 5000);
    actual("ENG", 2, "1500", 4000);
    // Outside the selection: April, another version, another department.
    budget("ENG", 4, "4000", 7777);
    actual("ENG", 4, "6500", 7777);
    budget("ENG", 2, "4000", 7777, "forecast_1");
    budget("SALES", 2, "4000", 7777);
    actual("SALES", 2, "6500", 7777);
  }

  // On an error this records a failure and returns an empty report, so the test goes on and its
  // later checks fail too. The error text is read only when the check fails, since a successful
  // result has none.
  template <class Key>
  model::RangeVarianceReport<Key> variance(VarianceSelection s) {
    auto r = svc_->Variance<Key>(Context{}, s);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? std::move(*r) : model::RangeVarianceReport<Key>{};
  }
  // Same handling of errors as in variance: a recorded failure and an empty report.
  template <class Key>
  model::ForecastReport<Key> forecast(ForecastSelection s) {
    auto r = svc_->Forecast<Key>(Context{}, s);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? std::move(*r) : model::ForecastReport<Key>{};
  }
  template <class Key>
  model::VersionReport<Key> versions(VersionSelection s) {
    auto r = svc_->Versions<Key>(Context{}, s);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? std::move(*r) : model::VersionReport<Key>{};
  }

  // Members are destroyed in reverse order, so the service goes before the repository it was built
  // from.
  std::unique_ptr<store::ReportRepo> repo_;
  std::unique_ptr<ReportService> svc_;
};

// Percentages are rounded to two decimals with the half going up: 0.5 of 400 is 0.125 and becomes
// 0.13. The net budget is 400 - 400 - 2500 = -2500 and the net actual 400.5 - 400.5 - 3499.005 =
// -3499.005. Dividing -999.005 by the negative budget gives a positive 39.96, although the result
// is unfavourable.
TEST_F(ReportServiceTest, QuarterByAccountWithUnbudgetedLinesSubtotalsAndNet) {
  seedQuarter();
  const auto r = variance<AccountKey>(range("ENG", 1, 3));
  EXPECT_EQ(r.Group, "account");
  EXPECT_EQ(r.Currency, "DKK");
  struct Line {
    std::string code, type;
    Variance figures;
    bool unbudgeted;
  };
  // Lines come in code order. The same 0.5 over budget is favourable for revenue and unfavourable
  // for cogs. The long decimal for 6300 is what subtracting the doubles 2500.005 and 2500 leaves,
  // and the figure is compared without rounding. Without a budget, as for 6500, there is no
  // percentage.
  const Line lines[] = {
      {"1500", "capex", {5000, 4000, -1000, -20, "favourable"}, false},
      {"4000", "revenue", {400, 400.5, 0.5, 0.13, "favourable"}, false},
      {"5000", "cogs", {400, 400.5, 0.5, 0.13, "unfavourable"}, false},
      // Three months whose exact sum is the month's 2500.005, a difference on budget.
      {"6300", "opex", {2500, 2500.005, 0.005000000000109139, 0, "on_budget"}, false},
      {"6500", "opex", {0, 999, 999, std::nullopt, "unfavourable"}, true},
  };
  // Fatal, so that the loop cannot index past the expected rows.
  ASSERT_EQ(r.Lines.size(), std::size(lines));
  for (std::size_t i = 0; i < r.Lines.size(); ++i) {
    SCOPED_TRACE(lines[i].code);
    EXPECT_EQ(r.Lines[i].GLCode, lines[i].code);
    EXPECT_EQ(r.Lines[i].GLType, lines[i].type);
    expectFigures(r.Lines[i], lines[i].figures);
    EXPECT_EQ(r.Lines[i].Unbudgeted, lines[i].unbudgeted);
  }
  // The opex subtotal takes in the unbudgeted line: 2500 + 0 budgeted and 2500.005 + 999 =
  // 3499.005 actual, which is 39.96 percent over.
  struct Subtotal {
    std::string type;
    Variance figures;
  };
  // Only the types present, in their fixed order; revenue is favourable above budget.
  const Subtotal subtotals[] = {
      {"revenue", {400, 400.5, 0.5, 0.13, "favourable"}},
      {"cogs", {400, 400.5, 0.5, 0.13, "unfavourable"}},
      {"opex", {2500, 3499.005, 999.0050000000001, 39.96, "unfavourable"}},
      {"capex", {5000, 4000, -1000, -20, "favourable"}},
  };
  ASSERT_EQ(r.Subtotals.size(), std::size(subtotals));
  for (std::size_t i = 0; i < r.Subtotals.size(); ++i) {
    SCOPED_TRACE(subtotals[i].type);
    EXPECT_EQ(r.Subtotals[i].GLType, subtotals[i].type);
    expectFigures(r.Subtotals[i], subtotals[i].figures);
  }
  // Revenue minus cogs and opex; the capex line stays out. Below budget is unfavourable.
  expectFigures(r.Net, {-2500, -3499.005, -999.0050000000001, 39.96, "unfavourable"});
}

TEST_F(ReportServiceTest, EmptySelectionsAndUnknownDepartments) {
  seedQuarter();
  // A year without rows is a valid, empty report and not an error: zeros, no percentage, and on
  // budget.
  const auto none = variance<AccountKey>(range("ENG", 1, 12, 2025));
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_TRUE(none.Subtotals.empty());
  expectFigures(none.Net, {0, 0, 0, std::nullopt, "on_budget"});

  // The store has "ENG", so this also shows that codes are matched by case. An unknown department
  // must be an error, not an empty report that looks like a quiet year.
  auto unknown = svc_->Variance<DepartmentKey>(Context{}, range("eng"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, R"(unknown department "eng")");
  EXPECT_TRUE(unknown.error().is(ErrorKind::kNoRows));
}

// The department grouping reads the kept totals, the others the rows; on awkward amounts the
// figures must still agree to the last bit: a department's line is the net of its own lines,
// and every grouping has the same subtotals and net.
TEST_F(ReportServiceTest, GroupingsAgreeToTheLastBit) {
  const char* depts[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
  const char* gls[] = {"1500", "4000", "4100", "5000", "6100", "6300", "6310", "6400", "6500"};
  const char* versionNames[] = {"original", "forecast_1"};
  // A fixed start makes the sequence of draws the same on each run, so a failure can be repeated.
  std::uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, so the result is not negative and the remainders taken from it
    // below are not either.
    return static_cast<std::int64_t>(state >> 33);
  };
  auto awkward = [&] {
    const std::int64_t r = next();
    // Three kinds of amount that doubles cannot sum neatly: cents plus half a cent, negative
    // sevenths, and fractions from 1 down to 1/11. A draw of 123456 is divisible by three and
    // gives 234.56 + 0.005.
    return r % 3 == 0 ? static_cast<double>(r % 100000) / 100 + 0.005
                      : (r % 3 == 1 ? -static_cast<double>(r % 1000) / 7 : 1.0 / (r % 11 + 1));
  };
  for (const char* d : depts) {
    for (const char* g : gls) {
      for (std::int64_t m = 1; m <= 12; ++m) {
        // Skips about a quarter of the budgets and, below, a third of the actuals, so some cells
        // have only one side or neither. Each budget goes to one of the two versions at random.
        if (next() % 4 != 0) budget(d, m, g, awkward(), versionNames[next() % 2]);
        if (next() % 3 != 0) actual(d, m, g, awkward());
      }
    }
  }
  // Generic because lines, subtotals and nets have different types but share these member names.
  auto expectSameFigures = [](const auto& got, const auto& want) {
    expectSame(got.Budget, want.Budget);
    expectSame(got.Actual, want.Actual);
    expectSame(got.VarianceAbs, want.VarianceAbs);
    expectSame(got.VariancePct, want.VariancePct);
    EXPECT_EQ(got.Status, want.Status);
  };
  // The whole year, a stretch inside it, and a single month at its end.
  for (auto [from, to] : {std::pair{1, 12}, std::pair{3, 7}, std::pair{12, 12}}) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    const VarianceSelection all = range("", from, to);
    const auto byDept = variance<DepartmentKey>(all);
    const auto byLine = variance<DepartmentAccountKey>(all);
    const auto byAccount = variance<AccountKey>(all);
    // Each department must have a line in each of the ranges, even in the single month.
    ASSERT_EQ(byDept.Lines.size(), std::size(depts));
    for (const auto& line : byDept.Lines) {
      SCOPED_TRACE(line.Department);
      VarianceSelection one = all;
      // Narrows the selection to this line's department. The net of that smaller report must equal
      // the line whichever grouping produced it.
      one.DeptCode = line.Department;
      expectSameFigures(line, variance<DepartmentAccountKey>(one).Net);
      expectSameFigures(line, variance<AccountKey>(one).Net);
      expectSameFigures(line, variance<DepartmentKey>(one).Net);
    }
    expectSameFigures(byDept.Net, byLine.Net);
    expectSameFigures(byDept.Net, byAccount.Net);
    // The sizes are settled first because the loop uses one index for all three lists.
    ASSERT_EQ(byDept.Subtotals.size(), byLine.Subtotals.size());
    ASSERT_EQ(byDept.Subtotals.size(), byAccount.Subtotals.size());
    for (std::size_t i = 0; i < byDept.Subtotals.size(); ++i) {
      expectSameFigures(byDept.Subtotals[i], byLine.Subtotals[i]);
      expectSameFigures(byDept.Subtotals[i], byAccount.Subtotals[i]);
    }
  }
  // Lines in code order: department (byte order), then GL code.
  const auto byLine = variance<DepartmentAccountKey>(range(""));
  // Starts at 1 to compare neighbours. The strict comparison also rules out two lines with the
  // same key.
  for (std::size_t i = 1; i < byLine.Lines.size(); ++i) {
    const auto& a = byLine.Lines[i - 1];
    const auto& b = byLine.Lines[i];
    EXPECT_LT(std::tie(a.Department, a.GLCode), std::tie(b.Department, b.GLCode));
  }
  // The same agreement for the forecast and the comparison of versions.
  const auto forecastByDept = forecast<DepartmentKey>(through("", 5));
  // Five months put actuals and remaining budget into the same projection, so both parts have to
  // add up alike in the two groupings.
  const auto forecastByLine = forecast<DepartmentAccountKey>(through("", 5));
  expectSame(forecastByDept.Net.Projected, forecastByLine.Net.Projected);
  expectSame(forecastByDept.Net.Budget, forecastByLine.Net.Budget);
  expectSame(forecastByDept.Net.ActualToDate, forecastByLine.Net.ActualToDate);
  const VersionSelection compare = compared("");
  const auto versionsByDept = versions<DepartmentKey>(compare);
  const auto versionsByAccount = versions<AccountKey>(compare);
  expectSame(versionsByDept.Net.Base, versionsByAccount.Net.Base);
  expectSame(versionsByDept.Net.Compare, versionsByAccount.Net.Compare);
  expectSame(versionsByDept.Net.DifferencePct, versionsByAccount.Net.DifferencePct);
}

// Months up to the chosen one come from actuals, later ones from forecast_1, and the sum is set
// against the whole year of the original version. The two versions differ, 100 and 110 a month, so
// that mixing them up would show.
TEST_F(ReportServiceTest, ForecastProjectsActualsToDateAndTheVersionAfter) {
  for (std::int64_t m = 1; m <= 12; ++m) {
    budget("FINANCE", m, "6300", 100);
    budget("FINANCE", m, "6300", 110, "forecast_1");
  }
  actual("FINANCE", 1, "6300", 90);
  actual("FINANCE", 2, "6300", 95);
  actual("FINANCE", 3, "6300", 100);
  // Far above the other months, so including or leaving out April changes the outcome clearly.
  actual("FINANCE", 4, "6300", 500);
  actual("FINANCE", 2, "6500", 50);                 // no budget in any version
  budget("FINANCE", 5, "4000", 300, "forecast_1");  // planned in the forecast only
  struct Case {
    std::int64_t through;
    double toDate, remaining, projected, variance;
    std::optional<double> pct;
    std::string status;
  };
  // For 3 months: 90 + 95 + 100 = 285 to date, nine months at 110 = 990 remaining, 1275 projected,
  // which is 75 or 6.25 percent above 1200. With 12 nothing remains, and 785 is 415 below the
  // budget, favourable for an expense.
  const Case cases[] = {
      {3, 285, 990, 1275, 75, 6.25, "unfavourable"},
      {0, 0, 1320, 1320, 120, 10, "unfavourable"},
      {4, 785, 880, 1665, 465, 38.75, "unfavourable"},
      {12, 785, 0, 785, -415, -34.58, "favourable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.through);
    const auto r = forecast<AccountKey>(through("FINANCE", c.through));
    EXPECT_EQ(r.Through, c.through);
    EXPECT_EQ(r.Version, "forecast_1");
    // Returns a pointer into r's lines, valid for this round of the loop, or null when the report
    // has no such line.
    auto find = [&](std::string_view code)
        -> const model::ReportRow<AccountKey, model::ForecastFigures, model::UnbudgetedMark>* {
      for (const auto& l : r.Lines) {
        if (l.GLCode == code) return &l;
      }
      return nullptr;
    };
    // 4000 is planned for May in the forecast alone: a line while May is still to come.
    const auto* revenue = find("4000");
    // Once May lies in the past, its forecast no longer counts. The account has no actuals and no
    // original budget either, so the line disappears.
    ASSERT_EQ(revenue != nullptr, c.through < 5);
    if (revenue) {
      expectSame(revenue->RemainingBudget, 300);
      // The comparison is with the original version, which plans nothing here. A plan in the
      // forecast is still enough to keep the line from being marked unbudgeted.
      expectSame(revenue->Budget, 0);
      EXPECT_EQ(revenue->Status, "favourable");
      EXPECT_FALSE(revenue->Unbudgeted);
    }
    const auto* line = find("6300");
    ASSERT_NE(line, nullptr);
    expectSame(line->ActualToDate, c.toDate);
    expectSame(line->RemainingBudget, c.remaining);
    expectSame(line->Projected, c.projected);
    // The original budget covers the full year, whatever the number of months taken from actuals.
    expectSame(line->Budget, 1200);
    expectSame(line->VarianceAbs, c.variance);
    expectSame(line->VariancePct, c.pct);
    EXPECT_EQ(line->Status, c.status);
    EXPECT_FALSE(line->Unbudgeted);
    // 6500 has a figure from February on and no budget in any version: unbudgeted.
    const auto* extra = find("6500");
    // The one actual is in February, so with 0 months there is nothing to show for this account.
    ASSERT_EQ(extra != nullptr, c.through >= 2);
    if (extra) {
      EXPECT_TRUE(extra->Unbudgeted);
    }
    // The comparisons count as 0 or 1, so 3 months expect three lines, while 0 and 12 expect two.
    // This shows that no other account slips in.
    EXPECT_EQ(r.Lines.size(), 1u + (revenue != nullptr) + (extra != nullptr));
    // Revenue minus opex, projected against the original net of -1200.
    expectSame(r.Net.Budget, -1200);
    // With 3 months this is 300 - 1275 - 50 = -1025. An absent line counts as 0.
    expectSame(r.Net.Projected, (revenue ? revenue->Projected : 0) - line->Projected -
                                    (extra ? extra->Projected : 0));
  }
}

// April to June gives 300 against 330 for 6300, so the rows placed in other months would show up
// in the sums if the range were ignored.
TEST_F(ReportServiceTest, VersionsSideBySide) {
  for (std::int64_t m = 4; m <= 6; ++m) {
    budget("FINANCE", m, "6300", 100);
    budget("FINANCE", m, "6300", 110, "forecast_1");
  }
  budget("FINANCE", 5, "4000", 300, "forecast_1");
  budget("FINANCE", 7, "6300", 999, "forecast_1");  // outside the months
  const auto r = versions<AccountKey>(compared("FINANCE", 4, 6));
  EXPECT_EQ(r.Base, "original");
  EXPECT_EQ(r.Compare, "forecast_1");
  // Fatal, because the two lines are then read by index. They come in code order, so 4000 is
  // first.
  ASSERT_EQ(r.Lines.size(), 2u);
  auto expectVersion = [](const model::VersionFigures& f, double base, double compare,
                          double difference, std::optional<double> pct) {
    expectSame(f.Base, base);
    expectSame(f.Compare, compare);
    expectSame(f.Difference, difference);
    expectSame(f.DifferencePct, pct);
  };
  // With a base of 0 there is no percentage, only the difference.
  expectVersion(r.Lines[0], 0, 300, 300, std::nullopt);  // only in the compared version
  expectVersion(r.Lines[1], 300, 330, 30, 10);
  // The net falls from -300 to -30: the difference is in percent of a negative base.
  expectVersion(r.Net, -300, -30, 270, -90);
}

}  // namespace
}  // namespace vantrel::service
