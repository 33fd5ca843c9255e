/*
 * Pins down the pooled SQLite handle: connecting, error texts and codes, scanning, reuse of
 * connections, closing, waiting for locks, and writes that share a transaction. Most tests use the
 * fixture's migrated database, whose five departments serve as known rows. To make writes wait, a
 * plain SQLite connection outside the pool takes the write lock with BEGIN IMMEDIATE, while reads
 * go on. Tests of shared transactions look at the outcome through a second handle, which sees only
 * committed rows. Several tests order their threads by sleeping, so those pauses are part of the
 * set-up: shortening them can let a write arrive before the state it is meant to meet.
 */
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/database_file.hpp"
#include "support/store_fixture.hpp"

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel::store {
namespace {

using support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text of a write whose wait for a lock ran out. 5 is SQLite's primary result code
// SQLITE_BUSY.
constexpr const char* kBusyText = "database is locked (5) (SQLITE_BUSY)";

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// On failure it records the error and returns null, so callers must check the pointer before using
// it.
std::unique_ptr<Db> mustConnect(const std::string& path) {
  auto db = Connect(Context{}, path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text);
  return db ? std::move(*db) : nullptr;
}

// Returns the first column of the first row, so it also serves to look up a single id. The start
// value of -1 is what comes back when the query fails or finds no row, and no count can equal it.
std::int64_t countRows(Db& db, std::string_view sql, Args args = {}) {
  std::int64_t n = -1;
  auto r = db.queryRow(Context{}, sql, args, [&](const Row& row) { return row.scan(0, n); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return n;
}

// A connection of another process's kind: plain SQLite, outside the pool.
class ForeignConnection {
 public:
  explicit ForeignConnection(const std::string& path) : file_(path) { EXPECT_TRUE(file_.ok()); }
  // exec answers with an error text, so the empty text means the statement succeeded.
  void run(const char* sql) { EXPECT_EQ(file_.exec(sql), "") << sql; }

 private:
  support::DatabaseFile file_;
};

class StoreDbTest : public support::StoreTest {
 protected:
  // Runs with a Context that is never stopped and has no deadline. Tests about cancelling call the
  // handle directly with a Context of their own.
  [[nodiscard]] Result<ExecResult> exec(std::string_view sql, Args args = {}) {
    return db_->exec(Context{}, sql, args);
  }
};

// ---- Connect ----

TEST(StoreConnectTest, MissingDirectoryFailsAsTheFirstSettingAndCreatesNothing) {
  TempDir dir;
  // Only the directory is missing. SQLite can create a database file but not the directories above
  // it, so opening has to fail.
  const auto missing = dir.path() / "no-such-dir";
  auto db = Connect(Context{}, (missing / "x.db").string());
  ASSERT_FALSE(db.has_value());
  // The failure is reported under the first setting that Connect applies, and the 14 in the text
  // is the same SQLITE_CANTOPEN that storeCode carries.
  EXPECT_EQ(db.error().text,
            "pragma \"PRAGMA journal_mode=WAL;\": unable to open database file (14)");
  EXPECT_EQ(db.error().kind, ErrorKind::kStore);
  EXPECT_EQ(db.error().storeCode, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreConnectTest, UriPathWithParametersOpensThatFile) {
  TempDir dir;
  const std::string file = dir.file("uri.db");
  // The file: prefix makes this a URI, so the part after the question mark holds parameters and is
  // not part of the name. mode=rwc allows the file to be created.
  auto db = mustConnect("file:" + file + "?mode=rwc&cache=private");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(Migrate(*db).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
  // The migration seeds five departments; finding them shows that the schema went into a working
  // database.
  EXPECT_EQ(countRows(*db, "SELECT count(*) FROM departments"), 5);
  // Reads the mode back from the database, to show that the connection settings are applied to a
  // URI path as well.
  std::string mode;
  ASSERT_TRUE(db->queryRow(Context{}, "PRAGMA journal_mode", {}, [&](const Row& r) {
                  return r.scan(0, mode);
                }).has_value());
  EXPECT_EQ(mode, "wal");
}

TEST(StoreConnectTest, QuestionMarkEndsAPlainPath) {
  TempDir dir;
  // There is no file: prefix here, yet the text from the question mark on must not end up in the
  // file name.
  auto db = mustConnect(dir.file("plain.db") + "?cache=shared");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(Migrate(*db).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.file("plain.db")));
  // Walks the whole directory, so side files such as the write-ahead log are checked for a stray
  // question mark too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find('?'), std::string::npos) << entry.path();
  }
}

TEST(StoreConnectTest, EveryPoolConnectionEnforcesForeignKeys) {
  TempDir dir;
  auto db = mustConnect(dir.file("fk.db"));
  ASSERT_NE(db, nullptr);
  // Hold several readers at once so the pool has to open new connections.
  constexpr int kDepth = 4;
  std::vector<std::int64_t> seen;
  // Each level queries again from inside the callback of the level above, while that one still
  // holds its connection. With kDepth 4 the calls run from nest(0) to nest(3), where 3 + 1 < 4 is
  // false and the nesting ends. It is a std::function because a lambda cannot refer to itself by
  // name.
  std::function<Result<void>(int)> nest = [&](int depth) -> Result<void> {
    return db->queryRow(Context{}, "PRAGMA foreign_keys", {}, [&](const Row& r) -> Result<void> {
      std::int64_t on = 0;
      if (auto s = r.scan(0, on); !s) return s;
      seen.push_back(on);
      return depth + 1 < kDepth ? nest(depth + 1) : Result<void>{};
    });
  };
  ASSERT_TRUE(nest(0).has_value());
  // SQLite keeps foreign_keys per connection rather than in the database file, so a setting
  // applied to the first connection alone would leave zeros in this list.
  EXPECT_EQ(seen, std::vector<std::int64_t>(kDepth, 1));
  // The same number shows that the nested reads really were on four connections and did not share
  // one.
  EXPECT_EQ(db->stats().connectionsOpened, kDepth);
}

// ---- error texts ----

struct ErrorCase {
  // The statement is kept as a function and run inside the loop, so a failure is reported under
  // the name of its case.
  const char* name;
  std::function<Result<void>()> run;
  const char* text;
  int code;
};

// Reduces a write's result to success or error, so that writes and reads fit the one function type
// of the table.
template <class T>
[[nodiscard]] Result<void> dropValue(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

TEST_F(StoreDbTest, StoreFailuresCarryGenericTextMessageAndExtendedCode) {
  // The version is left out and takes the column's default. Two inserts with the same other keys
  // therefore clash on the unique key.
  const char* budget =
      "INSERT INTO budgets (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
      "created_by) VALUES (?, ?, ?, ?, ?, ?)";
  // Two cases depend on this row: the unique case repeats its key, and deleting department 1 fails
  // because this row refers to it.
  ASSERT_TRUE(exec(budget, {2026, 3, 1, 1, 10.0, "t"}).has_value());
  auto read = [&](const char* sql) {
    return db_->queryRow(Context{}, sql, {}, [](const Row&) { return Result<void>{}; });
  };
  // The constraint codes are SQLite's extended ones, the primary code 19 plus a multiple of 256:
  // CHECK 19 + 256 = 275, FOREIGN KEY 19 + 3 * 256 = 787, NOT NULL 19 + 5 * 256 = 1299, UNIQUE 19
  // + 8 * 256 = 2067. The last two cases have only the primary code 1.
  const ErrorCase cases[] = {
      {"check",
       [&] {
         return dropValue(exec(budget, {2026, 13, 1, 1, 10.0, "t"}));
       },
       "constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)", 275},
      {"unique",
       [&] {
         return dropValue(exec(budget, {2026, 3, 1, 1, 20.0, "t"}));
       },
       "constraint failed: UNIQUE constraint failed: budgets.fiscal_year, budgets.fiscal_period, "
       "budgets.version, budgets.department_id, budgets.gl_account_id (2067)",
       2067},
      {"foreign key on insert",
       [&] {
         return dropValue(exec(budget, {2026, 4, 999, 1, 1.0, "t"}));
       },
       "constraint failed: FOREIGN KEY constraint failed (787)", 787},
      {"foreign key on delete",
       [&] { return dropValue(exec("DELETE FROM departments WHERE id = ?", {1})); },
       "constraint failed: FOREIGN KEY constraint failed (787)", 787},
      {"not null",
       [&] {
         return dropValue(exec("INSERT INTO departments (code, name) VALUES (?, NULL)", {"X"}));
       },
       "constraint failed: NOT NULL constraint failed: departments.name (1299)", 1299},
      {"syntax on read", [&] { return read("SELEC 1"); },
       "SQL logic error: near \"SELEC\": syntax error (1)", 1},
      {"missing table on read", [&] { return read("SELECT * FROM nowhere"); },
       "SQL logic error: no such table: nowhere (1)", 1},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().kind, ErrorKind::kStore);
    EXPECT_EQ(r.error().storeCode, c.code);
  }
  // Only the row inserted at the start is left, so none of the failed inserts got through.
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM budgets"), 1);
}

TEST_F(StoreDbTest, ArgumentsBindAsIntegerRealAndTextAndCountIsChecked) {
  // Four parameters give four type names joined without a separator, in the order of the
  // arguments.
  std::string types;
  ASSERT_TRUE(db_->queryRow(Context{}, "SELECT typeof(?) || typeof(?) || typeof(?) || typeof(?)",
                            {7, 1.5, "x", std::string_view{}},
                            [&](const Row& r) { return r.scan(0, types); })
                  .has_value());
  // An empty view binds the empty text, never NULL.
  EXPECT_EQ(types, "integerrealtexttext");

  // One argument for two placeholders. SQLite treats an unbound parameter as NULL and would run
  // the statement anyway, so the count has to be checked before it.
  auto few = exec("UPDATE departments SET name = ? WHERE id = ?", {"x"});
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().text, "sql: expected 2 arguments, got 1");
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments WHERE name = 'x'"), 0);
}

// ---- changing statements ----

TEST_F(StoreDbTest, LastInsertIdIsTheRowThisStatementInsertedOrZero) {
  // The unique code lets the upsert and the ignored insert below run into an existing row.
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL "
                   "UNIQUE, n INTEGER NOT NULL)")
                  .has_value());
  const char* insert = "INSERT INTO t (code, n) VALUES (?, ?)";
  const char* upsert =
      "INSERT INTO t (code, n) VALUES (?, ?) ON CONFLICT(code) DO UPDATE SET n = excluded.n";
  const char* ignore = "INSERT OR IGNORE INTO t (code, n) VALUES (?, ?)";
  // Every statement takes (code, n); the number says which parameter goes where.
  struct Step {
    const char* name;
    const char* sql;
    const char* code;
    std::int64_t rows;
    bool inserts;  // lastInsertId is the id of `code`; otherwise 0
  };
  // The order matters, as each step works on what the earlier ones left. After the inserts the
  // table holds "a", "b" and "c", all with n = 7, so the update of codes other than "a" changes 2
  // rows and the delete finds "c". SQLite remembers the last inserted id per connection; a skipped
  // insert that passed it on would report the id of "a" instead of 0.
  const Step steps[] = {
      {"insert", insert, "a", 1, true},
      {"upsert that updates", upsert, "a", 1, false},
      {"insert or ignore that skips", ignore, "a", 0, false},
      {"upsert that inserts", upsert, "b", 1, true},
      {"insert or ignore that inserts", ignore, "c", 1, true},
      {"update", "UPDATE t SET n = ?2 WHERE code <> ?1", "a", 2, false},
      {"delete", "DELETE FROM t WHERE code = ?1 AND n = ?2", "c", 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = exec(s.sql, {s.code, 7});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->rowsAffected, s.rows);
    // The id is looked up by code instead of being written as a number, so the check does not
    // depend on how ids are handed out.
    const std::int64_t want =
        s.inserts ? countRows(*db_, "SELECT id FROM t WHERE code = ?", {s.code}) : 0;
    EXPECT_EQ(r->lastInsertId, want);
  }
  // A statement that is no INSERT, UPDATE or DELETE changes no row, whatever ran before it.
  auto ddl = exec("CREATE INDEX t_n ON t (n)");
  // SQLite's own change counter keeps the value of the last INSERT, UPDATE or DELETE. Passed on as
  // it is, it would give 1 here, from the delete before.
  ASSERT_TRUE(ddl.has_value());
  EXPECT_EQ(ddl->rowsAffected, 0);
  EXPECT_EQ(ddl->lastInsertId, 0);
}

// ---- queries ----

TEST_F(StoreDbTest, QueryRowWithoutRowsIsNoRows) {
  // Shows that the callback stays out of it when there is no row, so a caller's variables keep
  // their start values.
  bool called = false;
  auto r = db_->queryRow(Context{}, "SELECT id FROM departments WHERE code = ?", {"NOPE"},
                         [&](const Row&) {
                           called = true;
                           return Result<void>{};
                         });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sql: no rows in result set");
  // A kind of its own lets callers tell a missing row from a failure of the store.
  EXPECT_EQ(r.error().kind, ErrorKind::kNoRows);
  EXPECT_FALSE(called);
}

// Five departments match, yet the callback must run once, and the ORDER BY decides which row it
// sees.
TEST_F(StoreDbTest, QueryRowReadsOnlyTheFirstRow) {
  int calls = 0;
  std::string code;
  ASSERT_TRUE(db_->queryRow(Context{}, "SELECT code FROM departments ORDER BY id", {},
                            [&](const Row& r) {
                              ++calls;
                              return r.scan(0, code);
                            })
                  .has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, "ENG");
}

TEST_F(StoreDbTest, QueryStopsAtTheCallbacksErrorAndReturnsItUnchanged) {
  std::vector<std::string> codes;
  auto r = db_->query(Context{}, "SELECT code FROM departments ORDER BY id", {},
                      [&](const Row& row) -> Result<void> {
                        std::string c;
                        if (auto s = row.scan(0, c); !s) return s;
                        codes.push_back(c);
                        // Fails on the second row, after its code was stored. That is why two
                        // codes are expected and the remaining three rows are never handed over.
                        if (codes.size() == 2) return fail(Error("stop here", ErrorKind::kParse));
                        return {};
                      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "stop here");
  EXPECT_EQ(r.error().kind, ErrorKind::kParse);
  EXPECT_EQ(codes, (std::vector<std::string>{"ENG", "SALES"}));
  // The cursor was released: the same statement runs again from its first row.
  codes.clear();
  ASSERT_TRUE(db_->query(Context{}, "SELECT code FROM departments ORDER BY id", {},
                         [&](const Row& row) -> Result<void> {
                           std::string c;
                           if (auto s = row.scan(0, c); !s) return s;
                           codes.push_back(c);
                           return {};
                         })
                  .has_value());
  // A cursor left standing after the second row would give 3 here instead of 5.
  EXPECT_EQ(codes.size(), 5u);
}

TEST_F(StoreDbTest, QueryReturnsAStepErrorAfterTheRowsBeforeIt) {
  // The third row asks for abs of the smallest 64-bit integer, whose positive value does not fit.
  // The error thus arises while stepping, when rows 1 and 2 have already reached the callback.
  std::vector<std::int64_t> seen;
  auto r =
      db_->query(Context{},
                 "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
                 "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM c",
                 {}, [&](const Row& row) -> Result<void> {
                   std::int64_t v = 0;
                   if (auto s = row.scan(0, v); !s) return s;
                   seen.push_back(v);
                   return {};
                 });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "SQL logic error: integer overflow (1)");
  EXPECT_EQ(r.error().kind, ErrorKind::kStore);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

// ---- scanning ----

enum class Want { kInt, kDouble, kText };

// Exactly one of value and error is set in a case, and the test branches on value.
struct ScanCase {
  const char* expr;  // the third column of the row
  Want want;
  const char* value;  // the scanned value as text, or nullptr when `error` is expected
  const char* error;
};

// Stream output drops trailing zeros, so 12.25 is shown as "12.25"; std::to_string would give
// "12.250000". Its default of six significant digits is enough for the values used here.
std::string show(double d) {
  std::ostringstream os;
  os << d;
  return os.str();
}

TEST_F(StoreDbTest, ScanConvertsOnlyWhatItCanRepresentExactly) {
  // The index counts from 0, so the third column is 2, and the name is the alias that the query
  // gives it.
  const std::string prefix = "sql: Scan error on column index 2, name \"amount\": ";
  // A real converts to an integer only when it has no fraction: 2.0 does, 1.5 does not. A text has
  // to be an integer as a whole, so '+17' passes while ' 17' and '1.5' are refused as syntax. NULL
  // is refused for all three targets; it never turns into 0 or an empty text.
  const ScanCase cases[] = {
      {"42", Want::kInt, "42", nullptr},
      {"-9223372036854775808", Want::kInt, "-9223372036854775808", nullptr},
      {"2.0", Want::kInt, "2", nullptr},
      {"'17'", Want::kInt, "17", nullptr},
      {"'+17'", Want::kInt, "17", nullptr},
      {"1.5", Want::kInt, nullptr, "converting 1.5 to int64: not an integer"},
      {"1e300", Want::kInt, nullptr, "converting 1e+300 to int64: value out of range"},
      {"'abc'", Want::kInt, nullptr, "converting \"abc\" to int64: invalid syntax"},
      {"' 17'", Want::kInt, nullptr, "converting \" 17\" to int64: invalid syntax"},
      {"'1.5'", Want::kInt, nullptr, "converting \"1.5\" to int64: invalid syntax"},
      {"'99999999999999999999'", Want::kInt, nullptr,
       "converting \"99999999999999999999\" to int64: value out of range"},
      {"NULL", Want::kInt, nullptr, "converting NULL to int64 is unsupported"},
      {"12.25", Want::kDouble, "12.25", nullptr},
      {"7", Want::kDouble, "7", nullptr},
      {"'2.5'", Want::kDouble, "2.5", nullptr},
      {"'abc'", Want::kDouble, nullptr, "converting \"abc\" to double: invalid syntax"},
      {"''", Want::kDouble, nullptr, "converting \"\" to double: invalid syntax"},
      {"'1e400'", Want::kDouble, nullptr, "converting \"1e400\" to double: value out of range"},
      {"NULL", Want::kDouble, nullptr, "converting NULL to double is unsupported"},
      {"'héllo'", Want::kText, "héllo", nullptr},
      {"''", Want::kText, "", nullptr},
      {"12", Want::kText, "12", nullptr},
      {"0.5", Want::kText, "0.5", nullptr},
      {"NULL", Want::kText, nullptr, "converting NULL to string is unsupported"},
  };
  for (const ScanCase& c : cases) {
    // The target is part of the trace because some expressions, such as 'abc' and NULL, appear
    // under more than one.
    SCOPED_TRACE(std::string(c.expr) + " as " + std::to_string(static_cast<int>(c.want)));
    // The two leading columns move the tested one to index 2, so an error that always named column
    // 0 would be noticed.
    const std::string sql = std::string("SELECT 1, 2, ") + c.expr + " AS amount";
    std::string got;
    auto r = db_->queryRow(Context{}, sql, {}, [&](const Row& row) -> Result<void> {
      EXPECT_EQ(row.columnCount(), 3);
      switch (c.want) {
        case Want::kInt: {
          std::int64_t v = 0;
          if (auto s = row.scan(2, v); !s) return s;
          got = std::to_string(v);
          return {};
        }
        case Want::kDouble: {
          double v = 0;
          if (auto s = row.scan(2, v); !s) return s;
          got = show(v);
          return {};
        }
        case Want::kText:
          return row.scan(2, got);
      }
      // The three targets return inside the switch; this gives the lambda a result on the
      // remaining path.
      return {};
    });
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(got, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, prefix + c.error);
    }
  }
}

TEST_F(StoreDbTest, ScanAllFillsInOrderAndStopsAtTheFirstFailure) {
  std::int64_t id = 0;
  std::string code;
  double amount = 0;
  // Three targets of different types, filled from left to right from columns 0, 1 and 2.
  ASSERT_TRUE(db_->queryRow(Context{}, "SELECT 3, 'MKTG', 1.25", {},
                            [&](const Row& r) { return r.scanAll(id, code, amount); })
                  .has_value());
  EXPECT_EQ(id, 3);
  EXPECT_EQ(code, "MKTG");
  EXPECT_EQ(amount, 1.25);

  // Two columns for three targets. The error names column 0, so scanning stopped there and never
  // came to the third target, which has no column.
  auto r = db_->queryRow(Context{}, "SELECT 'x' AS a, 'y' AS b", {}, [&](const Row& row) {
    std::int64_t a = 0;
    std::string b, c;
    return row.scanAll(a, b, c);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "sql: Scan error on column index 0, name \"a\": converting \"x\" to int64: invalid "
            "syntax");
}

// ---- the pool ----

TEST_F(StoreDbTest, AWarmPoolOpensAndPreparesNothingNew) {
  const char* insert = "INSERT INTO departments (code, name) VALUES (?, ?)";
  const char* read = "SELECT count(*) FROM departments WHERE code LIKE ?";
  // Together with the count below, this warms up the pool: both statements have now been prepared
  // and the connections they need are open.
  ASSERT_TRUE(exec(insert, {"W0", "warm"}).has_value());
  countRows(*db_, read, {"W%"});
  const Db::Stats warm = db_->stats();
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(exec(insert, {"W" + std::to_string(i), "warm"}).has_value());
    // "W0" from the warm-up counts too, so after round i there are i + 1 rows.
    EXPECT_EQ(countRows(*db_, read, {"W%"}), i + 1);
  }
  const Db::Stats after = db_->stats();
  // The texts of the two statements stay the same and only the arguments change. 50 more rounds
  // must therefore add no connection and no prepared statement.
  EXPECT_EQ(after.connectionsOpened, warm.connectionsOpened);
  EXPECT_EQ(after.statementsPrepared, warm.statementsPrepared);
}

TEST_F(StoreDbTest, ManyThreadsReadAndWriteAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 60;
  ASSERT_TRUE(exec("CREATE TABLE hits (id INTEGER PRIMARY KEY AUTOINCREMENT, who INTEGER NOT "
                   "NULL, n INTEGER NOT NULL)")
                  .has_value());
  // The threads only add to this counter, and the test checks it once after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captured
    // variables outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto w = db_->exec(Context{}, "INSERT INTO hits (who, n) VALUES (?, ?)", {t, i});
        if (!w || w->rowsAffected != 1 || w->lastInsertId <= 0) ++failures;
        std::int64_t mine = 0;
        auto r = db_->queryRow(Context{}, "SELECT count(*) FROM hits WHERE who = ?", {t},
                               [&](const Row& row) { return row.scan(0, mine); });
        // A thread must see its own acknowledged writes at once, whichever pooled connection
        // serves the read: after round i it has written i + 1 rows.
        if (!r || mine != i + 1) ++failures;
        int seen = 0;
        auto q = db_->query(Context{}, "SELECT code FROM departments", {}, [&](const Row& row) {
          std::string code;
          ++seen;
          return row.scan(0, code);
        });
        if (!q || seen != 5) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 12 threads with 60 rounds each make 720 rows; fewer would mean that an acknowledged insert was
  // lost.
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM hits"), kThreads * kRounds);
  EXPECT_EQ(countRows(*db_, "SELECT count(DISTINCT id) FROM hits"), kThreads * kRounds);
}

TEST_F(StoreDbTest, ClosedHandleRefusesEveryOperation) {
  // Closing while a query holds its connection: the query finishes, the connection is closed
  // when it comes back.
  int rows = 0;
  ASSERT_TRUE(db_->query(Context{}, "SELECT code FROM departments", {},
                         [&](const Row&) {
                           // Closes the handle from inside the query's own callback, on the first
                           // row. The other four rows still have to arrive, and close must not
                           // wait for this query, which could not end while close was waiting.
                           if (++rows == 1) db_->close();
                           return Result<void>{};
                         })
                  .has_value());
  EXPECT_EQ(rows, 5);

  std::vector<Error> errs;
  // Generic because the calls below return results of different types; only their errors are kept.
  auto keep = [&](const auto& r) {
    if (!r) errs.push_back(r.error());
  };
  keep(db_->exec(Context{}, "DELETE FROM budgets"));
  keep(db_->queryRow(Context{}, "SELECT 1", {}, [](const Row&) { return Result<void>{}; }));
  keep(db_->query(Context{}, "SELECT 1", {}, [](const Row&) { return Result<void>{}; }));
  keep(db_->ping(Context{}));
  keep(Migrate(*db_));
  // Five calls, five errors. A call that still succeeded would be missing here.
  ASSERT_EQ(errs.size(), 5u);
  for (const Error& e : errs) {
    EXPECT_EQ(e.kind, ErrorKind::kClosed);
    // Compares the end of the text, which leaves room for a prefix in front of it.
    EXPECT_TRUE(e.text.ends_with("sql: database is closed")) << e.text;
  }
  db_->close();  // closing twice is harmless
}

// ---- locks held by another process ----

struct Outcome {
  Result<ExecResult> result;
  Clock::duration took;
};

// The time covers the whole call, including any time spent queued behind other writes. The steady
// clock is not affected when the system time is set.
Outcome timedExec(Db& db, const Context& ctx, std::string_view sql, Args args = {}) {
  const auto start = Clock::now();
  auto r = db.exec(ctx, sql, args);
  return Outcome{std::move(r), Clock::now() - start};
}

TEST_F(StoreDbTest, WritesQueuedBehindAForeignLockAllFailAfterOneBudgetWhileReadsGoOn) {
  ForeignConnection other(path_);
  // Takes the write lock at once and keeps it until the ROLLBACK near the end, so the writes
  // started below cannot go through.
  other.run("BEGIN IMMEDIATE");
  constexpr int kWriters = 8;
  std::vector<std::future<Outcome>> writes;
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i] {
      return timedExec(*db_, Context{}, "INSERT INTO departments (code, name) VALUES (?, ?)",
                       {"Q" + std::to_string(i), "queued"});
    }));
  }
  // Gives the writes time to start waiting, so that the read below really runs beside them.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments"), 5);  // readers don't wait
  for (auto& w : writes) {
    Outcome o = w.get();
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().text, kBusyText);
    EXPECT_EQ(o.result.error().kind, ErrorKind::kStore);
    EXPECT_EQ(o.result.error().storeCode, SQLITE_BUSY);
    // One shared budget: nobody gives up early, and nobody waits for the writes ahead of it.
    EXPECT_GE(o.took, 4s);
    // If the writes used up their waiting time one after another, at 4 s or more each, the second
    // would already end at 8 s or later.
    EXPECT_LT(o.took, 8s);
  }
  // With the lock gone, the same handle has to work again. The 6 is the five seeded departments
  // plus 'AFTER', so none of the timed-out writes was carried out later.
  other.run("ROLLBACK");
  EXPECT_TRUE(exec("INSERT INTO departments (code, name) VALUES ('AFTER', 'after')").has_value());
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments"), 6);
}

// A write can wait in two places: at the database lock itself, or behind another write of the same
// handle that is waiting for that lock.
enum class WaitOn { kForeignLock, kOurWriter };
// A context ends either because a stop was requested or because its deadline passed, and the two
// give different errors.
enum class Ending { kStop, kDeadline };

// One combination of waiting place and ending, with the error it must give.
struct EndCase {
  const char* name;
  WaitOn waitOn;
  Ending ending;
  const char* text;
  ErrorKind kind;
};

TEST_F(StoreDbTest, AnEndedContextStopsAWaitingWriteAndWritesNothing) {
  const EndCase cases[] = {
      {"stop during busy wait", WaitOn::kForeignLock, Ending::kStop, "context canceled",
       ErrorKind::kCanceled},
      {"deadline during busy wait", WaitOn::kForeignLock, Ending::kDeadline,
       "context deadline exceeded", ErrorKind::kDeadlineExceeded},
      {"stop while queued for the writer", WaitOn::kOurWriter, Ending::kStop, "context canceled",
       ErrorKind::kCanceled},
      {"deadline while queued for the writer", WaitOn::kOurWriter, Ending::kDeadline,
       "context deadline exceeded", ErrorKind::kDeadlineExceeded},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignConnection other(path_);
    other.run("BEGIN IMMEDIATE");
    std::future<Outcome> ahead;
    if (c.waitOn == WaitOn::kOurWriter) {
      // A write of our own that holds the writer while it waits for the foreign lock.
      ahead = std::async(std::launch::async, [&] {
        // Changes no value but still needs the write lock, so it occupies the writer until the
        // foreign connection lets go.
        return timedExec(*db_, Context{}, "UPDATE departments SET name = name");
      });
      // Without this pause the tested write could come first and wait for the lock itself, which
      // is the other case.
      std::this_thread::sleep_for(150ms);
    }
    std::stop_source stop;
    // Both endings come after about 300 ms, when the write has already started to wait.
    const Context ctx = c.ending == Ending::kStop
                            ? Context(stop.get_token())
                            : Context(std::stop_token{}, Clock::now() + 300ms);
    // Declared after the stop source so that it is destroyed first. A jthread joins when
    // destroyed, so the thread cannot outlive the source it uses.
    std::jthread stopper;
    if (c.ending == Ending::kStop) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    Outcome o = timedExec(*db_, ctx, "INSERT INTO departments (code, name) VALUES ('GONE', 'x')");
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().text, c.text);
    EXPECT_EQ(o.result.error().kind, c.kind);
    EXPECT_LT(o.took, 3s);  // well inside the busy budget
    // Has to come before ahead.get(): the write ahead can finish only once the lock is free.
    other.run("ROLLBACK");
    if (ahead.valid()) {
      EXPECT_TRUE(ahead.get().result.has_value());
    }
    // Checked after the lock is released, when a write that had merely been left in the queue
    // would have had its chance to run.
    EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments WHERE code = 'GONE'"), 0);
  }
}

TEST_F(StoreDbTest, AnEndedContextInterruptsARunningQuery) {
  // Counts far enough to run for many seconds unless it is interrupted.
  const char* slow =
      "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
      "SELECT count(*) FROM c";
  // Taken before the slow queries, to show at the end that no connection had to be replaced.
  const Db::Stats before = db_->stats();
  for (Ending ending : {Ending::kStop, Ending::kDeadline}) {
    SCOPED_TRACE(ending == Ending::kStop ? "stop" : "deadline");
    std::stop_source stop;
    const Context ctx = ending == Ending::kStop ? Context(stop.get_token())
                                                : Context(std::stop_token{}, Clock::now() + 200ms);
    std::jthread stopper;
    if (ending == Ending::kStop) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    // The query yields its only row at the very end, so the context has to take effect in the
    // middle of a step; checking it between rows would come far too late.
    auto r = db_->queryRow(ctx, slow, {}, [](const Row&) { return Result<void>{}; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text,
              ending == Ending::kStop ? "context canceled" : "context deadline exceeded");
  }
  // The interrupted connection went back to the pool and serves the next read.
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments"), 5);
  // An unchanged number means that the interrupted connections were kept and not exchanged for new
  // ones.
  EXPECT_EQ(db_->stats().connectionsOpened, before.connectionsOpened);
}

TEST_F(StoreDbTest, AContextThatEndedBeforehandRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const Context stopped(stop.get_token());
  // The deadline is already one second in the past, so no waiting is needed.
  const Context late(std::stop_token{}, Clock::now() - 1s);
  for (const Context* ctx : {&stopped, &late}) {
    const char* want = ctx == &stopped ? "context canceled" : "context deadline exceeded";
    auto w = db_->exec(*ctx, "INSERT INTO departments (code, name) VALUES ('NO', 'no')");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, want);
    // Must stay false: even a query that needs no lock and would end at once may not hand over a
    // row.
    bool called = false;
    auto q = db_->query(*ctx, "SELECT 1", {}, [&](const Row&) {
      called = true;
      return Result<void>{};
    });
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().text, want);
    EXPECT_FALSE(called);
    auto p = db_->ping(*ctx);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text, want);
  }
  EXPECT_EQ(countRows(*db_, "SELECT count(*) FROM departments WHERE code = 'NO'"), 0);
}

// ---- writes of concurrent callers share one transaction ----

constexpr const char* kCreateG =
    "CREATE TABLE g (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, "
    "n INTEGER NOT NULL CHECK (n >= 0))";
// The code is unique and n must not be negative, so the choice of arguments decides whether this
// insert succeeds or which constraint it breaks.
constexpr const char* kInsertG = "INSERT INTO g (code, n) VALUES (?, ?)";
// Counts for minutes unless its Context stops it, then inserts one row.
constexpr const char* kSlowInsertG =
    "INSERT INTO g (code, n) WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c "
    "WHERE x < 4000000000) SELECT ?, count(*) FROM c";

// The codes in g, with their n, read through another handle: only what was committed.
std::vector<std::string> committedRows(const std::string& path) {
  // Opens a new handle for each call, which also works after the tested handle has been closed.
  auto other = mustConnect(path);
  std::vector<std::string> rows;
  // The empty list cannot pass unnoticed for an empty table, because mustConnect has already
  // recorded the failure.
  if (!other) return rows;
  auto r = other->query(Context{}, "SELECT code, n FROM g ORDER BY code", {},
                        [&](const Row& row) -> Result<void> {
                          std::string code;
                          std::int64_t n = 0;
                          if (auto s = row.scanAll(code, n); !s) return s;
                          // Joins code and n, so a row with n = 1 reads "a=1" and a whole table
                          // can be compared with one list.
                          rows.push_back(code + "=" + std::to_string(n));
                          return {};
                        });
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return rows;
}

// Looks the id up through another handle, so it finds only committed rows. The result is -1 if the
// connection fails or the code is not there.
std::int64_t idOf(const std::string& path, const std::string& code) {
  auto other = mustConnect(path);
  return other ? countRows(*other, "SELECT id FROM g WHERE code = ?", {code}) : -1;
}

// Keeps the writer waiting for another connection's lock with a write of its own, so that the
// writes started meanwhile queue up, and run as one transaction after release().
class HeldWriter {
 public:
  // The order is essential: first the foreign lock, then a write that reaches the writer and waits
  // for it.
  HeldWriter(Db& db, const std::string& path) : other_(path) {
    other_.run("BEGIN IMMEDIATE");
    ahead_ = std::async(std::launch::async, [&db] {
      return db.exec(Context{}, "UPDATE departments SET name = name WHERE id = 1");
    });
    // Lets the held write get to the writer before the constructor returns; otherwise a write of
    // the test could take its place.
    std::this_thread::sleep_for(150ms);
  }
  // Leaving the scope releases the writer, also when a test ends early on a failed assertion.
  // After an explicit release() the future is no longer valid, so nothing is released twice.
  ~HeldWriter() {
    if (ahead_.valid()) release();
  }
  void release() {
    // The lock must go before get() is called. The other way round, get() would wait until the
    // held write ran out of time and failed.
    other_.run("ROLLBACK");
    auto r = ahead_.get();
    EXPECT_TRUE(r.has_value()) << r.error().text;
  }

 private:
  ForeignConnection other_;
  std::future<Result<ExecResult>> ahead_;
};

TEST_F(StoreDbTest, AFailingStatementUndoesOnlyItselfAndTheRestOfItsTransactionCommits) {
  ASSERT_TRUE(exec(kCreateG).has_value());
  ASSERT_TRUE(exec(kInsertG, {"taken", 5}).has_value());
  // With n at 0, taking 1 away breaks the CHECK, which is what makes the update in the table below
  // fail.
  ASSERT_TRUE(exec(kInsertG, {"zero", 0}).has_value());
  struct Case {
    const char* name;
    const char* sql;  // takes (code, n)
    const char* code;
    int n;
    const char* error;  // nullptr: the statement succeeds
  };
  // The threads may queue up in a different order than listed. The outcomes do not depend on it,
  // because the failing statements fail on their own values or on the two rows committed above.
  const Case cases[] = {
      {"insert", kInsertG, "a", 1, nullptr},
      {"duplicate", kInsertG, "taken", 2,
       "constraint failed: UNIQUE constraint failed: g.code (2067)"},
      {"check", kInsertG, "c", -1, "constraint failed: CHECK constraint failed: n >= 0 (275)"},
      {"not null", "INSERT INTO g (code, n) VALUES (?, NULL + ?)", "d", 4,
       "constraint failed: NOT NULL constraint failed: g.n (1299)"},
      // Changes "taken" before it meets "zero": that change is undone with the statement.
      {"update failing midway", "UPDATE g SET n = n - ?2 WHERE code <> ?1", "a", 1,
       "constraint failed: CHECK constraint failed: n >= 0 (275)"},
      {"syntax", "INSERT INTO g (code, n) VALUES (?, ?", "e", 5,
       "SQL logic error: incomplete input (1)"},
      {"another insert", kInsertG, "b", 7, nullptr},
  };
  // Declared outside the block, since the results can be collected only after the block's end has
  // released the writer.
  std::vector<std::future<Result<ExecResult>>> writes;
  {
    HeldWriter held(*db_, path_);
    for (const Case& c : cases) {
      // c refers to an element of cases, which outlives the threads, so capturing it by reference
      // is fine although the loop moves on.
      writes.push_back(std::async(std::launch::async, [&] {
        return db_->exec(Context{}, c.sql, {c.code, c.n});
      }));
    }
    std::this_thread::sleep_for(200ms);  // every write is queued behind the held one
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = writes[i].get();
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->rowsAffected, 1);
      // Several inserts may share the transaction, yet each has to report the id of its own row
      // and not that of the last one inserted.
      EXPECT_EQ(r->lastInsertId, idOf(path_, c.code));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // "taken" is back at 5: the failed update had lowered it to 4 before it met "zero". Both good
  // inserts are committed despite the failures between them.
  EXPECT_EQ(committedRows(path_), (std::vector<std::string>{"a=1", "b=7", "taken=5", "zero=0"}));
}

// Each write of one shared transaction gets its own RETURNING row; a write whose callback fails
// is undone alone (its transaction is run again without it), and a statement that changes no
// row hands over none.
TEST_F(StoreDbTest, ExecRowHandsEachWriteItsOwnReturnedRow) {
  ASSERT_TRUE(exec(kCreateG).has_value());
  ASSERT_TRUE(exec(kInsertG, {"taken", 5}).has_value());
  // Returns the row as one text such as "a=1", which shows at once whose row a callback was given.
  constexpr const char* kInsertReturning =
      "INSERT INTO g (code, n) VALUES (?, ?) RETURNING code || '=' || n";
  struct Case {
    const char* name;
    const char* sql;  // takes (code, n)
    const char* code;
    int n;
    bool refuse;        // the callback answers an error
    const char* seen;   // what the callback kept; "" for no row
    const char* error;  // nullptr: the write succeeds
  };
  // A statement that matches no row is still a success and leaves seen empty. The insert of -1
  // leaves it empty as well, but as a failure: the CHECK stops it before there is a row to return.
  const Case cases[] = {
      {"insert", kInsertReturning, "a", 1, false, "a=1", nullptr},
      {"callback fails", kInsertReturning, "b", 2, true, "b=2", "refused by the callback"},
      {"changes nothing", "UPDATE g SET n = ?2 WHERE code = ?1 RETURNING code", "none", 3, false,
       "", nullptr},
      {"update", "UPDATE g SET n = ?2 WHERE code = ?1 RETURNING code || '=' || n", "taken", 6,
       false, "taken=6", nullptr},
      {"refused row", kInsertReturning, "c", -1, false, "",
       "constraint failed: CHECK constraint failed: n >= 0 (275)"},
      {"another insert", kInsertReturning, "d", 4, false, "d=4", nullptr},
  };
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<std::string> seen(std::size(cases));
  std::vector<std::future<Result<ExecResult>>> writes;
  {
    HeldWriter held(*db_, path_);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      writes.push_back(std::async(std::launch::async, [&, i] {
        const Case& c = cases[i];
        return db_->execRow(Context{}, c.sql, {c.code, c.n}, [&](const Row& row) -> Result<void> {
          // Scanning sets the text rather than adding to it, so the result stays the same if the
          // callback runs again when the transaction is repeated.
          if (auto r = row.scan(0, seen[i]); !r) return r;
          // Refuses after scanning, which is why "b=2" is seen although that row must not be
          // committed.
          if (c.refuse) return fail("refused by the callback");
          return {};
        });
      }));
    }
    // The pause lets the writes queue up, so that they share a transaction once the block ends.
    std::this_thread::sleep_for(200ms);  // every write is queued behind the held one
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = writes[i].get();
    EXPECT_EQ(seen[i], c.seen);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // "b" is missing because its callback refused it, and "taken" has the new value 6.
  EXPECT_EQ(committedRows(path_), (std::vector<std::string>{"a=1", "d=4", "taken=6"}));
}

TEST_F(StoreDbTest, ManyWritersAtOnceAreEachAcknowledgedOnlyForTheirOwnCommittedRow) {
  constexpr int kThreads = 32;
  constexpr int kWrites = 50;
  // i % 5 == 0 holds for i = 0, 5, ... 45, which gives the ten codes "shared-0" to "shared-9".
  constexpr int kShared = 10;  // every fifth write of each thread tries one of these codes
  ASSERT_TRUE(exec("CREATE TABLE m (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL "
                   "UNIQUE, who INTEGER NOT NULL, n INTEGER NOT NULL)")
                  .has_value());
  auto other = mustConnect(path_);  // sees only what is committed
  ASSERT_NE(other, nullptr);
  // Local to this test; it hides the struct of the same name used for timed writes above.
  struct Outcome {
    std::string code;
    Result<ExecResult> result;
    std::string seen;  // the row named by lastInsertId, read through `other` right after
  };
  // The outer vector has its full size from the start and each thread appends only to its own
  // inner one, so no lock is needed.
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        Outcome o;
        o.code = i % 5 == 0 ? "shared-" + std::to_string(i / 5)
                            : "t" + std::to_string(t) + "-" + std::to_string(i);
        o.result =
            db_->exec(Context{}, "INSERT INTO m (code, who, n) VALUES (?, ?, ?)", {o.code, t, i});
        // Read straight after the write returns and through another handle: the row is visible
        // there only if it was committed before the write was acknowledged.
        if (o.result) {
          auto r = other->queryRow(
              Context{}, "SELECT code || '/' || who || '/' || n FROM m WHERE id = ?",
              {o.result->lastInsertId}, [&](const Row& row) { return row.scan(0, o.seen); });
          // Puts the error where the row was expected, so the comparison below fails and shows it.
          if (!r) o.seen = r.error().text;
        }
        outcomes[t].push_back(std::move(o));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> sharedWins;
  int successes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      const Outcome& o = outcomes[t][i];
      SCOPED_TRACE(o.code + " by " + std::to_string(t));
      const bool shared = o.code.starts_with("shared-");
      if (o.result) {
        ++successes;
        if (shared) ++sharedWins[o.code];
        EXPECT_EQ(o.result->rowsAffected, 1);
        // The row holds code, thread and round, for example "t3-7/3/7". An id that belonged to
        // another thread's write would show here.
        EXPECT_EQ(o.seen, o.code + "/" + std::to_string(t) + "/" + std::to_string(i));
      } else {
        // Only a shared code can be taken already; the others contain the thread and the round and
        // so occur once.
        EXPECT_TRUE(shared) << o.result.error().text;
        EXPECT_EQ(o.result.error().text,
                  "constraint failed: UNIQUE constraint failed: m.code (2067)");
      }
    }
  }
  EXPECT_EQ(sharedWins.size(), static_cast<std::size_t>(kShared));
  for (const auto& [code, wins] : sharedWins) EXPECT_EQ(wins, 1) << code;
  // 32 * (50 - 10) + 10 = 1290: all writes with a code of their own, plus one winner for each
  // shared code.
  EXPECT_EQ(successes, kThreads * (kWrites - kShared) + kShared);
  // Compares the table with the acknowledgements: no row without a success, and no success without
  // a row.
  EXPECT_EQ(countRows(*other, "SELECT count(*) FROM m"), successes);
}

TEST_F(StoreDbTest, AStatementThatRollsBackTheWholeTransactionCostsNoOtherWrite) {
  ASSERT_TRUE(exec(kCreateG).has_value());
  // An interrupted INSERT rolls back the whole transaction it runs in. "a" runs before it in
  // the same transaction, "c" after it.
  std::stop_source stop;
  const Context stopped(stop.get_token());
  std::future<Result<ExecResult>> a, b, c;
  {
    // While the writer is held, the pauses between the three starts put the writes into the queue
    // in the order a, b, c.
    HeldWriter held(*db_, path_);
    a = std::async(std::launch::async, [&] { return db_->exec(Context{}, kInsertG, {"a", 1}); });
    std::this_thread::sleep_for(100ms);
    b = std::async(std::launch::async, [&] { return db_->exec(stopped, kSlowInsertG, {"b"}); });
    std::this_thread::sleep_for(100ms);
    c = std::async(std::launch::async, [&] { return db_->exec(Context{}, kInsertG, {"c", 3}); });
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);  // "a" has run, "b" is running
  // Has to wait until the slow insert is running. Stopped while still queued, it would simply be
  // left out and nothing would be rolled back.
  stop.request_stop();
  auto ra = a.get(), rb = b.get(), rc = c.get();
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().text, "context canceled");
  // The rollback undid the first run of "a" as well, so this success must stand for a repeated run
  // that was committed.
  ASSERT_TRUE(ra.has_value()) << ra.error().text;
  ASSERT_TRUE(rc.has_value()) << rc.error().text;
  // The reported id has to be that of the committed row, not one from the run that was undone.
  EXPECT_EQ(ra->lastInsertId, idOf(path_, "a"));
  EXPECT_EQ(rc->lastInsertId, idOf(path_, "c"));
  EXPECT_EQ(committedRows(path_), (std::vector<std::string>{"a=1", "c=3"}));
}

TEST_F(StoreDbTest, AWriteStoppedWhileQueuedBehindASlowOneReturnsAtOnceAndNeverRuns) {
  ASSERT_TRUE(exec(kCreateG).has_value());
  std::stop_source slowStop;
  const Context slowCtx(slowStop.get_token());
  // Occupies the writer with a running statement instead of a lock wait, so nothing but its own
  // stop can end it soon.
  auto slow =
      std::async(std::launch::async, [&] { return db_->exec(slowCtx, kSlowInsertG, {"slow"}); });
  std::this_thread::sleep_for(200ms);
  std::stop_source stop;
  const Context ctx(stop.get_token());
  // Has a context of its own, so stopping it leaves the slow write alone.
  auto queued = std::async(std::launch::async, [&] {
    return db_->exec(ctx, kInsertG, {"queued", 1});
  });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  const auto stoppedAt = Clock::now();
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text, "context canceled");
  EXPECT_EQ(q.error().kind, ErrorKind::kCanceled);
  EXPECT_LT(Clock::now() - stoppedAt, 3s);  // well inside the busy budget it would wait out
  // The slow write is still running, so the queued one came back by itself and not because the
  // writer had become free.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "returned before the slow write";
  // Needed before slow.get(), which would otherwise wait for minutes.
  slowStop.request_stop();
  auto s = slow.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "context canceled");
  // The writer has gone past the place of the stopped write in the queue.
  ASSERT_TRUE(exec(kInsertG, {"after", 2}).has_value());
  // "queued" is absent although a later write went through, so the stopped write was dropped and
  // not merely delayed.
  EXPECT_EQ(committedRows(path_), (std::vector<std::string>{"after=2"}));
}

TEST_F(StoreDbTest, CloseFailsQueuedWritesAndWaitsForTheOneInFlight) {
  ASSERT_TRUE(exec(kCreateG).has_value());
  std::stop_source slowStop;
  const Context slowCtx(slowStop.get_token());
  auto slow =
      std::async(std::launch::async, [&] { return db_->exec(slowCtx, kSlowInsertG, {"slow"}); });
  std::this_thread::sleep_for(200ms);
  auto queued = std::async(std::launch::async, [&] {
    return db_->exec(Context{}, kInsertG, {"queued", 1});
  });
  std::this_thread::sleep_for(200ms);
  // Runs on a thread of its own because close() blocks until the slow write has ended, and that
  // write is stopped further down.
  auto closer = std::async(std::launch::async, [&] { db_->close(); });
  // Returns while the slow write is still running, so close() fails the queued writes first and
  // does not leave them waiting for it.
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text, "sql: database is closed");
  EXPECT_EQ(q.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout) << "close did not wait";
  // Lets the slow write end and with it close(); the two get() calls below depend on this.
  slowStop.request_stop();
  closer.get();
  auto s = slow.get();
  ASSERT_FALSE(s.has_value());
  // The write in flight reports the end of its own context and not the closing of the handle.
  EXPECT_EQ(s.error().text, "context canceled");
  auto later = exec(kInsertG, {"later", 1});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, ErrorKind::kClosed);
  // None of the three writes left a row. The table is read through a new handle, since the tested
  // one is closed.
  EXPECT_TRUE(committedRows(path_).empty());
}

// SQLite has no boolean column type, so flags are stored as integers; fixing true at 1 matters to
// queries that compare a flag with 1.
TEST(StoreBoolToIntTest, FlagsAreOneAndZero) {
  EXPECT_EQ(boolToInt(true), 1);
  EXPECT_EQ(boolToInt(false), 0);
}

}  // namespace
}  // namespace vantrel::store
