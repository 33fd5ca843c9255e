/*
 * Runs the store's migration against database files in different states and compares what the file
 * holds afterwards with fixed expectations or with a snapshot taken before. The fixture opens a
 * file without migrating it, so a test can first create tables of its own, then call the migration
 * and read the result back through the query helpers into comparable row structs. Repeated runs
 * share one file, which makes the id counters part of the state being checked. The last test goes
 * another way: it closes the store, puts the file one schema version back through a separate
 * connection, and lets reopening do the conversion.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "store/db.hpp"
#include "store/migrate.hpp"
#include "support/database_file.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

// A whole departments row. Equality covers the id and the creation time too, so comparing two
// snapshots also notices a row that was deleted and inserted again with the same values.
struct SeedDepartment {
  std::int64_t id;
  std::string code, name, costCenter;
  std::int64_t active;
  std::string createdAt;
  bool operator==(const SeedDepartment&) const = default;
};

// A whole gl_accounts row but for columns the seed does not set out here; the id takes part in
// equality, so comparing with kSeedAccounts pins ids and order as well as contents.
struct SeedAccount {
  std::int64_t id;
  std::string code, description, type;
  std::int64_t favourHigh, active;
  bool operator==(const SeedAccount&) const = default;
};

// A bare file: each test migrates it itself.
class StoreMigrateTest : public support::StoreTest {
 protected:
  // Does not go through StoreTest::SetUp: the false is what leaves the file without tables, and
  // tests that create a departments table themselves depend on that.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(openStore(false)); }

  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  void migrate() {
    auto r = Migrate(*db_);
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }

  // Adds a department and answers its id, which shows where the table's id counter stands. A
  // failed insert answers -1, which can never equal an expected id.
  std::int64_t insertedDepartment(const char* code) {
    auto r =
        db_->exec(Context{}, "INSERT INTO departments (code, name) VALUES (?, ?)", {code, "new"});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? r->lastInsertId : -1;
  }

  // Collects the first column of each row as text, in the order the SQL gives. A scan error is
  // handed back to the query and reported here, and the rows gathered until then are still
  // returned.
  std::vector<std::string> names(std::string_view sql) {
    std::vector<std::string> out;
    auto r = db_->query(Context{}, sql, {}, [&](const Row& row) -> Result<void> {
      std::string s;
      if (auto e = row.scan(0, s); !e) return e;
      out.push_back(s);
      return {};
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return out;
  }

  // The order by id matters: callers compare by position and expect the row inserted last at the
  // back.
  std::vector<SeedDepartment> departments() {
    std::vector<SeedDepartment> out;
    auto r = db_->query(
        Context{},
        "SELECT id, code, name, cost_center, active, created_at FROM departments "
        "ORDER BY id",
        {}, [&](const Row& row) -> Result<void> {
          SeedDepartment d;
          if (auto e = row.scanAll(d.id, d.code, d.name, d.costCenter, d.active, d.createdAt); !e)
            return e;
          out.push_back(d);
          return {};
        });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return out;
  }

  std::vector<SeedAccount> accounts() {
    std::vector<SeedAccount> out;
    auto r = db_->query(
        Context{},
        "SELECT id, code, description, type, favour_high, active FROM gl_accounts "
        "ORDER BY id",
        {}, [&](const Row& row) -> Result<void> {
          SeedAccount a;
          if (auto e = row.scanAll(a.id, a.code, a.description, a.type, a.favourHigh, a.active); !e)
            return e;
          out.push_back(a);
          return {};
        });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return out;
  }
};

// Carries no ids because the position gives them: entry i must be stored with id i + 1, so
// FINANCE, the fourth, has id 4. Reordering the entries changes what is expected.
const std::vector<std::tuple<std::string, std::string, std::string>> kSeedDepartments = {
    {"ENG", "Engineering", "CC-100"}, {"SALES", "Sales", "CC-200"},
    {"MKTG", "Marketing", "CC-300"},  {"FINANCE", "Finance & Operations", "CC-400"},
    {"PRODUCT", "Product", "CC-500"},
};

const std::vector<SeedAccount> kSeedAccounts = {
    {1, "4000", "Subscription Revenue", "revenue", 1, 1},
    {2, "4100", "Professional Services", "revenue", 1, 1},
    {3, "5000", "Cloud Infrastructure", "cogs", 0, 1},
    {4, "5100", "Third-party Licenses", "cogs", 0, 1},
    {5, "6100", "Salaries & Wages", "headcount", 0, 1},
    {6, "6110", "Employer Payroll Tax", "headcount", 0, 1},
    {7, "6120", "Employee Benefits", "headcount", 0, 1},
    {8, "6300", "Software Subscriptions", "opex", 0, 1},
    {9, "6310", "Travel & Entertainment", "opex", 0, 1},
    {10, "6400", "Marketing & Advertising", "opex", 0, 1},
    {11, "6500", "Consulting & Contractors", "opex", 0, 1},
    {12, "6600", "Office & Facilities", "opex", 0, 1},
};

TEST_F(StoreMigrateTest, FreshFileGetsTheTablesAndTheSeedRowsInOrder) {
  migrate();
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"actual_totals", "actuals", "api_tokens", "audit",
                                      "budget_totals", "budgets", "departments", "gl_accounts",
                                      "period_locks", "sqlite_sequence", "webhook_alerts",
                                      "webhook_deliveries", "webhook_outbox", "webhooks"}));
  const auto deps = departments();
  // Has to stop the test on a mismatch, since the loop uses the index of deps to read
  // kSeedDepartments.
  ASSERT_EQ(deps.size(), kSeedDepartments.size());
  // regex_match needs the whole string to fit, so fractions of a second or an offset instead of Z
  // would fail.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    SCOPED_TRACE(deps[i].code);
    const auto& [code, name, costCenter] = kSeedDepartments[i];
    EXPECT_EQ(deps[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(deps[i].code, code);
    EXPECT_EQ(deps[i].name, name);
    EXPECT_EQ(deps[i].costCenter, costCenter);
    EXPECT_EQ(deps[i].active, 1);
    EXPECT_TRUE(std::regex_match(deps[i].createdAt, stamp)) << deps[i].createdAt;
    // All seed departments must share one creation time, not just times of the same form.
    EXPECT_EQ(deps[i].createdAt, deps[0].createdAt);
  }
  EXPECT_EQ(accounts(), kSeedAccounts);
  // Seed codes are text, the flag an integer.
  EXPECT_EQ(names("SELECT DISTINCT typeof(code) || '/' || typeof(favour_high) FROM gl_accounts"),
            std::vector<std::string>{"text/integer"});
}

// A seed row that already exists is skipped but still costs an id. With three runs the five
// departments use up 1 to 15 and the next insert gets 16; the twelve accounts use up 1 to 36 and
// the next gets 37.
TEST_F(StoreMigrateTest, RunningAgainChangesNoRowButUsesUpIds) {
  constexpr int kRuns = 3;
  migrate();
  const auto deps = departments();
  const auto accs = accounts();
  // Starts at 1 because the first of the kRuns runs has already happened above, before the
  // snapshots.
  for (int i = 1; i < kRuns; ++i) migrate();
  EXPECT_EQ(departments(), deps);
  EXPECT_EQ(accounts(), accs);
  // Every skipped seed row still took the next id of its table.
  EXPECT_EQ(insertedDepartment("NEW"), 5 * kRuns + 1);
  auto gl =
      db_->exec(Context{}, "INSERT INTO gl_accounts (code, description, type) VALUES (?, ?, ?)",
                {"9000", "new", "capex"});
  ASSERT_TRUE(gl.has_value()) << gl.error().text;
  EXPECT_EQ(gl->lastInsertId, 12 * kRuns + 1);
}

// Seed rows are matched by code: a missing code is inserted again, a present one is left alone
// whatever its other columns say. MKTG had id 3 and returns with an id above 5, so by id the order
// becomes ENG, SALES, FINANCE, PRODUCT, MKTG; that is why the test looks for SALES at index 1 and
// MKTG at the back.
TEST_F(StoreMigrateTest, DeletedSeedRowComesBackAndChangedOneKeepsItsChange) {
  migrate();
  run("DELETE FROM departments WHERE code = ?", {"MKTG"});
  run("UPDATE departments SET name = ?, active = 0 WHERE code = ?", {"Sales EMEA", "SALES"});
  migrate();
  const auto deps = departments();
  ASSERT_EQ(deps.size(), 5u);
  const SeedDepartment& back = deps.back();
  EXPECT_EQ(back.code, "MKTG");
  EXPECT_GT(back.id, 5);
  EXPECT_EQ(back.name, "Marketing");
  EXPECT_EQ(back.costCenter, "CC-300");
  EXPECT_EQ(back.active, 1);
  EXPECT_EQ(deps[1].code, "SALES");
  EXPECT_EQ(deps[1].name, "Sales EMEA");
  EXPECT_EQ(deps[1].active, 0);
}

// The table made beforehand has a column and a default that the migration does not know. Finding
// region still there, and 'EU' and 'then' in the seeded rows, shows that the table was not
// replaced and that the seed leaves both columns to the table's own defaults.
TEST_F(StoreMigrateTest, ExistingTableWithOtherColumnsIsLeftAsItIs) {
  run("CREATE TABLE departments (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL "
      "UNIQUE, name TEXT NOT NULL, cost_center TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL "
      "DEFAULT 1, created_at TEXT NOT NULL DEFAULT 'then', region TEXT NOT NULL DEFAULT 'EU')");
  migrate();
  EXPECT_EQ(names("SELECT name FROM pragma_table_info('departments') ORDER BY cid").back(),
            "region");
  // DISTINCT folds the five seeded rows into one value, so a single row with another region or
  // time would add a second entry.
  EXPECT_EQ(names("SELECT DISTINCT region || '/' || created_at FROM departments"),
            std::vector<std::string>{"EU/then"});
  EXPECT_EQ(departments().size(), 5u);
}

// Creating a table that exists is no error, so the mismatch only shows when the department seed
// names cost_center. The migration is not undone as a whole: the tables made up to that point
// stay.
TEST_F(StoreMigrateTest, SeedNamingAMissingColumnFailsAndKeepsWhatRanBefore) {
  run("CREATE TABLE departments (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, name TEXT)");
  auto r = Migrate(*db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "migrate: SQL logic error: table departments has no column named cost_center (1)");
  EXPECT_EQ(r.error().kind, ErrorKind::kStore);
  // The tables before the failing seed exist; the account seed after it never ran.
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"actual_totals", "actuals", "api_tokens", "audit",
                                      "budget_totals", "budgets", "departments", "gl_accounts",
                                      "period_locks", "sqlite_sequence", "webhook_alerts",
                                      "webhook_deliveries", "webhook_outbox", "webhooks"}));
  EXPECT_TRUE(accounts().empty());
}

// A file of the version before the budget lines' comparisons (a CHECK of `version IN (...)`)
// is converted in place: every line keeps its id and values, the totals and the id counter are
// as they were, the index and triggers work again, and the check accepts and refuses the same
// versions with the same message.
TEST_F(StoreMigrateTest, BudgetLinesKeepEverythingThroughTheVersionCheckRebuild) {
  migrate();
  // The five lines take ids 1 to 5, and deleting the last leaves four lines with the counter at 5.
  // A rebuild that derived the counter from the rows it copied would end at 4. The quotes and
  // comma in the notes and amounts such as 0.1 and 1e15 would show a copy that alters text or
  // numbers.
  for (const char* sql :
       {"INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, "
        "gl_account_id, amount, currency, notes, created_by, created_at, updated_at) VALUES "
        "(2026, 1, 'original', 1, 1, 100.25, 'DKK', 'a, \"b\"', 'ann', '2026-01-01T00:00:00Z', "
        "'2026-01-02T00:00:00Z'), (2026, 1, 'forecast_1', 1, 5, -7.5, 'EUR', '', 'bo', "
        "'2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z'), (2026, 2, 'forecast_3', 2, 8, "
        "0.1, 'DKK', 'x', 'cy', '2026-01-04T00:00:00Z', '2026-01-05T00:00:00Z'), (2027, 12, "
        "'forecast_2', 3, 12, 1e15, 'USD', 'y', 'di', '2026-01-06T00:00:00Z', "
        "'2026-01-06T00:00:00Z'), (2026, 1, 'original', 2, 1, 9, 'DKK', 'gone', 'ed', "
        "'2026-01-07T00:00:00Z', '2026-01-07T00:00:00Z')",
        // The counter runs ahead of the largest id left.
        "DELETE FROM budgets WHERE notes = 'gone'"}) {
    ASSERT_NO_FATAL_FAILURE(run(sql));
  }
  // Each of these reads runs once before and once after the conversion, so the ordering is needed
  // to make the two results comparable. Selecting every column leaves none unchecked.
  const std::string lines = "SELECT * FROM budgets ORDER BY id";
  const std::string totals = "SELECT * FROM budget_totals ORDER BY 1, 2, 3, 4, 5";
  const std::string counter = "SELECT seq FROM sqlite_sequence WHERE name = 'budgets'";
  const auto linesBefore = support::queryDatabase(path_, lines);
  const auto totalsBefore = support::queryDatabase(path_, totals);
  ASSERT_EQ(linesBefore.size(), 4u);
  ASSERT_EQ(support::queryValue(path_, counter), "5");
  // The store lets go of the file before another connection edits its schema, and the later
  // openStore() then starts from what the file holds.
  db_->close();
  db_.reset();
  {
    // The previous version's table, as files of that release hold it.
    support::DatabaseFile file(path_);
    // Only the stored CREATE TABLE text is changed, by replacing the named constraint with the
    // plain CHECK; the rows stay untouched. Setting user_version one below the latest makes the
    // next open run the last conversion step.
    ASSERT_EQ(file.exec("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = replace(sql, "
                        "'CONSTRAINT \"version IN (''original'',''forecast_1'',''forecast_2'',"
                        "''forecast_3'')\" CHECK(version = ''original'' OR version = "
                        "''forecast_1'' OR version = ''forecast_2'' OR version = "
                        "''forecast_3'')', 'CHECK(version IN (''original'',''forecast_1'',"
                        "''forecast_2'',''forecast_3''))') WHERE name = 'budgets'; PRAGMA "
                        "writable_schema=OFF; PRAGMA user_version = " +
                        std::to_string(latestSchemaVersion() - 1)),
              "");
    // replace() returns its input unchanged when it finds no match, and the UPDATE would still
    // succeed. Without this check, a change in the table's wording would leave the test converting
    // nothing.
    ASSERT_NE(file.scalar("SELECT sql FROM sqlite_master WHERE name = 'budgets'")
                  .find("CHECK(version IN ("),
              std::string::npos);
  }
  ASSERT_NO_FATAL_FAILURE(openStore());
  EXPECT_EQ(support::queryValue(path_, "PRAGMA user_version"),
            std::to_string(latestSchemaVersion()));
  // instr() answers 0 when the text does not occur, so the plain CHECK is gone from the schema.
  EXPECT_EQ(support::queryValue(path_,
                                "SELECT instr(sql, 'CHECK(version IN') FROM sqlite_master "
                                "WHERE name = 'budgets'"),
            "0");
  EXPECT_EQ(support::queryValue(path_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(support::queryDatabase(path_, lines), linesBefore);
  EXPECT_EQ(support::queryDatabase(path_, totals), totalsBefore);
  EXPECT_EQ(support::queryValue(path_, counter), "5");
  // Dropping a table in SQLite also drops its indexes and triggers, so a rebuild has to create
  // them again. The autoindexes come from UNIQUE constraints and return with the table itself.
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE tbl_name IN ('budgets', 'gl_accounts') "
                  "AND type IN ('index', 'trigger') ORDER BY name"),
            (std::vector<std::string>{
                "budgets_report", "budgets_totals_amount", "budgets_totals_delete",
                "budgets_totals_insert", "budgets_totals_update", "gl_accounts_totals_type",
                "sqlite_autoindex_budgets_1", "sqlite_autoindex_gl_accounts_1"}));

  // The versions: each valid one stored, every other value refused with the old message.
  const std::string refused =
      "constraint failed: CHECK constraint failed: version IN "
      "('original','forecast_1','forecast_2','forecast_3') (275)";
  // The year 2030 occurs in none of the four kept lines, so the cleanup in the loop can delete by
  // year without touching them.
  const std::string insert =
      "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
      "amount, created_by) VALUES (2030, 1, ?, 4, 2, 1, 't')";
  // The refused values are near misses: another case, a trailing space, an unknown number, a bare
  // prefix and the empty string.
  const struct {
    const char* version;
    bool stored;
  } cases[] = {
      {"original", true},   {"forecast_1", true}, {"forecast_2", true},
      {"forecast_3", true}, {"Original", false},  {"forecast_4", false},
      {"original ", false}, {"", false},          {"forecast_", false},
  };
  std::int64_t nextID = 6;  // after the counter, not after the largest id left
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = db_->exec(Context{}, insert, {c.version});
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      // Ids run 6, 7, 8, 9 although each row is deleted before the next insert, because deleting
      // does not lower an AUTOINCREMENT counter.
      EXPECT_EQ(r->lastInsertId, nextID++);
      ASSERT_NO_FATAL_FAILURE(run("DELETE FROM budgets WHERE fiscal_year = 2030"));
    } else {
      ASSERT_FALSE(r.has_value());
      // SQLite reports a failed CHECK by the constraint's name, or by its expression if it has
      // none. The new constraint is named after the old expression, which keeps the message the
      // same.
      EXPECT_EQ(r.error().text, refused);
    }
  }
  auto moved = db_->exec(Context{}, "UPDATE budgets SET version = 'final' WHERE id = 1");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, refused);

  // The triggers keep the totals: a line's amount, and an account's type.
  ASSERT_NO_FATAL_FAILURE(run("UPDATE budgets SET amount = 200.25 WHERE id = 1"));
  ASSERT_NO_FATAL_FAILURE(run("UPDATE gl_accounts SET type = 'capex' WHERE id = 1"));
  EXPECT_EQ(support::queryDatabase(path_,
                                   "SELECT gl_type, units, lines FROM budget_totals WHERE "
                                   "fiscal_year = 2026 AND version = 'original'"),
            std::vector<std::string>{"capex|200|1"});
}

}  // namespace
}  // namespace vantrel::store
