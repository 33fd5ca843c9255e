// The PostgreSQL engine against a real server (skipped without VANTREL_TEST_DATABASE_URL),
// and its statement texts without one.
#include "store/pg_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/audit_trail.hpp"
#include "store/db.hpp"
#include "store/lock_repo.hpp"
#include "store/pg_migrate.hpp"
#include "store/transaction.hpp"
#include "support/pg_database.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

// Compares the whole rewritten text, so spacing counts too: outer blanks and the closing semicolon
// go, while keywords keep the case they were written in. It calls a plain text function and
// therefore runs without a server.
TEST(PgStatementTextTest, RewritesWhatTheDialectsWriteDifferently) {
  // Placeholders are numbered from left to right, but a numbered one keeps its number, so ?1 used
  // twice gives $1 twice. Question marks inside quotes stay. A limit goes through
  // NULLIF(greatest(n, -1), -1): 10 stays 10, while -5 becomes -1 and then NULL, which is
  // PostgreSQL's "no limit", as a negative limit is on SQLite.
  const struct {
    // The inputs use forms PostgreSQL reads differently or rejects: x'..' is a bit string there,
    // CROSS JOIN takes no ON, and a unary plus does not exist for text. The plus therefore goes
    // before a column but stays in +5, and the last CROSS JOIN, which has no ON, stays as it is.
    const char* sql;
    // RETURNING id, xmax = 0 is expected for departments, actuals and webhooks, but not for
    // budget_totals, for the longer name budgets_archive, or where the statement already returns
    // something. xmax = 0 tells a new row from one that the conflict clause updated.
    const char* want;
  } cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"SELECT '?', \"a?\" FROM t WHERE b = ?", "SELECT '?', \"a?\" FROM t WHERE b = $1"},
      {"SELECT 'it''s ?' WHERE x = ?", "SELECT 'it''s ?' WHERE x = $1"},
      {"DELETE FROM t WHERE a = ?1 AND b = ?2 OR a = ?1",
       "DELETE FROM t WHERE a = $1 AND b = $2 OR a = $1"},
      {"  UPDATE t SET a = ?;  ", "UPDATE t SET a = $1"},
      {"INSERT OR IGNORE INTO budget_totals (a) VALUES (?)",
       "INSERT INTO budget_totals (a) VALUES ($1) ON CONFLICT DO NOTHING"},
      {"INSERT OR IGNORE INTO departments (code) VALUES (?)",
       "INSERT INTO departments (code) VALUES ($1) ON CONFLICT DO NOTHING RETURNING id, xmax = 0"},
      {"insert into actuals (a) values (?) on conflict (a) do update set a = excluded.a",
       "insert into actuals (a) values ($1) on conflict (a) do update set a = excluded.a "
       "RETURNING id, xmax = 0"},
      {"INSERT INTO budgets (a) VALUES (1) RETURNING id",
       "INSERT INTO budgets (a) VALUES (1) RETURNING id"},
      {"INSERT INTO budgets_archive (a) VALUES (1)", "INSERT INTO budgets_archive (a) VALUES (1)"},
      {"INSERT INTO webhooks (url) VALUES (?)",
       "INSERT INTO webhooks (url) VALUES ($1) RETURNING id, xmax = 0"},
      {"SELECT a FROM budgets INDEXED BY budgets_report WHERE b = ? LIMIT ? OFFSET ?",
       "SELECT a FROM budgets WHERE b = $1 LIMIT NULLIF(greatest($2, -1), -1) OFFSET $3"},
      {"SELECT coalesce(before, x''), X'0aFF', max(x), 'x''' FROM audit",
       "SELECT coalesce(before, decode('', 'hex')), decode('0aFF', 'hex'), max(x), 'x''' FROM "
       "audit"},
      {"SELECT a FROM t NOT INDEXED LIMIT ?2",
       "SELECT a FROM t LIMIT NULLIF(greatest($2, -1), -1)"},
      {"SELECT 1 FROM a x CROSS JOIN departments d ON d.id = x.d CROSS JOIN gl_accounts g ON "
       "g.id = x.g CROSS JOIN t",
       "SELECT 1 FROM a x JOIN departments d ON d.id = x.d JOIN gl_accounts g ON g.id = x.g CROSS "
       "JOIN t"},
      {"SELECT a FROM budgets b WHERE b.id > ?1 AND +b.version = ?6 AND +b.fiscal_year = ?2 AND "
       "+5 > 1",
       "SELECT a FROM budgets b WHERE b.id > $1 AND b.version = $6 AND b.fiscal_year = $2 AND +5 > "
       "1"},
  };
  // EXPECT rather than ASSERT, so one wrong rewrite does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(pgStatementText(c.sql), c.want) << c.sql;
}

// Gives each test a database of its own, already migrated, so tests may delete seeds, alter the
// version table or close the handle without disturbing one another. Tests that need a second
// instance open another handle onto the same database.
class PgEngineTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure in here keeps googletest from running the test's body, so the bodies
  // can use db_ without checking it.
  void SetUp() override {
    if (support::pgClusterUrl().empty()) GTEST_SKIP() << "VANTREL_TEST_DATABASE_URL is not set";
    database_ = std::make_unique<support::PgDatabase>();
    // Creating the database reports trouble through an empty url rather than a result, so this has
    // to be checked before anything connects.
    ASSERT_FALSE(database_->url().empty()) << database_->error();
    // open() records why it failed and returns null; the assert after it is what ends the setup.
    db_ = open();
    ASSERT_NE(db_, nullptr);
    auto migrated = MigratePostgres(*db_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().text;
  }

  // Another handle with a pool of its own onto the test's database, which stands for a further
  // instance of the program. It returns null on failure after recording the error, so callers
  // assert on the pointer before using it.
  std::unique_ptr<Db> open(std::size_t poolSize = 4) {
    auto db = ConnectPostgres(Context{}, PgSettings{database_->url(), poolSize});
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text);
    return db ? std::move(*db) : nullptr;
  }

  // Reads a single integer, which need not be a count: tests also use it for ids and the schema
  // version. No row is an error as well as a failed query, and the -1 left in n then differs from
  // the values the callers expect.
  std::int64_t count(Db& db, const std::string& sql) {
    std::int64_t n = -1;
    auto r = db.queryRow(Context{}, sql, {}, [&](const Row& row) { return row.scan(0, n); });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return n;
  }

  // The tests compare versions for equal or different only, so they demand neither a start value
  // nor a step. -1 stands for a failed read, which has already been recorded as a failure.
  std::int64_t version(Db& db) {
    auto v = db.dataVersion(Context{});
    EXPECT_TRUE(v.has_value()) << v.error().text;
    return v ? static_cast<std::int64_t>(*v) : -1;
  }

  // Declared before db_ because members are destroyed in reverse order: the connections close
  // before the database object they point at is destroyed.
  std::unique_ptr<support::PgDatabase> database_;
  std::unique_ptr<Db> db_;
};

// Runs the migration again on a database that is already up to date, first from several instances
// at once and then with a version from the future.
TEST_F(PgEngineTest, MigrationMakesTheSchemaOnceAndSeedsEveryStart) {
  EXPECT_EQ(count(*db_, "SELECT version FROM vantrel_schema_version"), latestPgSchemaVersion());
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM departments"), 5);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM gl_accounts"), 12);
  // With one of the five seeded departments gone, the count of 5 further down can only come from a
  // later start that seeds it again.
  ASSERT_TRUE(db_->exec(Context{}, "DELETE FROM departments WHERE code = 'ENG'"));
  // Several instances starting at once: each migration runs once, every start seeds.
  std::vector<std::unique_ptr<Db>> others;
  // The handles are opened before any thread starts, so that the migrations themselves overlap
  // rather than the connects.
  for (int i = 0; i < 3; ++i) others.push_back(open());
  std::vector<std::thread> starts;
  // Sized up front, with one slot per thread: no two threads write the same string and the vector
  // never grows, so no lock is needed. The slots are read after the joins.
  std::vector<std::string> errors(others.size());
  for (std::size_t i = 0; i < others.size(); ++i) {
    // i is captured by value because the loop changes it while the thread may still be starting.
    starts.emplace_back([&, i] {
      if (auto r = MigratePostgres(*others[i]); !r) errors[i] = r.error().text;
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // A second row would mean that two of the starts had each recorded a version of their own.
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM vantrel_schema_version"), 1);
  // Four departments were left and ENG came back once; three seeding starts must not add it three
  // times.
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM departments"), 5);

  // Pretends that a newer release has migrated the database. The migration has to refuse instead
  // of working on a schema it does not know.
  ASSERT_TRUE(db_->exec(Context{}, "UPDATE vantrel_schema_version SET version = 99"));
  auto newer = MigratePostgres(*db_);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().text,
            "migrate: database schema version 99 is newer than this release's " +
                std::to_string(latestPgSchemaVersion()));
}

// One upsert text takes both of its paths here, which shows that the id depends on what happened
// to the row and not on the statement.
TEST_F(PgEngineTest, ExecReportsTheRowsAndTheIdOfAnInsertedRowOnly) {
  const std::string upsert =
      "INSERT INTO departments (code, name) VALUES (?, ?) ON CONFLICT (code) DO UPDATE SET "
      "name = excluded.name";
  auto inserted = db_->exec(Context{}, upsert, {"OPS", "Operations"});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
  EXPECT_EQ(inserted->rowsAffected, 1);
  // The id is looked up by a separate query, so the test does not assume where the seeded ids end.
  EXPECT_EQ(inserted->lastInsertId, count(*db_, "SELECT id FROM departments WHERE code = 'OPS'"));
  auto updated = db_->exec(Context{}, upsert, {"OPS", "Ops"});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->rowsAffected, 1);
  // The conflict updated the existing row: one row is affected, but none is new, so the id is 0
  // rather than that of OPS.
  EXPECT_EQ(updated->lastInsertId, 0);
  auto skipped = db_->exec(
      Context{}, "INSERT OR IGNORE INTO departments (code, name) VALUES (?, ?)", {"OPS", "x"});
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text;
  // DO NOTHING returns no row on a conflict, so the skipped insert counts as nothing affected and
  // has no id either.
  EXPECT_EQ(skipped->rowsAffected, 0);
  EXPECT_EQ(skipped->lastInsertId, 0);
  auto deleted = db_->exec(Context{}, "DELETE FROM departments WHERE code LIKE ?", {"%S%"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->rowsAffected, 2);  // SALES and OPS
  EXPECT_EQ(deleted->lastInsertId, 0);
}

// Callers can test storeCode against the same SQLite constants on either engine. The server's own
// SQLSTATE is not lost but stays in the error's text.
TEST_F(PgEngineTest, ConstraintFailuresCarryTheStoreCodesOfSqlite) {
  // Each statement breaks one rule: a code that is already seeded, a department 999 that does not
  // exist, a month 13, a missing name and a misspelt keyword. The last is no constraint and maps
  // to the general SQLITE_ERROR.
  const struct {
    const char* sql;
    int code;
    const char* state;
  } cases[] = {
      {"INSERT INTO departments (code, name) VALUES ('ENG', 'again')", SQLITE_CONSTRAINT_UNIQUE,
       "23505"},
      {"INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 1, 999, 1, 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY, "23503"},
      {"INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 13, 1, 1, 1)",
       SQLITE_CONSTRAINT_CHECK, "23514"},
      {"INSERT INTO departments (code, name) VALUES ('X', NULL)", SQLITE_CONSTRAINT_NOTNULL,
       "23502"},
      {"SELEC 1", SQLITE_ERROR, "42601"},
  };
  // The failures run one after another on the same handle, so a failed statement must also leave
  // it usable for the next one.
  for (const auto& c : cases) {
    auto r = db_->exec(Context{}, c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().kind, ErrorKind::kStore) << c.sql;
    EXPECT_EQ(r.error().storeCode, c.code) << r.error().text;
    EXPECT_NE(r.error().text.find(std::string("(SQLSTATE ") + c.state + ")"), std::string::npos)
        << r.error().text;
  }
}

// Pins which conversions succeed and which fail, so that repositories read rows the same way on
// both engines. The scans follow the column indexes 0 to 6 of the select list.
TEST_F(PgEngineTest, RowsConvertAsOnSqlite) {
  // The casts fix the column types. Without one, PostgreSQL would take the bare parameter p as
  // text.
  auto r = db_->queryRow(
      Context{},
      "SELECT 7::bigint AS i, 2.5::float8 AS d, 'x' AS t, NULL::text AS n, '12' AS s, "
      "3.0::float8 AS w, ?::bigint AS p",
      {std::int64_t{41}}, [](const Row& row) -> Result<void> {
        EXPECT_EQ(row.columnCount(), 7);
        std::int64_t i = 0, s = 0, w = 0, p = 0;
        double d = 0;
        std::string t;
        EXPECT_TRUE(row.scanAll(i, d, t));
        EXPECT_EQ(i, 7);
        EXPECT_EQ(d, 2.5);
        EXPECT_EQ(t, "x");
        // A text made of digits converts to an integer: '12' gives 12. Column 2, the text 'x', is
        // refused further down.
        EXPECT_TRUE(row.scan(4, s));
        EXPECT_EQ(s, 12);
        // A floating value converts to an integer when it is whole: 3.0 gives 3, while the 2.5 of
        // column 1 must fail below rather than be cut to 2.
        EXPECT_TRUE(row.scan(5, w));
        EXPECT_EQ(w, 3);
        EXPECT_TRUE(row.scan(6, p));
        EXPECT_EQ(p, 41);
        // NULL is an error and does not become an empty string. Queries that may meet one
        // therefore use coalesce, as trail() does below.
        auto null = row.scan(3, t);
        EXPECT_FALSE(null.has_value());
        if (!null) {
          EXPECT_EQ(null.error().text,
                    "sql: Scan error on column index 3, name \"n\": converting NULL to string is "
                    "unsupported");
        }
        auto fraction = row.scan(1, i);
        EXPECT_FALSE(fraction.has_value());
        EXPECT_FALSE(row.scan(2, i).has_value());
        // There are seven columns, so index 7 is one past the end and has to fail instead of
        // reading on.
        EXPECT_FALSE(row.scan(7, i).has_value());
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto none = db_->queryRow(Context{}, "SELECT 1 WHERE false", {},
                            [](const Row&) -> Result<void> { return {}; });
  ASSERT_FALSE(none.has_value());
  // An empty result has an error kind of its own, so callers can tell a missing row from a failed
  // query.
  EXPECT_EQ(none.error().kind, ErrorKind::kNoRows);
}

// On PostgreSQL a failed statement normally aborts the transaction it is in. Here the insert of A2
// must still work after ENG has failed, so the engine has to undo that one statement and keep A1.
TEST_F(PgEngineTest, TransactionsCommitRollBackAndUndoAFailedStatementAlone) {
  // The same inserts with a chosen end. The second run can insert A1 and A2 again only because the
  // first one was really rolled back.
  auto body = [&](TxnEnd end) {
    return db_->transact(Context{}, [end](Transaction& txn) -> Result<TxnEnd> {
      auto stmt = txn.prepare("INSERT INTO departments (code, name) VALUES (?, ?)");
      if (!stmt) return fail(stmt.error());
      for (const char* code : {"A1", "ENG", "A2"}) {  // ENG exists: that row alone fails
        auto r = stmt->exec({code, "n"});
        if (std::string(code) == "ENG") {
          EXPECT_FALSE(r.has_value());
          // EXPECT does not leave the function, so the error is read only where there is one.
          if (!r) {
            EXPECT_EQ(r.error().storeCode, SQLITE_CONSTRAINT_UNIQUE);
          }
        } else {
          EXPECT_TRUE(r.has_value()) << r.error().text;
          if (r) {
            EXPECT_GT(r->lastInsertId, 0);
          }
        }
      }
      return end;
    });
  };
  const auto before = version(*db_);
  // A rollback the body asks for is a success, not an error; only a body that returns a failure
  // makes transact fail.
  ASSERT_TRUE(body(TxnEnd::kRollback));
  // The underscore stands for exactly one character, so the pattern matches A1 and A2 and none of
  // the seeded codes.
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM departments WHERE code LIKE 'A_'"), 0);
  EXPECT_EQ(version(*db_), before);  // nothing committed, nothing to see
  ASSERT_TRUE(body(TxnEnd::kCommit));
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM departments WHERE code LIKE 'A_'"), 2);
  EXPECT_NE(version(*db_), before);

  // The delete has already run when the body fails, so the row counted at the end shows that it
  // was undone. The body's own error text comes back unchanged.
  auto failed = db_->transact(Context{}, [](Transaction& txn) -> Result<TxnEnd> {
    if (auto r = txn.exec("DELETE FROM departments WHERE code = 'A1'"); !r) return fail(r.error());
    return fail("stopped");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "stopped");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM departments WHERE code = 'A1'"), 1);
}

// Writes go through db_ while the version is read through the other instance, so a counter kept in
// the memory of the writing process would not pass.
TEST_F(PgEngineTest, AWriteThroughOneInstanceChangesTheVersionEveryInstanceReads) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  const auto first = version(*other);
  // Reading the version must not move it, or a reader would see a change where there was none.
  EXPECT_EQ(version(*other), first);
  EXPECT_EQ(version(*db_), first);
  // The order matters: the delete removes the actual inserted just before it, so it really changes
  // a row.
  const char* writes[] = {
      "UPDATE departments SET name = 'Eng' WHERE code = 'ENG'",
      ("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 1, 1, 1, 5)"),
      "DELETE FROM actuals",
      "INSERT INTO period_locks (fiscal_year, fiscal_period) VALUES (2026, 2)",
      "INSERT INTO api_tokens (name, role, token_sha256) VALUES ('t', 'read', 'h')",
  };
  auto seen = first;
  for (const char* sql : writes) {
    ASSERT_TRUE(db_->exec(Context{}, sql)) << sql;
    const auto now = version(*other);
    // Compared with the version after the previous write, not with the first one, so every table
    // in the list has to move it by itself.
    EXPECT_NE(now, seen) << sql;
    seen = now;
  }
}

// The refusal comes from the database and covers plain statements too, not just those of the
// repositories.
TEST_F(PgEngineTest, LockedMonthsRefuseChangesWithTheLockText) {
  // A lock without a version closes the whole month 2026-03; the one on 2026-04 closes the budget
  // version forecast_1 alone.
  ASSERT_TRUE(db_->exec(Context{},
                        "INSERT INTO period_locks (fiscal_year, fiscal_period, version) "
                        "VALUES (2026, 3, NULL), (2026, 4, 'forecast_1')"));
  // The cases build on one another. The second stores the only actual, which the third then tries
  // to move into the locked month 3. The last delete meets just the 'original' budget, since the
  // forecast_1 row was refused, and so it is allowed.
  const struct {
    const char* sql;
    const char* refusal;  // empty: the change is stored
  } cases[] = {
      {"INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 3, 1, 1, 5)",
       "fiscal month 2026-03 is locked"},
      // A lock of one version leaves the actuals open.
      {"INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 4, 1, 1, 5)",
       ""},
      {"UPDATE actuals SET fiscal_period = 3", "fiscal month 2026-03 is locked"},
      {"INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
       "amount, created_by) VALUES (2026, 4, 'forecast_1', 1, 1, 5, 'me')",
       "fiscal month 2026-04 is locked"},
      {"INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
       "amount, created_by) VALUES (2026, 4, 'original', 1, 1, 5, 'me')",
       ""},
      {"DELETE FROM budgets WHERE fiscal_period = 4", ""},
  };
  for (const auto& c : cases) {
    auto r = db_->exec(Context{}, c.sql);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.sql;
    // Where the error is not a lock's refusal, its full text is compared instead, so the failure
    // message shows what really went wrong.
    EXPECT_EQ(lockRefusal(r.error()).value_or(r.error().text), c.refusal);
  }
}

// Checks the totals table against inserts, changes of amount, month and account type, and deletes.
// Each step starts from the state the one before it left.
TEST_F(PgEngineTest, TotalsFollowEveryChangeExactly) {
  // 0.1 + 0.2 in doubles is not 0.3; the totals add the exact parts.
  const char* insert =
      "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
      "VALUES (2026, 1, 1, ?, ?)";
  ASSERT_TRUE(db_->exec(Context{}, insert, {1, 0.1}));
  ASSERT_TRUE(db_->exec(Context{}, insert, {2, 0.2}));
  ASSERT_TRUE(db_->exec(Context{}, insert, {3, -1.5}));  // another type: cogs
  // Turns each total into one line "period type units fraction lines oversized". The ORDER BY
  // makes the list comparable as a whole, so an extra or a missing row is noticed too.
  auto totals = [&] {
    std::vector<std::string> out;
    auto r = db_->query(
        Context{},
        "SELECT fiscal_period, gl_type, units, fraction, lines, oversized FROM "
        "actual_totals ORDER BY fiscal_period, gl_type",
        {}, [&](const Row& row) -> Result<void> {
          std::string type;
          std::int64_t period = 0, units = 0, fraction = 0, lines = 0, oversized = 0;
          if (auto s = row.scanAll(period, type, units, fraction, lines, oversized); !s) {
            return s;
          }
          out.push_back(std::to_string(period) + " " + type + " " + std::to_string(units) + " " +
                        std::to_string(fraction) + " " + std::to_string(lines) + " " +
                        std::to_string(oversized));
          return {};
        });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  };
  // The parts in units of 2^-62 as double arithmetic makes them (as on SQLite): 0.1 gives
  // 461168601842738816 and 0.2 922337203685477632; -1.5 is -2 and a half.
  EXPECT_EQ(totals(), (std::vector<std::string>{"1 cogs -2 2305843009213693952 1 0",
                                                "1 revenue 0 1383505805528216448 2 0"}));
  // 1e300 is too large for the units, so the line counts as oversized and adds nothing to the
  // parts. The old -1.5 has to be taken out first, which leaves 0 and 0 with one line.
  ASSERT_TRUE(db_->exec(Context{}, "UPDATE actuals SET amount = 1e300 WHERE gl_account_id = 3"));
  // A move between months takes the amount from one total and adds it to another: month 1 keeps
  // the part of 0.1 and month 2 starts with that of 0.2.
  ASSERT_TRUE(db_->exec(Context{}, "UPDATE actuals SET fiscal_period = 2 WHERE gl_account_id = 2"));
  EXPECT_EQ(totals(),
            (std::vector<std::string>{"1 cogs 0 0 1 1", "1 revenue 0 461168601842738816 1 0",
                                      "2 revenue 0 922337203685477632 1 0"}));
  // No actual is touched here, yet the account's line moves from revenue to opex. Month 1 then has
  // no revenue line left, and that total disappears instead of staying as zeros.
  ASSERT_TRUE(db_->exec(Context{}, "UPDATE gl_accounts SET type = 'opex' WHERE id = 1"));
  EXPECT_EQ(totals(), (std::vector<std::string>{"1 cogs 0 0 1 1", "1 opex 0 461168601842738816 1 0",
                                                "2 revenue 0 922337203685477632 1 0"}));
  // Removes the lines of accounts 1 and 3, the oversized one among them. Totals without lines go,
  // and month 2 is left as it was.
  ASSERT_TRUE(db_->exec(Context{}, "DELETE FROM actuals WHERE gl_account_id <> 2"));
  EXPECT_EQ(totals(), (std::vector<std::string>{"2 revenue 0 922337203685477632 1 0"}));
}

// The statement would sleep for 30 seconds, so an early answer depends on the stop reaching the
// server. The two halves tell a requested stop from a passed deadline by the kind of the error.
TEST_F(PgEngineTest, AStoppedStatementFailsWithItsContextAndTheEngineGoesOn) {
  std::stop_source stop;
  const Context ctx(stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r =
      db_->query(ctx, "SELECT pg_sleep(30)", {}, [](const Row&) -> Result<void> { return {}; });
  // Joined before the first ASSERT: that macro returns from the function on failure, and
  // destroying a thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCanceled);
  // No stop is requested this time; the deadline 100 ms ahead has to end the statement by itself.
  const Context late(std::stop_token{}, Context::Clock::now() + 100ms);
  auto d =
      db_->query(late, "SELECT pg_sleep(30)", {}, [](const Row&) -> Result<void> { return {}; });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, ErrorKind::kDeadlineExceeded);
  // Shows that neither interrupted statement left the pool with a connection that cannot be used.
  EXPECT_EQ(count(*db_, "SELECT 1"), 1);
}

// Six threads share two connections, so most of them have to wait for a free one. Waiting must not
// turn into a failure, nor open a third connection.
TEST_F(PgEngineTest, ThePoolOpensNoMoreThanItsSize) {
  auto small = open(2);
  ASSERT_NE(small, nullptr);
  std::vector<std::thread> readers;
  // Counted across threads and checked after the joins, which keeps the assertions in the test's
  // own thread.
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto r = small->query(Context{}, "SELECT pg_sleep(0.001)", {},
                              [](const Row&) -> Result<void> { return {}; });
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An upper bound, because the pool need not open its second connection. With two open, the bound
  // below allows 4 prepared statements for the 120 queries.
  EXPECT_LE(small->stats().connectionsOpened, 2);
  // Two texts (the connect's ping and the query), each prepared once per connection.
  EXPECT_LE(small->stats().statementsPrepared, 2 * small->stats().connectionsOpened);
}

// After close() the handle stays a valid object and answers with an error. SetUp has used it
// before, so connections were already open when it closed.
TEST_F(PgEngineTest, ClosedHandleRefusesEveryOperation) {
  db_->close();
  auto r = db_->exec(Context{}, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sql: database is closed");
  EXPECT_FALSE(db_->ping(Context{}).has_value());
}

// The audit trail on PostgreSQL: the triggers of the schema record each change with the
// Context's actor, number its change set and hand the number back to the Context.
class PgAuditTest : public PgEngineTest {
 protected:
  // An audit row as the tests compare it. before and after hold the raw bytes of the row images
  // and may contain zero bytes, which std::string keeps.
  struct Entry {
    std::int64_t id = 0, changeSet = 0, rowId = 0;
    std::string actor, action, table, before, after;
  };
  // Entries with an id above `after`, in id order, so a test can leave out what was there when it
  // began. A missing image arrives as an empty string, since scanning a NULL into a string fails.
  std::vector<Entry> trail(Db& db, std::int64_t after = 0) {
    std::vector<Entry> out;
    auto r = db.query(Context{},
                      "SELECT id, change_set, row_id, actor, action, table_name, "
                      "coalesce(before, x''), coalesce(after, x'') FROM audit WHERE id > ? "
                      "ORDER BY id",
                      {after}, [&](const Row& row) -> Result<void> {
                        Entry e;
                        // scanAll goes by position, so this order has to match the select list
                        // exactly.
                        if (auto s = row.scanAll(e.id, e.changeSet, e.rowId, e.actor, e.action,
                                                 e.table, e.before, e.after);
                            !s) {
                          return s;
                        }
                        out.push_back(std::move(e));
                        return {};
                      });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }
  // The mark a test takes before its own writes; 0 for an empty trail, which then makes trail()
  // return everything.
  std::int64_t lastEntry() { return count(*db_, "SELECT coalesce(max(id), 0) FROM audit"); }
};

// The expected bytes are built by the program's own appendRowImage, the actual ones by the
// triggers in the database. One byte of difference would make the images of the two engines
// incompatible.
TEST_F(PgAuditTest, ImagesAreTheBytesTheSqliteTrailWritesForTheSameValues) {
  const std::int64_t start = lastEntry();
  Context ctx;
  ctx.changeTag().actor = "auditor";
  // Values whose forms differ most: a double that needs all 17 digits, a negative and a large
  // integer, texts with a zero-width multibyte character and quotes, a null.
  auto ins = db_->exec(ctx,
                       "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, "
                       "gl_account_id, amount, currency, notes, created_by, created_at, "
                       "updated_at) VALUES (-2026, 3, 'forecast_1', 1, 8, ?, 'DKK', ?, 'a''b', "
                       "'2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z')",
                       {0.1 + 0.2, "n\xe2\x80\x8b\xc3\xa6\"<>"});
  ASSERT_TRUE(ins.has_value()) << ins.error().text;
  const std::int64_t id = ins->lastInsertId;
  // Copied at once, because the next statement run with the same Context puts its own number
  // there.
  const std::int64_t inserted = ctx.changeTag().changeSet;
  // The fiscal year is the largest 64-bit integer, which a detour through a double would round.
  auto lock = db_->exec(ctx,
                        "INSERT INTO period_locks (fiscal_year, fiscal_period, locked_at) "
                        "VALUES (9223372036854775807, 1, 'T')");
  ASSERT_TRUE(lock.has_value()) << lock.error().text;
  auto del = db_->exec(ctx, "DELETE FROM budgets WHERE id = ?", {id});
  ASSERT_TRUE(del.has_value()) << del.error().text;

  const std::vector<Entry> got = trail(*db_, start);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(inserted, got[0].id);
  EXPECT_EQ(ctx.changeTag().changeSet, got[2].id);
  const AuditedTable& budgets = *findAuditedTable("budgets");
  // The cells must stand in the column order of the table, starting with the id that the insert
  // returned. The amount is at index 6, which the decoding at the end relies on.
  const Cell line[] = {integerCell(id),
                       integerCell(-2026),
                       integerCell(3),
                       textCell("forecast_1"),
                       integerCell(1),
                       integerCell(8),
                       realCell(0.1 + 0.2),
                       textCell("DKK"),
                       textCell("n\xe2\x80\x8b\xc3\xa6\"<>"),
                       textCell("a'b"),
                       textCell("2026-01-01T00:00:00Z"),
                       textCell("2026-01-02T00:00:00Z")};
  std::string image;
  // Appends to the string, so it has to start out empty for the comparison to hold.
  appendRowImage(image, budgets, line);
  EXPECT_EQ(got[0].after, image);
  EXPECT_EQ(got[0].before, "");
  // The delete's before image equals the insert's after image, as nothing changed the row in
  // between. The missing side of each entry is empty.
  EXPECT_EQ(got[2].before, image);
  EXPECT_EQ(got[2].after, "");
  std::string lockImage;
  // The empty Cell is the null version the insert left out, and the last text is another omitted
  // column, which is stored as an empty text and not as null.
  const Cell lockRow[] = {integerCell(got[1].rowId),
                          integerCell(INT64_MAX),
                          integerCell(1),
                          Cell{},
                          textCell("T"),
                          textCell("")};
  appendRowImage(lockImage, *findAuditedTable("period_locks"), lockRow);
  EXPECT_EQ(got[1].after, lockImage);
  // An insert into period_locks is recorded as "lock" and not as "create": the action depends on
  // the table as well as on the kind of statement.
  const std::pair<std::string, std::string> actions[] = {
      {"create", "budgets"}, {"lock", "period_locks"}, {"delete", "budgets"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].changeSet, got[i].id) << i;  // each statement its own change set
    EXPECT_EQ(got[i].actor, "auditor");
    EXPECT_EQ(got[i].action, actions[i].first);
    EXPECT_EQ(got[i].table, actions[i].second);
  }
  auto decoded = decodeRowImage(got[0].after);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  // Compared without a tolerance on purpose: 0.1 + 0.2 is 0.30000000000000004, and an image that
  // rounded it to 0.3 would fail here.
  EXPECT_EQ(std::get<double>(decoded->columns[6].second), 0.1 + 0.2);
}

// Runs one body three times, rolled back, failed and committed, with the same Context, so a number
// left behind by an undone run would show up in the next check.
TEST_F(PgAuditTest, ABodyIsOneChangeSetAndARollbackLeavesNoEntryNorNumber) {
  const std::int64_t start = lastEntry();
  Context ctx;
  // A set action replaces the one the statement would give, so the inserts below are recorded as
  // "revert".
  ctx.changeTag().action = "revert";
  auto body = [&](TxnEnd end, bool failLast) {
    return db_->transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
      for (const char* code : {"B1", "B2"}) {
        auto r = txn.exec("INSERT INTO departments (code, name) VALUES (?, 'n')", {code});
        if (!r) return fail(r.error());
      }
      // A statement that fails is undone alone, with the entries it wrote.
      auto dup = txn.exec("INSERT INTO departments (code, name) VALUES ('B1', 'n')");
      EXPECT_FALSE(dup.has_value());
      if (failLast) return fail("stopped");
      return end;
    });
  };
  ASSERT_TRUE(body(TxnEnd::kRollback, false));
  EXPECT_EQ(ctx.changeTag().changeSet, 0);
  // The failure is returned before the requested commit is reached, so it counts as an undone body
  // even though kCommit was passed.
  EXPECT_FALSE(body(TxnEnd::kCommit, true).has_value());
  EXPECT_EQ(ctx.changeTag().changeSet, 0);
  EXPECT_EQ(trail(*db_, start).size(), 0u);

  ASSERT_TRUE(body(TxnEnd::kCommit, false));
  const std::vector<Entry> got = trail(*db_, start);
  ASSERT_EQ(got.size(), 2u);
  // The change set's number is the id of its first entry, and the Context gets that number, not
  // the id of the last entry.
  EXPECT_EQ(ctx.changeTag().changeSet, got[0].id);
  EXPECT_EQ(got[1].id, got[0].id + 1);
  for (const Entry& e : got) {
    EXPECT_EQ(e.changeSet, got[0].id);
    EXPECT_EQ(e.action, "revert");
  }
  // A failed statement on its own takes its number back too.
  Context single;
  auto dup = db_->exec(single, "INSERT INTO departments (code, name) VALUES ('B1', 'n')");
  EXPECT_FALSE(dup.has_value());
  EXPECT_EQ(single.changeTag().changeSet, 0);
  EXPECT_EQ(trail(*db_, got[1].id).size(), 0u);
}

// Two instances write through separate pools, so a lock inside one process could not keep their
// entries apart; the order has to come from the database.
TEST_F(PgAuditTest, InstancesWritingAtOnceKeepEachChangeSetContiguous) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  const std::int64_t start = lastEntry();
  // 6 writers with 15 bodies of 4 rows make 360 entries in 90 change sets.
  constexpr int kWriters = 6, kBodies = 15, kRows = 4;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(kWriters);
  std::vector<std::vector<std::int64_t>> numbers(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Db& db = w % 2 == 0 ? *db_ : *other;
      for (int b = 0; b < kBodies && errors[w].empty(); ++b) {
        // A new Context per body, so the number read after the transaction belongs to that body.
        Context ctx;
        ctx.changeTag().actor = "w" + std::to_string(w);
        auto r = db.transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
          for (int row = 0; row < kRows; ++row) {
            // Each writer has a year of its own, so the writers never meet on an actual. A
            // writer's first body inserts its four months and the later ones update them, and
            // either way a statement leaves one entry.
            auto e = txn.exec(
                "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, "
                "amount) VALUES (?, ?, 1, 1, 1) ON CONFLICT (fiscal_year, fiscal_period, "
                "department_id, gl_account_id) DO UPDATE SET amount = actuals.amount + 1",
                {2000 + w, 1 + row});
            if (!e) return fail(e.error());
          }
          return TxnEnd::kCommit;
        });
        if (!r) errors[w] = r.error().text;
        numbers[w].push_back(ctx.changeTag().changeSet);
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errors) ASSERT_EQ(e, "");
  const std::vector<Entry> got = trail(*db_, start);
  // Has to be exact: the loop below walks in steps of kRows and would index past the end if
  // entries were missing.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kBodies * kRows));
  std::map<std::int64_t, std::string> actorOf;
  for (std::size_t i = 0; i < got.size(); i += kRows) {
    // The change set's entries follow its first one, with no other's between them.
    for (int k = 0; k < kRows; ++k) {
      const Entry& e = got[i + k];
      EXPECT_EQ(e.changeSet, got[i].id) << e.id;
      EXPECT_EQ(e.actor, got[i].actor) << e.id;
      EXPECT_EQ(e.id, got[i].id + k) << "entries of one change set skip ids";
    }
    actorOf[got[i].id] = got[i].actor;
  }
  for (int w = 0; w < kWriters; ++w) {
    // Ties the number handed to each writer to the entries stored under it. An unknown number
    // makes the map return an empty name, which matches no writer.
    for (std::int64_t n : numbers[w]) EXPECT_EQ(actorOf[n], "w" + std::to_string(w)) << n;
  }
}

// Covers the three ways a streamed query ends: read to its end, stopped by its callback, and
// failed by the server after it has begun.
TEST_F(PgEngineTest, QueriesHandRowsOnAsTheyComeAndAFailingReaderStopsTheStatement) {
  std::int64_t seen = 0, sum = 0;
  auto all = db_->query(Context{}, "SELECT g FROM generate_series(1, 100000) g", {},
                        [&](const Row& row) -> Result<void> {
                          std::int64_t v = 0;
                          if (auto s = row.scan(0, v); !s) return s;
                          ++seen;
                          sum += v;
                          return {};
                        });
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(seen, 100000);
  // The sum of 1 to 100000 is 100000 * 100001 / 2, so a lost or repeated row would show even if
  // the count happened to fit.
  EXPECT_EQ(sum, 5000050000);
  // A reader that stops early ends the statement at once, even one that would run for long.
  seen = 0;
  const auto started = Context::Clock::now();
  // (Rows larger than the server's output buffer, so that it sends each before the next.)
  auto stopped = db_->query(Context{},
                            "SELECT g, repeat('x', 20000), pg_sleep(CASE WHEN g > 3 THEN 30 "
                            "ELSE 0 END) FROM generate_series(1, 10) g",
                            {}, [&](const Row&) -> Result<void> {
                              // Fails on the second row, while rows 4 to 10 would sleep for 30
                              // seconds each. The limit of 10 seconds below therefore fails if the
                              // engine reads the rest instead of ending the statement.
                              if (++seen == 2) return fail("enough");
                              return {};
                            });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text, "enough");
  EXPECT_EQ(seen, 2);
  EXPECT_LT(Context::Clock::now() - started, 10s);
  // A failure after some rows is the statement's.
  seen = 0;
  // g = 1 and 2 divide by 2 and 1; g = 3 divides by zero. How many rows arrive before that is not
  // checked, only that the query as a whole fails.
  auto failing = db_->query(Context{}, "SELECT 1 / (3 - g) FROM generate_series(1, 5) g", {},
                            [&](const Row&) -> Result<void> {
                              ++seen;
                              return {};
                            });
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().text.find("division by zero"), std::string::npos)
      << failing.error().text;
  // After a stopped and a failed stream the handle must still answer a plain query.
  EXPECT_EQ(count(*db_, "SELECT 1"), 1);
}

// Needs no database, so it runs without the test server as well. Nothing is expected to listen on
// port 1, so the connect itself has to report the failure.
TEST(PgConnectTest, AnUnreachableServerFailsWithinTheBudget) {
  auto db = ConnectPostgres(Context{}, PgSettings{"postgresql://nobody@127.0.0.1:1/none", 2});
  ASSERT_FALSE(db.has_value());
  // rfind with position 0 matches at the start only, so the text has to begin with this prefix.
  EXPECT_EQ(db.error().text.rfind("ping postgres: ", 0), 0u) << db.error().text;
  // The error may end up in a log, so it must not repeat the user part of the connection URL.
  EXPECT_EQ(db.error().text.find("nobody@"), std::string::npos);
  // A pool of size 0 could never hand out a connection and is refused.
  EXPECT_FALSE(ConnectPostgres(Context{}, PgSettings{"postgresql://x", 0}).has_value());
}

}  // namespace
}  // namespace vantrel::store
