/*
 * Checks that the actuals repository sums amounts per account code for a month, and how its errors
 * read. Figures go in through the repository's own Ingest and come back through ListByPeriod,
 * whose sums are compared both with fixed values and with a separate query on the same database.
 * The error test writes its row with plain SQL and compares against a direct read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "core/context.hpp"
#include "model/records.hpp"
#include "store/actuals_repo.hpp"
#include "store/db.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

class ActualsRepoTest : public support::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    repo_ = std::make_unique<ActualsRepo>(*db_);
  }

  // Stores one figure through the repository. A second call with the same year, period, department
  // and account replaces the first amount instead of adding to it.
  void ingest(std::int64_t year, std::int64_t period, const std::string& dept,
              const std::string& gl, double amount) {
    model::IngestActualsRequest req;
    req.FiscalYear = year;
    req.FiscalPeriod = period;
    req.DeptCode = dept;
    req.GLCode = gl;
    req.Amount = amount;
    req.Currency = "DKK";
    req.Source = "test";
    auto a = repo_->Ingest(Context{}, req);
    ASSERT_TRUE(a) << a.error().text;
  }

  std::unique_ptr<ActualsRepo> repo_;
};

TEST_F(ActualsRepoTest, ListByPeriodSumsPerGLCode) {
  ingest(2026, 3, "ENG", "6100", 111);  // replaced below, so it must not count
  ingest(2026, 3, "ENG", "6100", 1000);
  ingest(2026, 3, "ENG", "6300", 250.5);
  ingest(2026, 3, "SALES", "6100", 500);
  ingest(2026, 3, "MKTG", "4000", 75.25);
  ingest(2026, 4, "ENG", "6100", 9);  // other month
  ingest(2025, 3, "ENG", "6100", 7);  // other year
  if (HasFatalFailure()) return;

  struct Case {
    const char* name;
    std::int64_t year;
    std::int64_t period;
    std::string dept;
    ActualsByGL want;
  };
  // An empty department means all of them, so 6100 is 1000 from ENG plus 500 from SALES, 1500 in
  // total. The amounts are exactly representable in binary, which lets the maps be compared with
  // plain equality.
  const Case cases[] = {
      {"all departments", 2026, 3, "", {{"6100", 1500}, {"6300", 250.5}, {"4000", 75.25}}},
      {"one department", 2026, 3, "ENG", {{"6100", 1000}, {"6300", 250.5}}},
      {"other department", 2026, 3, "SALES", {{"6100", 500}}},
      {"other month", 2026, 4, "", {{"6100", 9}}},
      {"code compared with case", 2026, 3, "eng", {}},
      {"unknown department", 2026, 3, "XYZ", {}},
      {"month without figures", 2026, 5, "ENG", {}},
      {"year without figures", 2027, 3, "", {}},
  };
  // The same sums as one statement whose filter covers both cases, the form the repository
  // splits in two so that one department's figures are read through the index.
  auto withOneFilter = [&](const Case& c) {
    ActualsByGL sums;
    // The department is bound twice, once for the test on the empty string and once for the match
    // on the code. With "" the first half is true for every row and the second no longer matters.
    auto r = db_->query(Context{},
                        "SELECT g.code, a.amount FROM actuals a JOIN departments d ON d.id = "
                        "a.department_id JOIN gl_accounts g ON g.id = a.gl_account_id WHERE "
                        "a.fiscal_year = ? AND a.fiscal_period = ? AND (? = '' OR d.code = ?)",
                        {c.year, c.period, c.dept, c.dept}, [&](const Row& row) -> Result<void> {
                          std::string code;
                          double amount = 0;
                          if (auto s = row.scanAll(code, amount); !s) return s;
                          // A code seen for the first time starts at 0, so rows from several
                          // departments add up under one key.
                          sums[code] += amount;
                          return {};
                        });
    // A fatal assertion needs a function returning void, and this lambda returns the sums, so the
    // check is non-fatal and the test carries on with whatever was collected.
    EXPECT_TRUE(r) << r.error().text;
    return sums;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_->ListByPeriod(Context{}, c.year, c.period, c.dept);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*got, withOneFilter(c));
  }
}

TEST_F(ActualsRepoTest, ListByPeriodErrors) {
  // A cancelled request fails the query itself, which carries the operation's prefix.
  std::stop_source stop;
  // Stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  auto canceled = repo_->ListByPeriod(Context(stop.get_token()), 2026, 3, "");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text, "list actuals: context canceled");

  // An amount stored as text that is not a number cannot be read; that error comes back bare.
  auto put = db_->exec(Context{},
                       "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                       "gl_account_id, amount, currency, source) VALUES (?,?,?,?,?,?,?)",
                       {2026, 6, 1, 1, "abc", "DKK", ""});
  ASSERT_TRUE(put) << put.error().text;
  std::string wantText;
  // Reads the same bad amount with the same column types to learn the error text a failed scan
  // gives. The constant '4000' merely fills the place of the account code, so that the amount is
  // again the second column.
  auto direct = db_->queryRow(Context{}, "SELECT '4000', amount FROM actuals WHERE fiscal_period=6",
                              {}, [&](const Row& row) {
                                std::string code;
                                double amount = 0;
                                return row.scanAll(code, amount);
                              });
  ASSERT_FALSE(direct);
  auto bad = repo_->ListByPeriod(Context{}, 2026, 6, "");
  ASSERT_FALSE(bad);
  // Equal texts show that no "list actuals:" prefix was added, unlike the cancelled query above.
  EXPECT_EQ(bad.error().text, direct.error().text);
}

}  // namespace
}  // namespace vantrel::store
