// The schema and its versions: the ordered list of migrations, the seed rows, and the start-up
// run that applies what a file has not seen yet.
#include "store/migrate.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "store/connection.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"

namespace vantrel::store {
namespace {

// Version 1: the four tables as the first release made them. A file of that release records
// version 0 and has these tables already; IF NOT EXISTS leaves them, and their rows, as they are.
constexpr std::string_view kCreateDepartments =
    "CREATE TABLE IF NOT EXISTS departments ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "code TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
    "cost_center TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')) )";

constexpr std::string_view kCreateGLAccounts =
    "CREATE TABLE IF NOT EXISTS gl_accounts ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "code TEXT NOT NULL UNIQUE, description TEXT NOT NULL, "
    "type TEXT NOT NULL CHECK(type IN ('revenue','cogs','opex','capex','headcount')), "
    "favour_high INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1 )";

constexpr std::string_view kCreateBudgets =
    "CREATE TABLE IF NOT EXISTS budgets ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "fiscal_year INTEGER NOT NULL, "
    "fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), "
    "version TEXT NOT NULL DEFAULT 'original' CHECK(version IN "
    "('original','forecast_1','forecast_2','forecast_3')), "
    "department_id INTEGER NOT NULL REFERENCES departments(id), "
    "gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id), "
    "amount REAL NOT NULL, currency TEXT NOT NULL DEFAULT 'DKK', "
    "notes TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "UNIQUE(fiscal_year, fiscal_period, version, department_id, gl_account_id) )";

constexpr std::string_view kCreateActuals =
    "CREATE TABLE IF NOT EXISTS actuals ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "fiscal_year INTEGER NOT NULL, "
    "fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), "
    "department_id INTEGER NOT NULL REFERENCES departments(id), "
    "gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id), "
    "amount REAL NOT NULL, currency TEXT NOT NULL DEFAULT 'DKK', "
    "source TEXT NOT NULL DEFAULT '', "
    "ingested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "UNIQUE(fiscal_year, fiscal_period, department_id, gl_account_id) )";

constexpr std::string_view kBaseTables[] = {
    kCreateDepartments,
    kCreateGLAccounts,
    kCreateBudgets,
    kCreateActuals,
};

// The migrations in order: the one at index i takes a file from version i to version i + 1.
// Append only; a released migration never changes, since files out there have run it.
constexpr std::span<const std::string_view> kMigrations[] = {
    kBaseTables,
};

// The reference rows, inserted at every start; a row whose code exists is skipped.
constexpr std::string_view kSeedDepartments =
    "INSERT OR IGNORE INTO departments (code, name, cost_center) VALUES "
    "('ENG', 'Engineering', 'CC-100'), "
    "('SALES', 'Sales', 'CC-200'), "
    "('MKTG', 'Marketing', 'CC-300'), "
    "('FINANCE', 'Finance & Operations', 'CC-400'), "
    "('PRODUCT', 'Product', 'CC-500')";

constexpr std::string_view kSeedGLAccounts =
    "INSERT OR IGNORE INTO gl_accounts (code, description, type, favour_high) VALUES "
    "('4000', 'Subscription Revenue', 'revenue', 1), "
    "('4100', 'Professional Services', 'revenue', 1), "
    "('5000', 'Cloud Infrastructure', 'cogs', 0), "
    "('5100', 'Third-party Licenses', 'cogs', 0), "
    "('6100', 'Salaries & Wages', 'headcount', 0), "
    "('6110', 'Employer Payroll Tax', 'headcount', 0), "
    "('6120', 'Employee Benefits', 'headcount', 0), "
    "('6300', 'Software Subscriptions', 'opex', 0), "
    "('6310', 'Travel & Entertainment', 'opex', 0), "
    "('6400', 'Marketing & Advertising', 'opex', 0), "
    "('6500', 'Consulting & Contractors', 'opex', 0), "
    "('6600', 'Office & Facilities', 'opex', 0)";

constexpr std::string_view kSeeds[] = {kSeedDepartments, kSeedGLAccounts};

constexpr int kLatest = static_cast<int>(std::size(kMigrations));

Error tooNew(int found) {
  return Error("database schema version " + std::to_string(found) +
               " is newer than this release's " + std::to_string(kLatest));
}

Result<int> userVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db));
  }
  const int rc = sqlite3_step(stmt);
  std::optional<Error> err;
  if (rc != SQLITE_ROW) err = sqliteError(db);
  const int version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  if (err) return fail(*err);
  return version;
}

// The file behind the handle, as SQLite resolved it; empty for a database without a file.
Result<std::string> mainFile(Db& db) {
  std::string file;
  auto r = db.query(Context{}, "PRAGMA database_list", {}, [&](const Row& row) -> Result<void> {
    std::string name;
    if (auto e = row.scan(1, name); !e) return e;
    if (name == "main") return row.scan(2, file);
    return {};
  });
  if (!r) return fail(r.error());
  return file;
}

// One migration: a write transaction taken at once (so two processes starting together
// queue up here), the version read again inside it, the statements and the new version.
Result<void> runMigration(Connection& conn, int from) {
  if (auto r = runAlone(conn, "BEGIN IMMEDIATE"); !r) return r;
  auto undo = [&](Error e) -> Result<void> {
    (void)runAlone(conn, "ROLLBACK");
    return fail(std::move(e));
  };
  auto seen = userVersion(conn.handle());
  if (!seen) return undo(seen.error());
  if (*seen > kLatest) return undo(tooNew(*seen));
  if (*seen == from) {
    for (std::string_view sql : kMigrations[from]) {
      if (auto r = runAlone(conn, sql); !r) return undo(r.error());
    }
    const std::string bump = "PRAGMA user_version = " + std::to_string(from + 1);
    if (auto r = runAlone(conn, bump); !r) return undo(r.error());
  }
  if (auto r = runAlone(conn, "COMMIT"); !r) return undo(r.error());
  return {};
}

Result<void> migrateFile(const std::string& file) {
  std::atomic<std::int64_t> prepared{0};
  auto conn = Connection::open(file, prepared);
  if (!conn) return fail(conn.error());
  auto version = userVersion((*conn)->handle());
  if (!version) return fail(version.error());
  if (*version > kLatest) return fail(tooNew(*version));
  for (int from = *version; from < kLatest; ++from) {
    if (auto r = runMigration(**conn, from); !r) return r;
  }
  return {};
}

// A database without a file (an in-memory one) has no second connection to run transactions
// on; its statements go through the handle one by one.
Result<void> migrateHandle(Db& db) {
  const Context background;
  std::int64_t version = 0;
  auto r = db.queryRow(background, "PRAGMA user_version", {},
                       [&](const Row& row) { return row.scan(0, version); });
  if (!r) return fail(r.error());
  if (version > kLatest) return fail(tooNew(static_cast<int>(version)));
  for (int from = static_cast<int>(version); from < kLatest; ++from) {
    for (std::string_view sql : kMigrations[from]) {
      if (auto e = db.exec(background, sql); !e) return fail(e.error());
    }
    const std::string bump = "PRAGMA user_version = " + std::to_string(from + 1);
    if (auto e = db.exec(background, bump); !e) return fail(e.error());
  }
  return {};
}

}  // namespace

int latestSchemaVersion() {
  return kLatest;
}

Result<void> Migrate(Db& db) {
  // Start-up work: no deadline and no cancellation.
  auto file = mainFile(db);
  if (!file) return fail(wrap("migrate: ", file.error()));
  auto migrated = file->empty() ? migrateHandle(db) : migrateFile(*file);
  if (!migrated) return fail(wrap("migrate: ", migrated.error()));
  // Each seed statement commits on its own, through the handle.
  for (std::string_view sql : kSeeds) {
    if (auto r = db.exec(Context{}, sql); !r) return fail(wrap("migrate: ", r.error()));
  }
  return {};
}

Result<int> readSchemaVersion(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = sqliteError(db);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyBudget.count()));
  auto version = userVersion(db);
  sqlite3_close_v2(db);
  return version;
}

}  // namespace vantrel::store
