// Batch imports of actuals and budget lines: merge counts, replace scopes, dry runs, rejected
// rows (the caller's and the store's, merged and capped), and a batch beside other work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "model/records.hpp"
#include "store/actuals_repo.hpp"
#include "store/audit_repo.hpp"
#include "store/audit_trail.hpp"
#include "store/batch.hpp"
#include "store/budget_repo.hpp"
#include "store/lock_repo.hpp"
#include "store/migrate.hpp"
#include "store/transaction.hpp"
#include "support/database_file.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

using Strings = std::vector<std::string>;

// Strings are taken by value and moved into the row, so literals and named strings both work. The
// defaults keep a test row down to its key and amount; the expected texts that end in "DKK erp"
// come from them.
ActualRow actual(std::string dept, std::string gl, std::int64_t year, std::int64_t period,
                 double amount, std::string currency = "DKK", std::string source = "erp") {
  return ActualRow{std::move(dept),     std::move(gl),    year, period, amount,
                   std::move(currency), std::move(source)};
}

// Version sits before currency and notes because tests vary it most. An empty version or currency
// is passed on as it is, so a test can see what the store makes of it. The creator is fixed to
// "planner", which the expected texts repeat after "by".
BudgetRow budget(std::string dept, std::string gl, std::int64_t year, std::int64_t period,
                 double amount, std::string version = "original", std::string currency = "DKK",
                 std::string notes = "") {
  return BudgetRow{
      std::move(dept),     std::move(gl),    year,     period, std::move(version), amount,
      std::move(currency), std::move(notes), "planner"};
}

// Every seeded department, account and month of a few years: distinct keys for large batches.
std::vector<ActualRow> manyActuals(std::size_t n) {
  // The index counts like an odometer: department fastest, then account, month and year. 5
  // departments by 12 accounts fill a month with 60 rows, 12 months fill a year with 720. Index 65
  // gives ENG, account 4100, month 2 of 2000. Changing the length of either list shifts the
  // divisors below and the row positions the tests pick by index.
  static const char* depts[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
  static const char* gls[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                              "6120", "6300", "6310", "6400", "6500", "6600"};
  std::vector<ActualRow> rows;
  // The amount equals the index, so a row can be traced back to its place in the batch. 10,000
  // rows reach the year 2013 and 100,000 reach 2138, which leaves 1999 and the years from 3000
  // free for rows that must not collide with these.
  for (std::size_t i = 0; rows.size() < n; ++i) {
    rows.push_back(actual(depts[i % 5], gls[(i / 5) % 12],
                          2000 + static_cast<std::int64_t>(i / 720),
                          static_cast<std::int64_t>((i / 60) % 12) + 1, static_cast<double>(i)));
  }
  return rows;
}

// One text for all six counters lets a single comparison check the whole result, including the
// counters that must stay at zero, and a failure prints them side by side.
std::string counts(const BatchResult& r) {
  return std::to_string(r.rows) + " rows: " + std::to_string(r.inserted) + " inserted, " +
         std::to_string(r.updated) + " updated, " + std::to_string(r.unchanged) + " unchanged, " +
         std::to_string(r.deleted) + " deleted, " + std::to_string(r.rejected) + " rejected";
}

// Keeps the order of the result's own list, so comparing with a literal list checks the order of
// the errors as well as their row numbers and texts.
Strings errorsOf(const BatchResult& r) {
  Strings out;
  for (const RowError& e : r.errors) out.push_back(std::to_string(e.row) + ": " + e.error);
  return out;
}

class BatchTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns only from that function. Without this check the
    // next lines would go on to dereference a database that may not be open.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    actuals_ = std::make_unique<ActualsRepo>(*db_);
    budgets_ = std::make_unique<BudgetRepo>(*db_);
  }

  // For batches that should yield a result. Rejected rows still count as one: they arrive inside
  // BatchResult, while an error here means the import as a whole failed. Tests that expect such an
  // error call ImportBatch directly.
  BatchResult importActuals(const std::vector<ActualRow>& rows, BatchOptions options = {},
                            std::vector<RowError> pre = {}) {
    auto r = actuals_->ImportBatch(ctx_, rows, options, std::move(pre));
    // An EXPECT rather than an ASSERT, because a fatal assertion cannot return from a function
    // that has a value to give back. The empty result returned after a failure then lets the
    // test's own comparisons run without touching a missing value.
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? *r : BatchResult{};
  }
  // The budget twin of importActuals, with the same split between rejected rows in the result and
  // a failure of the whole import.
  BatchResult importBudgets(const std::vector<BudgetRow>& rows, BatchOptions options = {},
                            std::vector<RowError> pre = {}) {
    auto r = budgets_->ImportBatch(ctx_, rows, options, std::move(pre));
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? *r : BatchResult{};
  }

  // What is committed, as another process reads it.
  Strings storedActuals() {
    return support::queryDatabase(
        path_,
        "SELECT d.code || '/' || g.code || '/' || a.fiscal_year || '-' || a.fiscal_period || '=' "
        "|| a.amount || ' ' || a.currency || ' ' || a.source FROM actuals a JOIN departments d ON "
        "d.id = a.department_id JOIN gl_accounts g ON g.id = a.gl_account_id ORDER BY 1");
  }
  // Version stands in the key part of the text, so lines that differ only by version stay apart
  // and sort as "forecast_1" before "original". Empty notes leave two spaces before "by".
  Strings storedBudgets() {
    return support::queryDatabase(
        path_,
        "SELECT d.code || '/' || g.code || '/' || b.fiscal_year || '-' || b.fiscal_period || '/' "
        "|| b.version || '=' || b.amount || ' ' || b.currency || ' ' || b.notes || ' by ' || "
        "b.created_by FROM budgets b JOIN departments d ON d.id = b.department_id JOIN "
        "gl_accounts g ON g.id = b.gl_account_id ORDER BY 1");
  }
  // The table name goes into the SQL as it is, so pass a literal. The number comes back as text
  // and is compared with text, or converted with stoll where a test does arithmetic on it.
  std::string count(const std::string& table) {
    return support::queryValue(path_, "SELECT count(*) FROM " + table);
  }

  // Shared by the imports of a test. It carries no stop request, and after a batch its change tag
  // gives the change set under which that batch's audit entries can be found.
  const Context ctx_{};
  // Held by pointer because the repositories need the open database, which exists only once the
  // base set-up has run.
  std::unique_ptr<ActualsRepo> actuals_;
  std::unique_ptr<BudgetRepo> budgets_;
};

TEST_F(BatchTest, ActualsMergeCountsInsertsUpdatesAndUnchangedRows) {
  importActuals({actual("ENG", "6100", 2026, 3, 100), actual("ENG", "6300", 2026, 3, 200),
                 actual("ENG", "4000", 2026, 3, 300), actual("ENG", "5000", 2026, 3, 400)});
  // Taken before the second batch, which changes this row's amount from 200 to 250. Amount 200
  // belongs to one stored row, so the query finds exactly the one to follow.
  const std::string before =
      support::queryValue(path_, "SELECT id || ' ' || ingested_at FROM actuals WHERE amount = 200");
  auto r = importActuals({
      actual("ENG", "6100", 2026, 3, 100),              // the same values: unchanged
      actual("ENG", "6300", 2026, 3, 250),              // another amount
      actual("ENG", "4000", 2026, 3, 300, "EUR"),       // another currency, unlike one ingest
      actual("ENG", "5000", 2026, 3, 400, "DKK", "x"),  // another source
      actual("SALES", "6100", 2026, 3, 5),              // a new key
      actual("ENG", "6100", 2026, 4, 6, ""),            // a new month, currency kept empty
  });
  // Unlike amount, a differing currency or source alone makes a row an update too: 6300, 4000 and
  // 5000 are the three updates, ENG 6100 in March is unchanged, SALES 6100 and the April row are
  // the two inserts.
  EXPECT_EQ(counts(r), "6 rows: 2 inserted, 3 updated, 1 unchanged, 0 deleted, 0 rejected");
  EXPECT_EQ(storedActuals(),
            (Strings{"ENG/4000/2026-3=300.0 EUR erp", "ENG/5000/2026-3=400.0 DKK x",
                     "ENG/6100/2026-3=100.0 DKK erp", "ENG/6100/2026-4=6.0  erp",
                     "ENG/6300/2026-3=250.0 DKK erp", "SALES/6100/2026-3=5.0 DKK erp"}));
  // A replaced figure keeps its id and the time its key was first seen.
  const std::string id = before.substr(0, before.find(' '));
  // Looks the row up by its old id rather than by its key. A batch that deleted and inserted the
  // row again would give it another id or time and fail here, even with the right amount stored.
  EXPECT_EQ(
      support::queryValue(path_, "SELECT id || ' ' || ingested_at FROM actuals WHERE id = " + id),
      before);
}

TEST_F(BatchTest, BudgetsMergeUpdateAmountCurrencyAndNotesOnlyAndApplyTheDefaults) {
  importBudgets({budget("ENG", "6100", 2026, 1, 100), budget("ENG", "6300", 2026, 1, 200),
                 budget("ENG", "4000", 2026, 1, 300, "forecast_1")});
  // A time far in the past marks the stored lines. Without it, a batch that finishes within the
  // same clock tick as the first import could leave equal times and hide whether a line was
  // touched.
  ASSERT_NO_FATAL_FAILURE(run("UPDATE budgets SET updated_at = '2000-01-01T00:00:00Z'"));
  std::vector<BudgetRow> rows = {
      budget("ENG", "6100", 2026, 1, 100, ""),  // "original", and the same values
      budget("ENG", "6300", 2026, 1, 250, "original", "", "raised"),  // DKK; amount and notes
      budget("ENG", "4000", 2026, 1, 300, "forecast_1", "EUR"),       // the currency
      budget("ENG", "4000", 2026, 1, 7, ""),                          // "original": a new line
  };
  // This line does get an update, through its currency, so the batch has the chance to overwrite
  // the creator. The expected text still ends in "by planner".
  rows[2].createdBy = "someone else";  // an update never changes created_by
  auto r = importBudgets(rows);
  // The empty version in the first row must resolve to "original" before lines are matched, or it
  // would count as an insert. The same holds for the empty currency in the second row, which is
  // stored as DKK.
  EXPECT_EQ(counts(r), "4 rows: 1 inserted, 2 updated, 1 unchanged, 0 deleted, 0 rejected");
  EXPECT_EQ(storedBudgets(), (Strings{"ENG/4000/2026-1/forecast_1=300.0 EUR  by planner",
                                      "ENG/4000/2026-1/original=7.0 DKK  by planner",
                                      "ENG/6100/2026-1/original=100.0 DKK  by planner",
                                      "ENG/6300/2026-1/original=250.0 DKK raised by planner"}));
  // An unchanged line keeps its updated_at; an updated one takes the time of the batch.
  EXPECT_EQ(support::queryDatabase(path_,
                                   "SELECT amount, updated_at = '2000-01-01T00:00:00Z' FROM "
                                   "budgets ORDER BY amount"),
            (Strings{"7.0|0", "100.0|1", "250.0|0", "300.0|0"}));
}

// The scope of a replace differs by kind: department, year and month for actuals; department, year
// and version for budgets. Within a scope the batch names, stored keys missing from the batch are
// deleted. Nothing outside the named scopes may be touched.
TEST_F(BatchTest, ReplaceDeletesOnlyWhatTheBatchLacksInTheScopesItNames) {
  const std::vector<ActualRow> storedA = {
      actual("ENG", "6100", 2026, 3, 1),   actual("ENG", "6300", 2026, 3, 2),
      actual("ENG", "4000", 2026, 3, 3),   actual("ENG", "6100", 2026, 4, 4),
      actual("SALES", "6100", 2026, 3, 5), actual("ENG", "6100", 2025, 3, 6)};
  // The ENG row names ENG 2026-03, which holds three accounts, so 6300 and 4000 go and 6100 is
  // updated. The SALES row names a month with nothing stored, so it adds an insert and no deletes.
  const std::vector<ActualRow> batchA = {actual("ENG", "6100", 2026, 3, 10),
                                         actual("SALES", "4000", 2026, 5, 11)};
  const std::vector<BudgetRow> storedB = {
      budget("ENG", "6100", 2026, 1, 1), budget("ENG", "6300", 2026, 2, 2),
      budget("ENG", "6100", 2026, 1, 3, "forecast_1"), budget("ENG", "6100", 2027, 1, 4),
      budget("SALES", "6100", 2026, 1, 5)};
  // The empty version has to become "original" before the scope is formed. The scope then spans
  // the whole year, which is why the February line of 6300 is deleted by a batch that holds only
  // January.
  const std::vector<BudgetRow> batchB = {budget("ENG", "6100", 2026, 1, 10, "")};
  // Each case runs the same data with one option changed, so the difference between the two
  // results is the work of replace alone.
  struct Case {
    const char* name;
    bool replace;
    std::string wantActuals, wantBudgets;
  };
  const Case cases[] = {
      // Actuals: ENG 2026-03 and SALES 2026-05 are named; ENG's other months, its other year
      // and SALES 2026-03 are not. Budgets: ENG 2026 "original" (both months) is named.
      {"replace", true, "2 rows: 1 inserted, 1 updated, 0 unchanged, 2 deleted, 0 rejected",
       "1 rows: 0 inserted, 1 updated, 0 unchanged, 1 deleted, 0 rejected"},
      {"merge", false, "2 rows: 1 inserted, 1 updated, 0 unchanged, 0 deleted, 0 rejected",
       "1 rows: 0 inserted, 1 updated, 0 unchanged, 0 deleted, 0 rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables start empty in each case, otherwise the second case would begin with what the
    // first left and its counts would shift.
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM actuals"));
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM budgets"));
    importActuals(storedA);
    importBudgets(storedB);
    EXPECT_EQ(counts(importActuals(batchA, {.replace = c.replace})), c.wantActuals);
    EXPECT_EQ(counts(importBudgets(batchB, {.replace = c.replace})), c.wantBudgets);
    // The rows a replace leaves behind, which a merge leaves as well. The lines that only a merge
    // keeps are added below.
    Strings wantA = {"ENG/6100/2025-3=6.0 DKK erp", "ENG/6100/2026-3=10.0 DKK erp",
                     "ENG/6100/2026-4=4.0 DKK erp", "SALES/4000/2026-5=11.0 DKK erp",
                     "SALES/6100/2026-3=5.0 DKK erp"};
    Strings wantB = {"ENG/6100/2026-1/forecast_1=3.0 DKK  by planner",
                     "ENG/6100/2026-1/original=10.0 DKK  by planner",
                     "ENG/6100/2027-1/original=4.0 DKK  by planner",
                     "SALES/6100/2026-1/original=5.0 DKK  by planner"};
    // Without replace, the two actuals and the one budget line that would have been deleted are
    // still stored. They are appended and the lists sorted again, because the stored lists come
    // back in text order.
    if (!c.replace) {
      wantA.insert(wantA.begin(), {"ENG/4000/2026-3=3.0 DKK erp"});
      wantA.push_back("ENG/6300/2026-3=2.0 DKK erp");
      std::sort(wantA.begin(), wantA.end());
      wantB.push_back("ENG/6300/2026-2/original=2.0 DKK  by planner");
      std::sort(wantB.begin(), wantB.end());
    }
    EXPECT_EQ(storedActuals(), wantA);
    EXPECT_EQ(storedBudgets(), wantB);
  }
}

TEST_F(BatchTest, ADryRunCountsWhatTheBatchWouldDoAndStoresNothing) {
  importActuals({actual("ENG", "6100", 2026, 3, 1), actual("ENG", "6300", 2026, 3, 2),
                 actual("ENG", "4000", 2026, 3, 3)});
  importBudgets({budget("ENG", "6100", 2026, 1, 1), budget("ENG", "6300", 2026, 2, 2)});
  // Full texts rather than row counts, so a dry run that altered an amount without adding or
  // removing a row would also be caught.
  const Strings actualsBefore = storedActuals(), budgetsBefore = storedBudgets();
  const std::vector<ActualRow> a = {actual("ENG", "6100", 2026, 3, 1),
                                    actual("ENG", "6300", 2026, 3, 9),
                                    actual("ENG", "5000", 2026, 3, 4)};
  const std::vector<BudgetRow> b = {budget("ENG", "6100", 2026, 1, 5),
                                    budget("ENG", "5000", 2026, 1, 6)};
  // Replace is on as well, so the deletes have to be counted without being kept. For the actuals:
  // 5000 is new, 6300 goes from 2 to 9, 6100 is the same and 4000 is absent from the batch, one of
  // each kind.
  const auto dryA = importActuals(a, {.replace = true, .dryRun = true});
  const auto dryB = importBudgets(b, {.replace = true, .dryRun = true});
  EXPECT_EQ(counts(dryA), "3 rows: 1 inserted, 1 updated, 1 unchanged, 1 deleted, 0 rejected");
  EXPECT_EQ(counts(dryB), "2 rows: 1 inserted, 1 updated, 0 unchanged, 1 deleted, 0 rejected");
  EXPECT_EQ(storedActuals(), actualsBefore);
  EXPECT_EQ(storedBudgets(), budgetsBefore);
  // The real run starts from the same stored rows and must reach the same counts. Had the dry run
  // left anything behind, rows it counted as inserted or updated would now be unchanged.
  EXPECT_EQ(counts(importActuals(a, {.replace = true})), counts(dryA));
  EXPECT_EQ(counts(importBudgets(b, {.replace = true})), counts(dryB));
  // Guards the comparisons above: it shows that this batch does change the table when it is
  // allowed to.
  EXPECT_NE(storedActuals(), actualsBefore);
}

TEST_F(BatchTest, ABadRowAnywhereInALargeBatchRejectsAllOfItAndIsNamed) {
  // Stored beforehand in 1999, a year manyActuals does not produce. It must survive both rejected
  // batches of actuals, so a table count of exactly 1 rules out partial inserts and lost rows
  // alike.
  importActuals({actual("ENG", "6100", 1999, 1, 42)});
  std::vector<ActualRow> rows = manyActuals(10'000);
  // Row numbers in errors start at 1, so index 4'999 is row 5000. The bad rows lie far apart to
  // check that numbering holds over the whole batch, not only near its start.
  rows[4'999].deptCode = "NOPE";                   // row 5000
  rows[6'999].glCode = "9999";                     // row 7000
  rows[7'999] = rows[9];                           // row 8000 repeats row 10's key
  rows[8'999].deptCode = rows[8'999].glCode = "";  // row 9000: the department is named first
  auto r = importActuals(rows);
  EXPECT_EQ(r.rejected, 4);
  // One error per bad row, in row order. The duplicate is reported on the later row and names the
  // earlier one, and row 9000 lists only its department although its account is empty too.
  EXPECT_EQ(errorsOf(r),
            (Strings{"5000: department \"NOPE\" not found", "7000: GL account \"9999\" not found",
                     "8000: the same department, GL account, year and month as row 10",
                     "9000: department \"\" not found"}));
  EXPECT_EQ(counts(r), "10000 rows: 0 inserted, 0 updated, 0 unchanged, 0 deleted, 4 rejected");
  EXPECT_EQ(storedActuals(), (Strings{"ENG/6100/1999-1=42.0 DKK erp"}));

  // Values the schema refuses, when the caller has not caught them, reject their rows too.
  rows = manyActuals(10'000);
  // Months just outside 1 to 12 on both sides. Department, account and key are all good here, so
  // only the table's own CHECK can refuse these rows, and its failure still has to be traced to
  // the right row.
  rows[2'999].fiscalPeriod = 13;
  rows[5'999].fiscalPeriod = 0;
  r = importActuals(rows);
  EXPECT_EQ(r.rejected, 2);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].row, 3000);
  EXPECT_EQ(r.errors[1].row, 6000);
  // Only the start of the message is compared, because the rest is SQLite's own account of the
  // constraint.
  EXPECT_TRUE(r.errors[0].error.starts_with("constraint failed: CHECK constraint failed"))
      << r.errors[0].error;
  EXPECT_EQ(count("actuals"), "1");

  // Row 2 has an empty version and so the same key as row 1. Row 3 has a version the schema
  // refuses, but while the duplicate is there it is the only error listed.
  std::vector<BudgetRow> lines = {budget("ENG", "6100", 2026, 1, 1),
                                  budget("ENG", "6100", 2026, 1, 2, ""),
                                  budget("ENG", "6100", 2026, 1, 3, "forecast_9")};
  auto rb = importBudgets(lines);
  ASSERT_EQ(rb.errors.size(), 1u);
  EXPECT_EQ(errorsOf(rb).front(),
            "2: the same department, GL account, year, month and version as row 1");
  // With the duplicate gone the bad version comes to light. That line has moved up to second
  // place, so the error now names row 2.
  lines.erase(lines.begin() + 1);
  rb = importBudgets(lines);
  ASSERT_EQ(rb.errors.size(), 1u);
  EXPECT_EQ(rb.errors[0].row, 2);
  EXPECT_TRUE(rb.errors[0].error.starts_with("constraint failed: CHECK constraint failed"));
  EXPECT_EQ(count("budgets"), "0");
}

TEST_F(BatchTest, TheCallersRowErrorsMergeWithTheStoresInRowOrderCappedWithTheTotal) {
  std::vector<ActualRow> rows = manyActuals(400);
  std::vector<RowError> pre;
  // Even rows from 300 down to 2, so the list arrives in descending order and the result has to be
  // sorted.
  for (std::int64_t row = 300; row >= 2; row -= 2) {  // 150 rows, handed over in any order
    pre.push_back(RowError{row, "bad month"});
  }
  pre.push_back(RowError{4, "missing amount"});  // a second error of one row
  rows[0].deptCode = "NOPE";                     // row 1
  rows[3].deptCode = "NOPE";                     // row 4, rejected by the caller already
  rows[300].glCode = "NOPE";                     // row 301
  auto r = importActuals(rows, {}, pre);
  // Counts rows, not errors, and is not cut by the cap: the caller's 150 even rows plus rows 1 and
  // 301. The second error of row 4 adds nothing.
  EXPECT_EQ(r.rejected, 152);
  // There are more errors than fit, so the list must be exactly full. The check is fatal because
  // the lines below index up to 99.
  ASSERT_EQ(r.errors.size(), kMaxRowErrors);
  const Strings got = errorsOf(r);
  EXPECT_EQ(got[0], "1: department \"NOPE\" not found");
  EXPECT_EQ(got[1], "2: bad month");
  EXPECT_EQ(got[2], "4: bad month");
  // The two errors of row 4 keep the order in which the caller gave them. The store's complaint
  // about the same row's department is not added.
  EXPECT_EQ(got[3], "4: missing amount");
  // From index 3 on, the entry at index k belongs to row 2(k-1), so 99 gives row 196. A third
  // error for row 4 would push the list along and show row 194 here.
  EXPECT_EQ(got[99], "196: bad month");
  EXPECT_EQ(count("actuals"), "0");

  // Rows that carry their own numbers: the caller dropped the rows it had rejected.
  std::vector<ActualRow> kept = {actual("ENG", "6100", 2026, 1, 1),
                                 actual("NOPE", "6100", 2026, 1, 2)};
  // Numbers set by hand take the place of the position in the vector: the second element is
  // reported as row 3. This keeps errors in step with the caller's source after row 2 was left
  // out.
  kept[0].row = 1;
  kept[1].row = 3;
  r = importActuals(kept, {}, {RowError{2, "bad amount"}});
  EXPECT_EQ(errorsOf(r), (Strings{"2: bad amount", "3: department \"NOPE\" not found"}));
  EXPECT_EQ(r.rejected, 2);
}

TEST_F(BatchTest, ReadsDuringABatchSeeAllOrNothingAndOtherWritesSucceed) {
  const std::vector<ActualRow> rows = manyActuals(100'000);
  std::atomic<bool> done{false};
  // Counted in atomics and checked on the main thread after both tasks have ended, so the tasks
  // themselves make no test assertions.
  std::atomic<int> partial{0}, failures{0}, reads{0};
  auto reader = std::async(std::launch::async, [&] {
    while (!done.load()) {
      // A value no count can give. If the query fails, n stays at -1 and the pass is counted under
      // partial as well as failures.
      std::int64_t n = -1;
      // The year limit leaves out the single writes running beside the batch, which start at 3000.
      // What remains must be 0 before the commit or 100,000 after it.
      auto r = db_->queryRow(ctx_, "SELECT count(*) FROM actuals WHERE fiscal_year < 3000", {},
                             [&](const Row& row) { return row.scan(0, n); });
      if (!r) ++failures;
      if (n != 0 && n != 100'000) ++partial;
      ++reads;
    }
  });
  auto writer = std::async(std::launch::async, [&] {
    int written = 0;
    // Each pass takes a new year, so every write is a new key and adds one row. The second
    // condition makes for at least 20 writes even when the batch finishes first.
    for (std::int64_t year = 3000; !done.load() || written < 20; ++year) {
      model::IngestActualsRequest req{year, 1, "ENG", "6100", 1, "DKK", "single"};
      if (auto a = actuals_->Ingest(ctx_, req); !a) ++failures;
      ++written;
    }
    return written;
  });
  auto r = importActuals(rows);
  // Must come before the two get calls: both loops wait for this flag, so waiting for them first
  // would never end.
  done.store(true);
  reader.get();
  const int written = writer.get();
  EXPECT_EQ(counts(r),
            "100000 rows: 100000 inserted, 0 updated, 0 unchanged, 0 deleted, 0 rejected");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "a read saw part of the batch";
  EXPECT_GT(reads.load(), 0);
  // The exact sum shows that no single write was lost or overwritten by the batch. It relies on
  // the check above that no write failed, since written also counts failed attempts.
  EXPECT_EQ(count("actuals"), std::to_string(100'000 + written));
}

// The totals the triggers keep, made again by the triggers themselves: every line goes and
// comes back on a connection with the triggers on.
Strings totalsByTriggers(const std::string& path, const std::string& table,
                         const std::string& totals) {
  // A separate connection to the same file. Everything it changes is rolled back at the end, so
  // the caller's data and totals stay as they were and the next step can build on them.
  support::DatabaseFile file(path);
  // The lines are copied aside first because the DELETE empties the table. Both the DELETE and the
  // INSERT fire the triggers row by row, which takes the totals down and builds them up again. An
  // empty string from exec means success.
  EXPECT_EQ(file.exec("BEGIN; CREATE TEMP TABLE keep AS SELECT * FROM " + table + "; DELETE FROM " +
                      table + "; INSERT INTO " + table + " SELECT * FROM keep;"),
            "");
  // Read inside the open transaction, before the rollback takes the rebuilt totals away. The order
  // matches the queries that the results are compared with.
  Strings out = file.rows("SELECT * FROM " + totals + " ORDER BY 1, 2, 3, 4, 5");
  EXPECT_EQ(file.exec("ROLLBACK"), "");
  return out;
}

TEST_F(BatchTest, ABatchKeepsTheTotalsAsTheTriggersWould) {
  // Amounts with fractions, negative ones and large ones, over accounts of every type.
  auto a = [](std::string dept, std::string gl, std::int64_t period, double amount) {
    return actual(std::move(dept), std::move(gl), 2026, period, amount);
  };
  auto b = [](std::string dept, std::string gl, std::int64_t period, double amount,
              std::string version = "original") {
    return budget(std::move(dept), std::move(gl), 2026, period, amount, std::move(version));
  };
  // Steps run in sequence on the same tables without clearing them, so later ones meet the totals
  // left by earlier ones. Moving a step changes what the following ones start from.
  struct Step {
    const char* name;
    std::vector<ActualRow> actuals;
    std::vector<BudgetRow> budgets;
    BatchOptions options;
  };
  // For the fractions that carry, the fractional parts alone pass a whole unit: 0.9999999 + 0.75 -
  // 0.3 + 0.5 is 1.9499999, and with -2.25 the total is 1e15 - 0.3000001. For sums past 64 bits,
  // the five amounts add up to 10.55e18, above the signed limit of about 9.22e18, though each is
  // below 2^61, about 2.31e18. At the edges, 2^61 - 256 is the closest double below the bound.
  const Step steps[] = {
      {"inserts",
       {a("ENG", "4000", 1, 0.1), a("ENG", "4100", 1, 0.2), a("ENG", "6100", 1, -1e-3),
        a("ENG", "5000", 2, 1e12 + 0.75), a("SALES", "6300", 1, 33.3)},
       {b("ENG", "4000", 1, 0.1), b("ENG", "4100", 1, 0.2), b("ENG", "6100", 2, -7.5),
        b("ENG", "6100", 2, 8, "forecast_1"), b("SALES", "6300", 3, 1e-9)},
       {}},
      {"updates, unchanged rows and new ones",
       {a("ENG", "4000", 1, 0.7), a("ENG", "4100", 1, 0.2), a("ENG", "6310", 1, 5)},
       {b("ENG", "4000", 1, 0.3), b("ENG", "4100", 1, 0.2), b("MKTG", "6400", 4, 12)},
       {}},
      // The five opex accounts make one total: fractions whose sum carries into the units,
      // of either sign.
      {"fractions that carry",
       {a("MKTG", "6300", 5, 0.9999999), a("MKTG", "6310", 5, 0.75), a("MKTG", "6400", 5, -0.3),
        a("MKTG", "6500", 5, 1e15 + 0.5), a("MKTG", "6600", 5, -2.25)},
       {b("MKTG", "6300", 5, 0.9999999), b("MKTG", "6310", 5, 0.75), b("MKTG", "6400", 5, -0.3),
        b("MKTG", "6500", 5, 1e15 + 0.5), b("MKTG", "6600", 5, -2.25)},
       {}},
      // The parts' edges: just below the oversized bound (2^61) and at it, zero of either
      // sign, the smallest magnitudes, halves, and units whose sum comes close to 64 bits.
      {"the parts' edges",
       {a("FINANCE", "4000", 7, 0x1p61 - 256), a("FINANCE", "4100", 7, -0x1p61),
        a("FINANCE", "5000", 7, -0.0), a("FINANCE", "5100", 7, 1e-300),
        a("FINANCE", "6100", 7, -1e-300), a("FINANCE", "6110", 7, -0.5),
        a("FINANCE", "6120", 7, 0.5), a("FINANCE", "6300", 7, -123456789.123456789),
        a("FINANCE", "6310", 7, 2.25e18), a("FINANCE", "6400", 7, 2.25e18),
        a("FINANCE", "6500", 7, 2.25e18), a("FINANCE", "6600", 7, 2.25e18 + 1024)},
       {b("FINANCE", "4000", 7, -0x1p61 + 256, "forecast_2"),
        b("FINANCE", "4100", 7, 0x1p61, "forecast_2"), b("FINANCE", "5000", 7, 0.0, "forecast_2"),
        b("FINANCE", "5100", 7, -1e-300, "forecast_2"), b("FINANCE", "6110", 7, 0.5, "forecast_2"),
        b("FINANCE", "6120", 7, -0.5, "forecast_2"),
        b("FINANCE", "6300", 7, -2.25e18, "forecast_2"),
        b("FINANCE", "6310", 7, -2.25e18, "forecast_2"),
        b("FINANCE", "6400", 7, -2.25e18, "forecast_2"),
        b("FINANCE", "6500", 7, -2.25e18, "forecast_2"),
        b("FINANCE", "6600", 7, 1e18 + 0.125, "forecast_2")},
       {}},
      // Each amount below the oversized bound (2^61), their sum past 64 bits; and an
      // oversized one of another type.
      {"sums past 64 bits",
       {a("MKTG", "6300", 6, 2e18), a("MKTG", "6310", 6, 2.2e18), a("MKTG", "6400", 6, 2.1e18),
        a("MKTG", "6500", 6, 2e18), a("MKTG", "6600", 6, 2.25e18), a("MKTG", "4000", 6, 3e18)},
       {b("MKTG", "6300", 6, -2e18), b("MKTG", "6310", 6, -2.2e18), b("MKTG", "6400", 6, -2.1e18),
        b("MKTG", "6500", 6, -2e18), b("MKTG", "6600", 6, -2.25e18), b("MKTG", "4000", 6, 1e19)},
       {}},
      {"a dry run", {a("ENG", "4000", 1, 99)}, {b("ENG", "4000", 1, 99)}, {.dryRun = true}},
      {"a rejected batch",
       {a("ENG", "4000", 1, 98), a("NOPE", "4000", 1, 1)},
       {b("ENG", "4000", 1, 98), b("NOPE", "4000", 1, 1)},
       {}},
      // Empties ENG's month 2 of the actuals and of the original budget.
      {"a replace",
       {a("ENG", "4000", 1, 1), a("ENG", "6100", 3, 2)},
       {b("ENG", "4000", 1, 1)},
       {.replace = true}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    importActuals(step.actuals, step.options);
    importBudgets(step.budgets, step.options);
    // Read before totalsByTriggers runs, from what the batch committed. The text must match
    // exactly, so totals that differ in a printed digit fail.
    const Strings actualTotals =
        support::queryDatabase(path_, "SELECT * FROM actual_totals ORDER BY 1, 2, 3, 4, 5");
    const Strings budgetTotals =
        support::queryDatabase(path_, "SELECT * FROM budget_totals ORDER BY 1, 2, 3, 4, 5");
    // Two empty lists would compare as equal, so this makes sure there are totals to compare.
    EXPECT_FALSE(actualTotals.empty());
    EXPECT_EQ(actualTotals, totalsByTriggers(path_, "actuals", "actual_totals"));
    EXPECT_EQ(budgetTotals, totalsByTriggers(path_, "budgets", "budget_totals"));
  }
  // The triggers are back on for every other write.
  model::IngestActualsRequest req{2026, 9, "ENG", "4000", 5, "DKK", "single"};
  ASSERT_TRUE(actuals_->Ingest(ctx_, req).has_value());
  EXPECT_EQ(support::queryDatabase(path_, "SELECT * FROM actual_totals ORDER BY 1, 2, 3, 4, 5"),
            totalsByTriggers(path_, "actuals", "actual_totals"));
  // No step uses month 9, so its total can only come from the single write above. One row here
  // shows that the trigger fired for it.
  EXPECT_EQ(
      support::queryValue(path_, "SELECT count(*) FROM actual_totals WHERE fiscal_period = 9"),
      "1");
}

// suspendTriggers is given the triggers it may switch off. When the list covers those on the
// tables it answers true; with an empty list the same triggers are unexpected and it must answer
// false, leaving the batch to work with them on.
TEST_F(BatchTest, TheTotalsTriggersAreTheOnlyOnesABatchMaySwitchOff) {
  for (const auto& pair :
       {std::pair{"actuals", actualTotalsRefill()}, std::pair{"budgets", budgetTotalsRefill()}}) {
    // Named, not a structured binding: clang 14 cannot capture a binding in the lambda below.
    const auto& lines = pair.first;
    const auto& refill = pair.second;
    SCOPED_TRACE(lines);
    // Both the table of lines and the table of totals are checked, as a trigger on either one
    // could depend on the writes.
    const std::string_view tables[] = {lines, refill.table};
    for (bool named : {true, false}) {
      auto r = db_->transact(ctx_, [&](Transaction& txn) -> Result<TxnEnd> {
        auto off = txn.suspendTriggers(
            tables, named ? refill.triggers : std::span<const std::string_view>{});
        EXPECT_TRUE(off.has_value());
        // If the call failed there is no answer to read, so the opposite of the expected value is
        // used and the comparison fails instead of reading a missing value.
        EXPECT_EQ(off.has_value() ? *off : !named, named);
        // Ends the transaction without keeping anything, so the next round starts with the
        // triggers in place.
        return TxnEnd::kRollback;
      });
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST_F(BatchTest, AnotherTriggerOnTheLinesSeesEveryRowOfABatch) {
  ASSERT_NO_FATAL_FAILURE(run("CREATE TABLE seen (what TEXT NOT NULL)"));
  // Two places a foreign trigger can live, each watching a different kind of change. The expected
  // number is that of the rows inserted, or deleted, by the second batch.
  struct Case {
    const char* name;
    const char* trigger;  // run on the writer connection, where a TEMP trigger lives
    const char* drop;
    const char* seen;
  };
  const Case cases[] = {
      {"a TEMP trigger of the writer connection",
       "CREATE TEMP TRIGGER watch AFTER INSERT ON main.actuals BEGIN INSERT INTO seen VALUES "
       "('insert'); END",
       "DROP TRIGGER temp.watch", "300"},
      {"a trigger of the file",
       "CREATE TRIGGER watch AFTER DELETE ON actuals BEGIN INSERT INTO seen VALUES ('delete'); "
       "END",
       "DROP TRIGGER watch", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs while no watching trigger exists, as each case drops its own at the end, so these
    // deletes are not recorded in the table of seen rows.
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM actuals"));
    importActuals(manyActuals(300));
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM seen"));
    ASSERT_NO_FATAL_FAILURE(run(c.trigger));
    // The 300 stored again, but account 4000 of month 2 left out, and 300 new ones.
    std::vector<ActualRow> rows = manyActuals(600);
    // Indexes 60 to 64 are account 4000 of month 2 for the five departments. The other accounts
    // keep each department's month 2 in the batch, so the replace has the scope in hand and
    // deletes these five stored rows.
    rows.erase(rows.begin() + 60, rows.begin() + 65);
    auto r = importActuals(rows, {.replace = true});
    EXPECT_EQ(counts(r), "595 rows: 300 inserted, 0 updated, 295 unchanged, 5 deleted, 0 rejected");
    // A batch that skipped the trigger for some rows, or handled many rows as one event, would
    // give fewer than 300 inserts or 5 deletes here.
    EXPECT_EQ(count("seen"), c.seen);
    EXPECT_EQ(support::queryDatabase(path_, "SELECT * FROM actual_totals ORDER BY 1, 2, 3, 4, 5"),
              totalsByTriggers(path_, "actuals", "actual_totals"));
    ASSERT_NO_FATAL_FAILURE(run(c.drop));
  }
}

TEST_F(BatchTest, ACancelledBatchStoresNothing) {
  std::stop_source stop;
  // Requested before the batch starts, so the outcome does not depend on timing.
  stop.request_stop();
  const Context stopped(stop.get_token());
  // Called directly because a cancelled batch ends in an error, which importActuals would report
  // as a failed test.
  auto r = actuals_->ImportBatch(stopped, manyActuals(10), {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCanceled);
  EXPECT_EQ(count("actuals"), "0");
}

// The locks a batch checks itself refuse what the row triggers refuse: a month locked for
// every version closes its actuals and all its budget lines, a month locked for one version
// only that version's lines; a replace that would delete in a locked month fails whole.
TEST_F(BatchTest, LockedMonthsRefuseTheRowsTheTriggersWould) {
  // A NULL version locks March for every version, while the April lock holds for forecast_1 alone.
  // The cases below are built on this pair.
  ASSERT_NO_FATAL_FAILURE(
      run("INSERT INTO period_locks (fiscal_year, fiscal_period, version) "
          "VALUES (2026, 3, NULL), (2026, 4, 'forecast_1')"));
  const std::string refused3 = "fiscal month 2026-03 is locked",
                    refused4 = "fiscal month 2026-04 is locked";
  struct Case {
    const char* name;
    std::vector<BudgetRow> rows;
    Strings want;
  };
  const Case cases[] = {
      {"every version of a month locked for all",
       {budget("ENG", "6300", 2026, 3, 1), budget("ENG", "6100", 2026, 3, 1, "forecast_2")},
       {"1: " + refused3, "2: " + refused3}},
      {"only the locked version",
       {budget("ENG", "6300", 2026, 4, 1), budget("ENG", "6100", 2026, 4, 1, "forecast_1"),
        budget("ENG", "6110", 2026, 5, 1, "forecast_1")},
       {"2: " + refused4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second case row 1 is April's original version and row 3 is May, and neither is
    // refused. Still nothing is stored, since one refused row rejects the batch.
    const BatchResult r = importBudgets(c.rows);
    EXPECT_EQ(errorsOf(r), c.want);
    EXPECT_EQ(count("budgets"), "0");
  }
  const BatchResult actuals =
      importActuals({actual("ENG", "6300", 2026, 4, 1), actual("ENG", "6100", 2026, 3, 1)});
  // The April row passes, as a lock on one budget version does not close the actuals. The March
  // row is refused by the lock on every version.
  EXPECT_EQ(errorsOf(actuals), Strings{"2: " + refused3});

  // Lines stored in April's locked version; a replace of the year's original lines deletes
  // none of them, one of the locked version's would.
  ASSERT_NO_FATAL_FAILURE(run("DELETE FROM period_locks"));
  EXPECT_EQ(counts(importBudgets({budget("ENG", "6300", 2026, 4, 1, "forecast_1"),
                                  budget("ENG", "6100", 2026, 4, 1, "forecast_1")})),
            "2 rows: 2 inserted, 0 updated, 0 unchanged, 0 deleted, 0 rejected");
  ASSERT_NO_FATAL_FAILURE(
      run("INSERT INTO period_locks (fiscal_year, fiscal_period, version) VALUES (2026, 4, "
          "'forecast_1')"));
  EXPECT_EQ(counts(importBudgets({budget("ENG", "6300", 2026, 5, 2)}, {.replace = true})),
            "1 rows: 1 inserted, 0 updated, 0 unchanged, 0 deleted, 0 rejected");
  // The row itself is for May, which is open, so no row can be blamed. The scope is all of ENG's
  // 2026 forecast_1, and the two April lines missing from the batch would have to be deleted, so
  // the whole import ends in an error.
  auto refused = budgets_->ImportBatch(
      ctx_, std::vector<BudgetRow>{budget("ENG", "6300", 2026, 5, 3, "forecast_1")},
      {.replace = true}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(lockRefusal(refused.error()), refused4);
  // The two April lines and the original line for May. The refused replace left neither its
  // deletes nor its insert behind.
  EXPECT_EQ(count("budgets"), "3");
}

// Every entry a batch records names the row it changed and holds that row's values: the ids of
// the rows it inserts follow the table's own numbering (above ids deleted before), across the
// statements of a large batch, among rows it updates.
TEST_F(BatchTest, TheTrailOfABatchHoldsTheRowsItChanged) {
  auto rows = manyActuals(40);
  ASSERT_EQ(importActuals(rows).inserted, 40);
  // Removes the ten newest rows, which leaves a gap below the next id the table hands out. Ids
  // guessed from the highest one still stored would then be wrong.
  ASSERT_NO_FATAL_FAILURE(run("DELETE FROM actuals WHERE id > (SELECT max(id) - 10 FROM actuals)"));
  rows = manyActuals(700);
  // Every third amount is raised by a half. Of the 30 rows still stored, indexes 0, 3 and so on to
  // 27 differ, giving 10 updates and 20 unchanged rows; the other 670 are inserts.
  for (std::size_t i = 0; i < rows.size(); i += 3) rows[i].amount += 0.5;
  const BatchResult r = importActuals(rows);
  ASSERT_EQ(counts(r), "700 rows: 670 inserted, 10 updated, 20 unchanged, 0 deleted, 0 rejected");
  // Read after the second import, so the filter picks out that batch. The 680 entries expected
  // below leave no room for the first import's 40.
  const std::int64_t changeSet = ctx_.changeTag().changeSet;
  int entries = 0;
  AuditFilter filter;
  filter.changeSet = changeSet;
  auto read = AuditRepo(*db_).Each(ctx_, filter, [&](const model::AuditEntry& e) -> Result<void> {
    const std::string& action = e.Action;
    const std::int64_t id = e.RowID;
    ++entries;
    const model::RowImage* image = &e.After;
    EXPECT_TRUE(image->present);
    // The expectation above does not stop the callback, so this return keeps the column reads
    // below from running on an image that holds none.
    if (!image->present) return {};
    EXPECT_EQ(image->columns.at(0).second, model::RowImage::Value{id});
    std::string stored;
    // Fetches the row as it is now under the id the entry names. If the batch had recorded an id
    // other than the one the table gave, another row or none would come back.
    auto got = db_->queryRow(
        ctx_,
        "SELECT fiscal_year || '-' || fiscal_period || '/' || department_id || '/' || "
        "gl_account_id || '=' || CAST(amount * 10 AS INTEGER) FROM actuals WHERE id = ?",
        {id}, [&](const Row& r) { return r.scan(0, stored); });
    EXPECT_TRUE(got.has_value()) << action << " " << id;
    // Writes an image column the way the query does. Integers go out as they are; a real is
    // multiplied by ten and cut to an integer on both sides, so 3.5 becomes 35 and no difference
    // in printing reals can get in.
    auto part = [&](std::size_t i) {
      const auto& v = image->columns.at(i).second;
      return std::holds_alternative<std::int64_t>(v)
                 ? std::to_string(std::get<std::int64_t>(v))
                 : std::to_string(static_cast<std::int64_t>(std::get<double>(v) * 10));
    };
    EXPECT_EQ(stored, part(1) + "-" + part(2) + "/" + part(3) + "/" + part(4) + "=" + part(5));
    return {};
  });
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // 670 inserts and 10 updates. The 20 unchanged rows leave no entry.
  EXPECT_EQ(entries, 680);
}

// A batch takes its table's row triggers (the audit trail's, the period locks') off for its
// own transaction only: however it ends, the next single write is recorded and checked again.
TEST_F(BatchTest, TheRowTriggersAreBackAfterEveryKindOfBatch) {
  ASSERT_NO_FATAL_FAILURE(
      run("INSERT INTO period_locks (fiscal_year, fiscal_period) VALUES (2026, 9)"));
  struct Case {
    const char* name;
    std::vector<ActualRow> rows;
    BatchOptions options;
  };
  const Case cases[] = {
      {"stored", {actual("ENG", "6300", 2026, 5, 1)}, {}},
      {"rejected", {actual("ENG", "6300", 2026, 5, 2), actual("NOPE", "6300", 2026, 5, 2)}, {}},
      {"refused by a lock", {actual("ENG", "6300", 2026, 9, 3)}, {}},
      {"dry run", {actual("ENG", "6300", 2026, 5, 4)}, {.dryRun = true}},
      {"replace", {actual("ENG", "6100", 2026, 5, 5)}, {.replace = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)importActuals(c.rows, c.options);
    // Counted after the batch, so entries the batch itself recorded do not mix with the one
    // expected from the single write.
    const std::string before = count("audit");
    const Context single;
    // The same key is written in each case: the first time it is inserted, later its amount goes
    // up by one. Either way a row changes, so one new audit entry is due.
    ASSERT_TRUE(db_->exec(single,
                          "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                          "gl_account_id, amount) VALUES (2027, 1, 1, 1, 1) ON CONFLICT DO "
                          "UPDATE SET amount = amount + 1",
                          {}));
    EXPECT_EQ(std::stoll(count("audit")), std::stoll(before) + 1);
    // Month 9 of 2026 is locked for the whole test. A refusal with the lock's own text shows that
    // the lock trigger is back, not merely that some constraint failed.
    auto locked = db_->exec(single,
                            "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                            "gl_account_id, amount) VALUES (2026, 9, 1, 1, 1)",
                            {});
    ASSERT_FALSE(locked.has_value());
    EXPECT_NE(locked.error().text.find("fiscal month 2026-09 is locked"), std::string::npos);
  }
}

// A body that takes the triggers off and commits without putting them back stores nothing.
TEST_F(BatchTest, ACommitWithoutTheRowTriggersIsRefused) {
  const std::string entries = count("audit");
  // Errors on the way are handed back instead of asserted, because the lambda has to return a
  // result. The flags checked in between show that both the audit and the lock triggers were
  // really taken off.
  auto r = db_->transact(ctx_, [](Transaction& txn) -> Result<TxnEnd> {
    auto taken = txn.takeRowTriggers("actuals");
    if (!taken) return fail(taken.error());
    EXPECT_TRUE(taken->audit && taken->locks);
    auto put = txn.exec(
        "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
        "VALUES (2026, 1, 1, 1, 1)");
    if (!put) return fail(put.error());
    return TxnEnd::kCommit;
  });
  // The refusal has to come from the commit, since the body itself asked for one. The insert it
  // made is undone with it, and no audit entry is left.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count("actuals"), "0");
  EXPECT_EQ(count("audit"), entries);
  // An ordinary write afterwards succeeds and adds one entry, so the refused transaction also gave
  // the triggers back.
  ASSERT_TRUE(db_->exec(ctx_,
                        "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                        "gl_account_id, amount) VALUES (2026, 1, 1, 1, 1)",
                        {}));
  EXPECT_EQ(std::stoll(count("audit")), std::stoll(entries) + 1);
}

}  // namespace
}  // namespace vantrel::store
