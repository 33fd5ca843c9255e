/*
 * Checks how budget rows pass between SQLite and the model: the parsing of stored timestamps, the
 * reading of a row, and the ordering, results and errors of the repository calls. The parser tests
 * need no database; the others take one from the store fixture and put a repository on top of it.
 * Rows are planted with raw SQL, so a test can store a value that does not parse and watch how the
 * read reports it. Many failures are compared by the start of their text, which makes the prefixes
 * added on the way up part of what is tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Ties the two accepted spellings to one expected instant, so a parser that handled only one of
// them, or shifted one by a time zone, would fail here.
TEST(ParseTime, BothFormsGiveTheSameInstant) {
  struct Case {
    std::string stored;
    std::string blank;
    model::Time want;
  };
  // The expected values are built from calendar parts: 2026-03-01 plus 10 h, 20 min and 30 s. The
  // year 2000 has a 29 February because it divides by 400, the counterpart of 1900 in the
  // rejecting test.
  const Case cases[] = {
      {"2026-03-01T10:20:30Z", "2026-03-01 10:20:30", sys_days{2026y / 3 / 1} + 10h + 20min + 30s},
      {"2024-02-29T23:59:59Z", "2024-02-29 23:59:59", sys_days{2024y / 2 / 29} + 23h + 59min + 59s},
      {"2000-02-29T00:00:00Z", "2000-02-29 00:00:00", sys_days{2000y / 2 / 29}},
      {"1999-12-31T00:00:00Z", "1999-12-31 00:00:00", sys_days{1999y / 12 / 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto stored = parseTime(c.stored);
    auto blank = parseTime(c.blank);
    // Both results are asserted before they are dereferenced below; a failed one holds no time to
    // compare.
    ASSERT_TRUE(stored) << stored.error().text;
    ASSERT_TRUE(blank) << blank.error().text;
    EXPECT_EQ(*stored, c.want);
    EXPECT_EQ(*blank, c.want);
  }
}

TEST(ParseTime, RejectsAnythingButAValidTimeInOneOfTheTwoForms) {
  // Most entries are one small step away from a valid text, so each names a single rule. In
  // "+026-03-01" the sign keeps the year four characters wide, so a check of the length alone
  // would let it pass.
  const std::string cases[] = {
      "2026-02-30T00:00:00Z",       // no such day
      "2025-02-29T00:00:00Z",       // not a leap year
      "1900-02-29 00:00:00",        // century, not a leap year
      "2026-04-31 00:00:00",        //
      "2026-00-10T00:00:00Z",       // month 0
      "2026-13-01T00:00:00Z",       //
      "2026-03-00T00:00:00Z",       // day 0
      "2026-03-01T24:00:00Z",       // hour 24
      "2026-03-01T23:60:00Z",       //
      "2026-03-01 23:59:60",        // no leap second
      "2026-03-01T10:00:00+01:00",  // offsets are not part of either form
      "2026-03-01 10:00:00+01:00",  //
      "2026-03-01",                 // no time
      "2026-03-01T10:00:00Z ",      // trailing text
      "2026-03-01T10:00:00Zx",      //
      "2026-03-01T10:00:00.5Z",     // no fraction
      "2026-03-01 10:00:00.5",      //
      "2026-03-01 10:00:00Z",       // the blank form has no Z
      "2026-03-01T10:00:00",        // the T form needs its Z
      "2026-03-01  10:00:00",       // exactly one blank
      "2026-03-01t10:00:00z",       // the letters are matched exactly
      "2026-3-01T10:00:00Z",        // two-digit fields only
      "2026-03-01T9:00:00Z",        //
      "+026-03-01T10:00:00Z",       //
      "2026/03/01 10:00:00",        //
      "",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    auto t = parseTime(s);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(ErrorKind::kParse));
    // The input is quoted back in the message: the empty text gives the prefix: parsing time "":
    // with nothing between the quotes. What follows the prefix is left open.
    EXPECT_TRUE(t.error().text.starts_with("parsing time \"" + s + "\": ")) << t.error().text;
  }
}

// Reads back a hand-made row of the twelve budget columns with the two timestamp texts.
[[nodiscard]] Result<model::Budget> scanLiteral(Db& db, std::string_view createdAt,
                                                std::string_view updatedAt) {
  // Filled from inside the callback, because queryRow itself reports only success or failure. The
  // ten literals and two parameters stand in the column order that scanBudget reads, from the id
  // to updated_at.
  model::Budget out;
  auto r = db.queryRow(Context{},
                       "SELECT 7, 2026, 3, 'forecast_1', 2, 4, 1500.5, 'EUR', 'n', 'ann', ?, ?",
                       {createdAt, updatedAt}, [&](const Row& row) -> Result<void> {
                         auto b = scanBudget(row);
                         // Wraps the error again for the callback's own result type. Its text must
                         // come through unchanged, since a test below compares it from the first
                         // character.
                         if (!b) return fail(b.error());
                         out = *b;
                         return {};
                       });
  if (!r) return fail(r.error());
  return out;
}

// The error of a result, or a marker text when the call unexpectedly succeeded.
template <class R>
Error errorOf(const R& r) {
  // The marker turns an unexpected success into a readable text mismatch, instead of asking a
  // successful result for an error it does not have.
  return r ? Error("succeeded") : r.error();
}

// Adds a repository and a row helper to the store fixture, so the tests can write lines directly
// and read them through the code under test.
class BudgetRepoTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up only leaves that function. Without this check the next
    // line would go on to dereference a database that may not have been opened.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    repo_ = std::make_unique<BudgetRepo>(*db_);
  }

  // A budget line of ENG (department 1) in year 2026, period 3, version "original" unless said.
  void insertLine(std::int64_t glAccountID, Arg amount, std::string_view currency,
                  std::string_view version = "original", std::int64_t period = 3,
                  std::int64_t departmentID = 1) {
    // The values are bound in the order of the placeholders, which differs from the order of the
    // parameters. The year is fixed at 2026. Because amount is an Arg, a test can also store a
    // text there.
    run("INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id,"
        " amount, currency, created_by) VALUES (2026, ?, ?, ?, ?, ?, ?, 'test')",
        {period, version, departmentID, glAccountID, amount, currency});
  }

  // Held by pointer because it needs *db_, which is ready only once the base SetUp has run.
  std::unique_ptr<BudgetRepo> repo_;
};

TEST_F(BudgetRepoTest, ScanBudgetReadsTheTwelveColumns) {
  // One timestamp in each accepted form, so a single row covers both.
  auto b = scanLiteral(*db_, "2026-03-01T10:00:00Z", "2026-03-02 11:30:00");
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->ID, 7);
  EXPECT_EQ(b->FiscalYear, 2026);
  EXPECT_EQ(b->FiscalPeriod, 3);
  EXPECT_EQ(b->Version, "forecast_1");
  EXPECT_EQ(b->DepartmentID, 2);
  EXPECT_EQ(b->GLAccountID, 4);
  // 1500.5 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(b->Amount, 1500.5);
  EXPECT_EQ(b->Currency, "EUR");
  EXPECT_EQ(b->Notes, "n");
  EXPECT_EQ(b->CreatedBy, "ann");
  EXPECT_EQ(b->CreatedAt, sys_days{2026y / 3 / 1} + 10h);
  EXPECT_EQ(b->UpdatedAt, sys_days{2026y / 3 / 2} + 11h + 30min);
}

TEST_F(BudgetRepoTest, ScanBudgetNamesTheTimestampItCouldNotParse) {
  struct Case {
    std::string createdAt;
    std::string updatedAt;
    std::string wantPrefix;
  };
  // The second case needs a valid created_at so that the reading gets as far as updated_at. Its
  // line break must appear escaped in the message, which keeps the error on one line.
  const Case cases[] = {
      {"2026-02-30T00:00:00Z", "2026-03-01T00:00:00Z",
       "parse created_at \"2026-02-30T00:00:00Z\": parsing time \"2026-02-30T00:00:00Z\": "},
      {"2026-03-01T00:00:00Z", "yesterday\n",
       "parse updated_at \"yesterday\\n\": parsing time \"yesterday\\n\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    auto b = scanLiteral(*db_, c.createdAt, c.updatedAt);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text.starts_with(c.wantPrefix)) << b.error().text;
    EXPECT_TRUE(b.error().is(ErrorKind::kParse));
  }
}

// A stored timestamp that does not parse fails the read-back, but the write has happened.
TEST_F(BudgetRepoTest, UpdateReportsABadStoredTimestampAfterWriting) {
  // Relies on being the first line in the table: the statement below and the Update call both
  // address it as id 1.
  insertLine(1, 100.0, "DKK");
  run("UPDATE budgets SET created_at = 'soon' WHERE id = 1");
  model::UpdateBudgetRequest req;
  req.Version = "forecast_2";
  req.Amount = 5;
  auto b = repo_->Update(Context{}, 1, req);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text.starts_with(
      "fetch updated budget: parse created_at \"soon\": parsing time \"soon\": "))
      << b.error().text;

  // Reads the one column with plain SQL. Going through the repository would meet the timestamp
  // 'soon' again and fail before the version could be seen.
  std::string version;
  auto read = db_->queryRow(Context{}, "SELECT version FROM budgets WHERE id = 1", {},
                            [&](const Row& row) { return row.scan(0, version); });
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(version, "forecast_2");
}

TEST_F(BudgetRepoTest, ListOrdersByCodeAsTextAndReadsFavourHighAsStoredOne) {
  // Seeded: id 1 is "4000" (favour_high 1), id 3 is "5000" (favour_high 0).
  run("INSERT INTO gl_accounts (code, description, type, favour_high) "
      "VALUES ('10000', 'Big', 'capex', 2)");  // id 13
  // Inserted for accounts 3, 13 and 1. Insertion order, account id order (1, 3, 13) and numeric
  // code order (4000, 5000, 10000) all differ from the expected text order, so none of them passes
  // by chance.
  insertLine(3, 250.25, "EUR");
  insertLine(13, -1.5, "");
  insertLine(1, 1000.0, "DKK");
  // Lines outside the selection: another version, period and department.
  insertLine(3, 9.0, "DKK", "forecast_1");
  insertLine(3, 9.0, "DKK", "original", 4);
  insertLine(3, 9.0, "DKK", "original", 3, 2);

  auto rows = repo_->List(Context{}, 2026, 3, "ENG", "original");
  ASSERT_TRUE(rows) << rows.error().text;
  struct Want {
    std::string code;
    std::string description;
    std::string type;
    bool favourHigh;
    double amount;
    std::string currency;
  };
  // As text "10000" sorts before "4000" because '1' is less than '4'. Its favour_high is 2 and
  // must read as false; a test for non-zero would give true.
  const Want want[] = {
      {"10000", "Big", "capex", false, -1.5, ""},
      {"4000", "Subscription Revenue", "revenue", true, 1000.0, "DKK"},
      {"5000", "Cloud Infrastructure", "cogs", false, 250.25, "EUR"},
  };
  // Must be fatal: the loop runs over the returned rows, and a surplus row would index past the
  // end of want.
  ASSERT_EQ(rows->size(), std::size(want));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.GLCode, want[i].code);
    EXPECT_EQ(r.GLDescription, want[i].description);
    EXPECT_EQ(r.GLType, want[i].type);
    EXPECT_EQ(r.FavourHigh, want[i].favourHigh);
    EXPECT_EQ(r.Amount, want[i].amount);
    EXPECT_EQ(r.Currency, want[i].currency);
  }
}

TEST_F(BudgetRepoTest, ListOfAnEmptySelectionIsEmpty) {
  insertLine(1, 1000.0, "DKK");
  struct Case {
    std::int64_t year;
    std::int64_t period;
    std::string dept;
    std::string version;
  };
  // Each case changes one key of the stored line. "eng" shows that the department code is matched
  // by case, and the empty code that it does not stand for all departments.
  const Case cases[] = {
      {2025, 3, "ENG", "original"}, {2026, 4, "ENG", "original"}, {2026, 3, "SALES", "original"},
      {2026, 3, "eng", "original"}, {2026, 3, "", "original"},    {2026, 3, "ENG", "forecast_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dept + " " + c.version);
    auto rows = repo_->List(Context{}, c.year, c.period, c.dept, c.version);
    // Finding nothing is a success with no rows, not an error.
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_TRUE(rows->empty());
  }
}

TEST_F(BudgetRepoTest, ListReportsARowItCannotReadAsAScanFailure) {
  // REAL affinity keeps a non-numeric text as text; the bad line sorts first ("4000").
  insertLine(1, "not a number", "DKK");
  // A readable line next to the bad one: the list has to fail as a whole rather than skip the bad
  // row and return this one.
  insertLine(3, 1000.0, "DKK");
  auto rows = repo_->List(Context{}, 2026, 3, "ENG", "original");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().text.starts_with("budget list scan: ")) << rows.error().text;
}

TEST_F(BudgetRepoTest, ACancelledContextFailsEachOperationBehindItsPrefix) {
  insertLine(1, 1000.0, "DKK");
  std::stop_source stop;
  // Requested before the first call, so the calls below meet a context that has already ended and
  // the result does not depend on timing.
  stop.request_stop();
  const Context cancelled(stop.get_token());
  // Period 5 keeps this key apart from the stored line in period 3, so a clash of keys cannot be
  // the reason for the failure.
  model::CreateBudgetRequest create{2026, 5, "original", 1, 1, 1.0, "DKK", "", "me"};
  model::UpdateBudgetRequest update{0, 2.0, "", "original", ""};

  struct Case {
    std::string want;
    Error got;
  };
  // The four calls run here, in this order, while the array is being built; the loop afterwards
  // only compares what they returned.
  const Case cases[] = {
      {"create budget: context canceled", errorOf(repo_->Create(cancelled, create))},
      {"update budget: context canceled", errorOf(repo_->Update(cancelled, 1, update))},
      {"delete budget: context canceled", errorOf(repo_->Delete(cancelled, 1))},
      {"budget list: context canceled",
       errorOf(repo_->List(cancelled, 2026, 3, "ENG", "original"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got.text, c.want);
    EXPECT_TRUE(c.got.is(ErrorKind::kCanceled));
  }
  // Reads once more with a live context. The line is still there with 1000.0, so neither the
  // cancelled update nor the cancelled delete touched it.
  auto rows = repo_->List(Context{}, 2026, 3, "ENG", "original");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Amount, 1000.0);
}

}  // namespace
}  // namespace vantrel::store
