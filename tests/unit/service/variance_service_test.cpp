/*
 * Checks variance reports and alerts by running the service over the real repositories and a
 * seeded database rather than mocks. Tests first write rows with the fixture's SQL helpers, then
 * call Report or Alerts with a filter and compare the outcome with figures worked out beforehand.
 * Budget rows decide which lines a report has; actuals are matched to them by account code, and a
 * missing one counts as zero. Doubles are compared exactly, so the expected values depend on the
 * order of the arithmetic.
 */
#include "service/variance_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/actuals_repo.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::service {
namespace {

// Values are bound in the order year, period, version, department code, account code, amount,
// currency. The subqueries turn the two codes into row ids; a code that is not in the store yields
// NULL for its id.
constexpr std::string_view kInsertBudget =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, created_by) VALUES (?, ?, ?, (SELECT id FROM departments WHERE code = ?), "
    "(SELECT id FROM gl_accounts WHERE code = ?), ?, ?, 'test')";
// No currency is supplied here, so that column is left to the schema.
constexpr std::string_view kInsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "source) VALUES (?, ?, (SELECT id FROM departments WHERE code = ?), "
    "(SELECT id FROM gl_accounts WHERE code = ?), ?, 'test')";

// A seeded store in a fresh directory with the service over the real repositories.
class VarianceServiceTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base setup leaves only that function, so this wrapper is what stops
    // here before db_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    actuals_ = std::make_unique<store::ActualsRepo>(*db_);
    svc_ = std::make_unique<VarianceService>(*budgets_, *actuals_);
  }

  void budget(std::string_view dept, std::int64_t period, std::string_view gl, double amount,
              std::string_view currency = "DKK", std::string_view version = "original") {
    run(kInsertBudget, {std::int64_t{2026}, period, version, dept, gl, amount, currency});
  }
  void actual(std::string_view dept, std::int64_t period, std::string_view gl, double amount) {
    run(kInsertActual, {std::int64_t{2026}, period, dept, gl, amount});
  }

  // The six budget lines and six actuals of ENG, March 2026.
  void seedWorkedExample() {
    budget("ENG", 3, "4000", 400);
    budget("ENG", 3, "4100", 400);
    budget("ENG", 3, "5000", 400);
    budget("ENG", 3, "6300", 2500);
    budget("ENG", 3, "6310", 0);
    // The one line in another currency, and the one without an actual: it is reported as 0 against
    // 1000, a variance of -100 %.
    budget("ENG", 3, "6400", 1000, "EUR");
    actual("ENG", 3, "4000", 400.5);
    actual("ENG", 3, "4100", 399.5);
    actual("ENG", 3, "5000", 400.5);
    actual("ENG", 3, "6300", 2500.005);
    actual("ENG", 3, "6310", 150);
    actual("ENG", 3, "6500", 999);
  }

  static VarianceFilter filter(std::string dept, std::int64_t period = 3,
                               std::string version = "original") {
    return VarianceFilter{2026, period, std::move(dept), std::move(version)};
  }

  // Members are destroyed in reverse order, so the service goes before the two repositories it was
  // built from. Keep svc_ last.
  std::unique_ptr<store::BudgetRepo> budgets_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<VarianceService> svc_;
};

// Exact comparison that tells -0 from 0.
void expectSameDouble(double got, double want) {
  EXPECT_EQ(got, want);
  // -0.0 == 0.0 is true, so the comparison above cannot see a lost or added sign; the sign bit has
  // to be checked separately.
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
}

// Two absent values count as equal. The presence check is fatal because the dereference below
// needs both sides to hold a value, but it ends only this helper and not the calling test.
void expectPct(const std::optional<double>& got, const std::optional<double>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) expectSameDouble(*got, *want);
}

TEST_F(VarianceServiceTest, WorkedExampleLineByLine) {
  seedWorkedExample();
  // A fatal failure inside a helper returns from the helper alone, so the test has to ask for it
  // and stop, or it would go on with half the rows.
  if (HasFatalFailure()) return;

  auto report = svc_->Report(Context{}, filter("ENG"));
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->Department, "ENG");
  EXPECT_EQ(report->FiscalYear, 2026);
  EXPECT_EQ(report->FiscalPeriod, 3);
  EXPECT_EQ(report->Version, "original");
  EXPECT_EQ(report->Currency, "DKK");  // although one line is in EUR

  struct Want {
    std::string code;
    std::string description;
    std::string type;
    double budget;
    double actual;
    std::optional<double> pct;
    std::string status;
    std::string currency;
  };
  // Lines are compared by position, so these rows must stand in the order the report returns them.
  // The percentage is rounded to two decimals: 0.5 / 400 * 100 is 0.125, which becomes 0.13. The
  // same +0.13 is favourable for revenue and unfavourable for cogs, as the account type decides
  // which direction is good.
  const Want want[] = {
      {"4000", "Subscription Revenue", "revenue", 400, 400.5, 0.13, "favourable", "DKK"},
      {"4100", "Professional Services", "revenue", 400, 399.5, -0.13, "unfavourable", "DKK"},
      {"5000", "Cloud Infrastructure", "cogs", 400, 400.5, 0.13, "unfavourable", "DKK"},
      {"6300", "Software Subscriptions", "opex", 2500, 2500.005, 0, "on_budget", "DKK"},
      {"6310", "Travel & Entertainment", "opex", 0, 150, std::nullopt, "unfavourable", "DKK"},
      {"6400", "Marketing & Advertising", "opex", 1000, 0, -100, "favourable", "EUR"},
  };
  ASSERT_TRUE(report->Lines.has_value());
  ASSERT_EQ(report->Lines->size(), std::size(want));  // nothing for 6500, which has no budget
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& line = (*report->Lines)[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.code);
    EXPECT_EQ(line.GLCode, w.code);
    EXPECT_EQ(line.GLDescription, w.description);
    EXPECT_EQ(line.GLType, w.type);
    EXPECT_EQ(line.Budget, w.budget);
    EXPECT_EQ(line.Actual, w.actual);
    // The difference keeps its sign: 6400 gives 0 - 1000 = -1000.
    EXPECT_EQ(line.VarianceAbs, w.actual - w.budget);
    expectPct(line.VariancePct, w.pct);
    EXPECT_EQ(line.Status, w.status);
    EXPECT_EQ(line.Currency, w.currency);
  }
  EXPECT_EQ(report->TotalBudget, 4700);
  // The 999 booked on 6500 is left out here too, since the sum runs over the report's lines: 400.5
  // + 399.5 + 400.5 + 2500.005 + 150 + 0. The EUR line enters the budget total at its face value
  // of 1000, without conversion.
  EXPECT_EQ(report->TotalActual, 3850.505);
  EXPECT_EQ(report->TotalVariance, -849.4949999999999);  // actual sum minus budget sum
  // -849.495 / 4700 * 100 is about -18.074, rounded to two decimals.
  expectPct(report->VariancePct, -18.07);
}

TEST_F(VarianceServiceTest, AlertsOnTheWorkedExample) {
  seedWorkedExample();
  if (HasFatalFailure()) return;

  struct Case {
    double threshold;
    std::vector<std::string> codes;  // empty: the list is absent
  };
  // The size of the percentage is what counts, so -100 is selected at a threshold of 100. It is
  // the rounded figure that is compared: 4000 is really 0.125 % over, yet 0.13 selects it. A
  // threshold of zero or below selects every line that has a percentage, even 6300 with its 0,
  // while NaN selects nothing because comparisons with it are false.
  const Case cases[] = {
      {10, {"6400"}},
      {100, {"6400"}},
      {100.01, {}},
      {0.13, {"4000", "4100", "5000", "6400"}},  // equality selects
      {0.14, {"6400"}},
      {0, {"4000", "4100", "5000", "6300", "6400"}},  // never 6310, which has no percentage
      {-5, {"4000", "4100", "5000", "6300", "6400"}},
      {std::numeric_limits<double>::quiet_NaN(), {}},
      {std::numeric_limits<double>::infinity(), {}},
      {-std::numeric_limits<double>::infinity(), {"4000", "4100", "5000", "6300", "6400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto alerts = svc_->Alerts(Context{}, filter("ENG"), c.threshold);
    ASSERT_TRUE(alerts) << alerts.error().text;
    // When nothing is selected the call still succeeds, but the optional list has no value; an
    // empty vector would fail here.
    if (c.codes.empty()) {
      EXPECT_FALSE(alerts->has_value());
      continue;
    }
    ASSERT_TRUE(alerts->has_value());
    std::vector<std::string> codes;
    // The first star unwraps the result and the second the optional list.
    for (const auto& a : **alerts) codes.push_back(a.GLCode);
    EXPECT_EQ(codes, c.codes);
  }

  auto alerts = svc_->Alerts(Context{}, filter("ENG"), 10);
  // The checks short-circuit from left to right, so each dereference happens only once the level
  // above it is known to hold something.
  ASSERT_TRUE(alerts && alerts->has_value() && (*alerts)->size() == 1);
  const auto& a = (**alerts)[0];
  EXPECT_EQ(a.GLCode, "6400");
  EXPECT_EQ(a.Description, "Marketing & Advertising");
  EXPECT_EQ(a.Budget, 1000);
  EXPECT_EQ(a.Actual, 0);
  EXPECT_EQ(a.VariancePct, -100);
  EXPECT_EQ(a.Status, "favourable");
  EXPECT_EQ(a.Department, "ENG");
}

// One budget line per case, each in its own month so they don't meet.
TEST_F(VarianceServiceTest, PercentageAndStatusRules) {
  struct Case {
    const char* name;
    std::string gl;  // 4000 favours high figures, 5000 does not
    double budget;
    std::optional<double> actual;  // nothing: no actual booked
    std::optional<double> pct;
    std::string status;
  };
  // Status follows the absolute difference and not the percentage: 0.505 against 0.5 is 1 % off
  // but only 0.005 away, so it is on budget, while a difference of 0.01 against a zero budget is
  // not. In binary 100.01 - 100 comes out just above 0.01 and 200.01 - 200 just below, hence their
  // different results. The two division cases are decimal ties, 5.075 and 10.525, which floating
  // point tips to 5.07 and 10.53; multiplying before dividing could tip them differently.
  const Case cases[] = {
      {"tie up rounds away from zero", "4000", 400, 400.5, 0.13, "favourable"},
      {"tie down rounds away from zero", "4000", 400, 399.5, -0.13, "unfavourable"},
      {"division before multiplication", "5000", 12, 12.609, 5.07, "unfavourable"},
      {"division before multiplication, other side", "5000", 12, 13.263, 10.53, "unfavourable"},
      {"small negative gives negative zero", "5000", 2500, 2499.995, -0.0, "on_budget"},
      {"just off budget", "5000", 100, 100.01, 0.01, "unfavourable"},
      {"just on budget", "5000", 200, 200.01, 0, "on_budget"},
      {"on budget with a percentage", "5000", 0.5, 0.505, 1, "on_budget"},
      {"zero budget, 0.01 is off budget", "5000", 0, 0.01, std::nullopt, "unfavourable"},
      {"zero budget, favour high", "4000", 0, 0.01, std::nullopt, "favourable"},
      {"zero budget and zero actual", "5000", 0, 0, std::nullopt, "on_budget"},
      {"no actual, cost account", "5000", 1000, std::nullopt, -100, "favourable"},
      {"no actual, revenue account", "4000", 1000, std::nullopt, -100, "unfavourable"},
      {"negative budget", "5000", -200, -100, -50, "unfavourable"},
  };
  // Case i lives in month i % 12 + 1 of a department of its own dozen.
  const auto dept = [](std::size_t i) { return i < 12 ? "ENG" : "SALES"; };
  // Case 13, for example, lands in month 2 of SALES, and case 1 in month 2 of ENG.
  const auto period = [](std::size_t i) { return static_cast<std::int64_t>(i % 12 + 1); };
  // Two departments of twelve months give 24 slots. A case with index 24 would fall into SALES,
  // month 1, together with case 12, and both reports would then have two lines.
  ASSERT_LE(std::size(cases), 24u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    budget(dept(i), period(i), cases[i].gl, cases[i].budget);
    // Without an actual no row is written at all, which is a different state of the store from a
    // booked 0.
    if (cases[i].actual) actual(dept(i), period(i), cases[i].gl, *cases[i].actual);
    if (HasFatalFailure()) return;
  }
  // Reports are read only after all cases are stored, so a filter that let in another month or
  // department would show up as extra lines or wrong sums.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto report = svc_->Report(Context{}, filter(dept(i), period(i)));
    ASSERT_TRUE(report) << report.error().text;
    ASSERT_TRUE(report->Lines && report->Lines->size() == 1);
    const auto& line = report->Lines->front();
    EXPECT_EQ(line.Actual, c.actual.value_or(0));
    expectPct(line.VariancePct, c.pct);
    EXPECT_EQ(line.Status, c.status);
    // With one line the total follows the same rule.
    expectPct(report->VariancePct, c.pct);
  }
}

// The budgets 100 and -100 cancel out, so the total has a variance of 200 but no base to divide
// by. The lines keep their own percentages: 50 / 100 gives 50 and 150 / -100 gives -150.
TEST_F(VarianceServiceTest, ZeroTotalBudgetLeavesTheTotalPercentageAbsent) {
  budget("ENG", 3, "5000", 100);
  budget("ENG", 3, "5100", -100);
  actual("ENG", 3, "5000", 150);
  actual("ENG", 3, "5100", 50);
  if (HasFatalFailure()) return;

  auto report = svc_->Report(Context{}, filter("ENG"));
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_TRUE(report->Lines && report->Lines->size() == 2);
  expectPct((*report->Lines)[0].VariancePct, 50);
  expectPct((*report->Lines)[1].VariancePct, -150);
  EXPECT_EQ(report->TotalBudget, 0);
  EXPECT_EQ(report->TotalActual, 200);
  EXPECT_EQ(report->TotalVariance, 200);
  EXPECT_FALSE(report->VariancePct.has_value());
}

TEST_F(VarianceServiceTest, NoBudgetRowsGiveAnEmptyReportAndNoAlerts) {
  seedWorkedExample();
  // SALES has a budget only under forecast_1 and ENG only under original, so the cases below that
  // cross the two must find nothing.
  budget("SALES", 3, "4000", 10, "DKK", "forecast_1");
  if (HasFatalFailure()) return;

  struct Case {
    const char* name;
    VarianceFilter f;
  };
  const Case cases[] = {
      {"department without lines", filter("SALES")},
      {"letter case of the code", filter("eng")},
      {"empty code reads every department's actuals but matches no line", filter("")},
      {"other version", filter("ENG", 3, "forecast_1")},
      {"version outside the set", filter("ENG", 3, "Original")},
      {"period 0", filter("ENG", 0)},
      {"period 13", filter("ENG", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = svc_->Report(Context{}, c.f);
    ASSERT_TRUE(report) << report.error().text;
    // The report echoes the filter as it was given, so "eng" or period 13 comes back unchanged
    // even though nothing matched.
    EXPECT_EQ(report->Department, c.f.DeptCode);
    EXPECT_EQ(report->FiscalYear, c.f.FiscalYear);
    EXPECT_EQ(report->FiscalPeriod, c.f.FiscalPeriod);
    EXPECT_EQ(report->Version, c.f.Version);
    EXPECT_EQ(report->Currency, "DKK");
    EXPECT_FALSE(report->Lines.has_value());
    EXPECT_EQ(report->TotalBudget, 0);
    EXPECT_EQ(report->TotalActual, 0);
    EXPECT_EQ(report->TotalVariance, 0);
    EXPECT_FALSE(report->VariancePct.has_value());

    // A threshold of 0 would select any line with a percentage, so an absent list here means there
    // were no lines.
    auto alerts = svc_->Alerts(Context{}, c.f, 0);
    ASSERT_TRUE(alerts) << alerts.error().text;
    EXPECT_FALSE(alerts->has_value());
  }
}

// A failing read is passed on exactly as the repository reported it, with nothing added.
TEST_F(VarianceServiceTest, RepositoryErrorsPassThroughUnchanged) {
  seedWorkedExample();
  if (HasFatalFailure()) return;

  struct Case {
    const char* table;
    bool budgetsFail;
  };
  // The order matters because a dropped table stays dropped. In the first case budgets can still
  // be read, so the error comes from the actuals; in the second both tables are gone, and the
  // service has to report the budgets error.
  const Case cases[] = {{"actuals", false}, {"budgets", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // A table name cannot be bound as a statement parameter, so it is joined into the text.
    auto dropped = db_->exec(Context{}, std::string("DROP TABLE ") + c.table);
    ASSERT_TRUE(dropped) << dropped.error().text;

    const VarianceFilter f = filter("ENG");
    // The expected text is taken from the repository itself, called with the same arguments as the
    // service will use, so the test does not depend on the database's wording.
    Error repoError;
    if (c.budgetsFail) {
      auto rows = budgets_->List(Context{}, f.FiscalYear, f.FiscalPeriod, f.DeptCode, f.Version);
      ASSERT_FALSE(rows);
      repoError = rows.error();
    } else {
      auto sums = actuals_->ListByPeriod(Context{}, f.FiscalYear, f.FiscalPeriod, f.DeptCode);
      ASSERT_FALSE(sums);
      repoError = sums.error();
    }

    auto report = svc_->Report(Context{}, f);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text, repoError.text);
    auto alerts = svc_->Alerts(Context{}, f, 10);
    ASSERT_FALSE(alerts);
    EXPECT_EQ(alerts.error().text, repoError.text);
  }
}

}  // namespace
}  // namespace vantrel::service
