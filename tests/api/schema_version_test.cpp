// Schema versions over the real binary: a new file (or PostgreSQL database) records the current
// version, a file made by the first release (version 0) is upgraded in place with every row
// kept, and a file or database from a newer release is refused untouched.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// The schema exactly as the first release created it, which recorded no version.
constexpr const char* kReleaseZeroSchema = R"sql(
CREATE TABLE IF NOT EXISTS departments ( id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, name TEXT NOT NULL, cost_center TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')) );
CREATE TABLE IF NOT EXISTS gl_accounts ( id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, description TEXT NOT NULL, type TEXT NOT NULL CHECK(type IN ('revenue','cogs','opex','capex','headcount')), favour_high INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1 );
CREATE TABLE IF NOT EXISTS budgets ( id INTEGER PRIMARY KEY AUTOINCREMENT, fiscal_year INTEGER NOT NULL, fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), version TEXT NOT NULL DEFAULT 'original' CHECK(version IN ('original','forecast_1','forecast_2','forecast_3')), department_id INTEGER NOT NULL REFERENCES departments(id), gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id), amount REAL NOT NULL, currency TEXT NOT NULL DEFAULT 'DKK', notes TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), UNIQUE(fiscal_year, fiscal_period, version, department_id, gl_account_id) );
CREATE TABLE IF NOT EXISTS actuals ( id INTEGER PRIMARY KEY AUTOINCREMENT, fiscal_year INTEGER NOT NULL, fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), department_id INTEGER NOT NULL REFERENCES departments(id), gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id), amount REAL NOT NULL, currency TEXT NOT NULL DEFAULT 'DKK', source TEXT NOT NULL DEFAULT '', ingested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')) , UNIQUE(fiscal_year, fiscal_period, department_id, gl_account_id) );
PRAGMA journal_mode=WAL;
)sql";

// Rows as that release's users left them: a renamed seed, an own department, a budget line and
// actuals with their own times.
constexpr const char* kReleaseZeroRows = R"sql(
INSERT INTO departments (code, name, cost_center, created_at) VALUES
  ('ENG', 'Engineering (renamed)', 'CC-100', '2025-01-01T00:00:00Z'),
  ('OPS', 'Operations', 'CC-900', '2025-01-02T00:00:00Z');
INSERT INTO gl_accounts (code, description, type, favour_high) VALUES
  ('4000', 'Subscription Revenue', 'revenue', 1), ('6300', 'Software Subscriptions', 'opex', 0);
INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, amount,
  currency, notes, created_by, created_at, updated_at) VALUES
  (2026, 3, 'original', 1, 2, 12000, 'DKK', 'seats', 'alice', '2025-02-01T00:00:00Z',
   '2025-02-02T00:00:00Z');
INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency,
  source, ingested_at) VALUES
  (2026, 3, 1, 2, 13250.5, 'DKK', 'ledger', '2025-03-31T17:45:12Z'),
  (2026, 3, 2, 1, 99.25, 'EUR', 'manual', '2025-04-01T08:00:00Z');
)sql";

void makeFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  const std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Every row of the four tables, in id order.
std::vector<std::string> allRows(const std::string& path) {
  std::vector<std::string> out;
  for (const char* table : {"departments", "gl_accounts", "budgets", "actuals"}) {
    for (auto& row : queryDatabase(path, std::string("SELECT * FROM ") + table + " ORDER BY id")) {
      out.push_back(std::string(table) + ": " + row);
    }
  }
  return out;
}

int fileVersion(const std::string& path) {
  const std::string v = queryValue(path, schemaVersionSQL());
  return v.empty() ? -1 : std::stoi(v);
}

// Starts the service on the file, checks it serves, and stops it.
void serveOnce(ServerProcess& srv) {
  ASSERT_TRUE(srv.waitReady()) << srv.stdoutText() << srv.stderrText();
  srv.signal(SIGTERM);
  const ExitStatus st = srv.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << srv.stdoutText();
}

TEST(SchemaVersion, NewFileRecordsTheCurrentVersionAndASecondStartKeepsIt) {
  ServerProcess srv;
  ASSERT_NO_FATAL_FAILURE(serveOnce(srv));
  const int version = fileVersion(srv.dbPath());
  EXPECT_GE(version, 1);
  ServerProcess::Options again;
  again.dbPath = srv.dbPath();
  ServerProcess second(again);
  ASSERT_NO_FATAL_FAILURE(serveOnce(second));
  EXPECT_EQ(fileVersion(srv.dbPath()), version);
}

TEST(SchemaVersion, ReleaseZeroFileIsUpgradedInPlaceWithEveryRow) {
  if (onPostgres()) GTEST_SKIP() << "release zero wrote SQLite files only";
  ServerProcess::Options opts;
  opts.start = false;
  ServerProcess fresh(opts);  // only for the version a new file gets
  ASSERT_TRUE(fresh.start());
  ASSERT_NO_FATAL_FAILURE(serveOnce(fresh));
  const int current = fileVersion(fresh.dbPath());

  ServerProcess srv(opts);
  ASSERT_NO_FATAL_FAILURE(
      makeFile(srv.dbPath(), std::string(kReleaseZeroSchema) + kReleaseZeroRows));
  ASSERT_EQ(fileVersion(srv.dbPath()), 0);
  const std::vector<std::string> before = allRows(srv.dbPath());

  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitReady()) << srv.stdoutText();
  // The rows answer as before: the report reads the old budget line and actual.
  const HttpResponse report =
      request(srv.port(), "GET", "/api/v1/variance?year=2026&period=3&dept=ENG");
  EXPECT_EQ(report.status, 200);
  EXPECT_NE(report.body.find(R"("budget":12000,"actual":13250.5)"), std::string::npos)
      << report.body;
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait().code, 0);

  EXPECT_EQ(fileVersion(srv.dbPath()), current);
  const std::vector<std::string> after = allRows(srv.dbPath());
  // Every old row is there unchanged; the only new rows are the seeds that were missing.
  for (const std::string& row : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << "lost: " << row;
  }
  EXPECT_EQ(queryValue(srv.dbPath(), "SELECT name FROM departments WHERE code = 'ENG'"),
            "Engineering (renamed)");
  EXPECT_EQ(queryValue(srv.dbPath(), "SELECT count(*) FROM departments"), "6");
  EXPECT_EQ(queryValue(srv.dbPath(), "SELECT count(*) FROM gl_accounts"), "12");
}

TEST(SchemaVersion, FileFromANewerReleaseIsRefusedUntouched) {
  ServerProcess::Options opts;
  opts.start = false;
  ServerProcess srv(opts);
  if (onPostgres()) {
    // A database whose schema a newer release made: only its version table is needed.
    ASSERT_EQ(DatabaseFile(srv.dbPath())
                  .exec("CREATE TABLE vantrel_schema_version ( version bigint NOT NULL ); "
                        "INSERT INTO vantrel_schema_version VALUES (1000)"),
              "");
  } else {
    ASSERT_NO_FATAL_FAILURE(
        makeFile(srv.dbPath(), std::string(kReleaseZeroSchema) + "PRAGMA user_version = 1000;"));
  }
  ASSERT_TRUE(srv.start());
  const ExitStatus st = srv.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  const auto lines = srv.stdoutLines();
  ASSERT_EQ(lines.size(), 1u) << srv.stdoutText();
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"migration failed","error":"migrate: )"
                          R"(database schema version 1000 is newer than this release's )"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(fileVersion(srv.dbPath()), 1000);
  // Not even the seeds ran (on PostgreSQL: no table was made).
  if (onPostgres()) {
    EXPECT_EQ(queryValue(srv.dbPath(),
                         "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                         "'public' AND table_name <> 'vantrel_schema_version'"),
              "0");
  } else {
    EXPECT_EQ(queryValue(srv.dbPath(), "SELECT count(*) FROM departments"), "0");
  }
}

}  // namespace
}  // namespace vantrel::apitest
