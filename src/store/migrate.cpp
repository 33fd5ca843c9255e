// The schema and its versions: the ordered list of migrations, the seed rows, and the start-up
// run that applies what a file has not seen yet.
#include "store/migrate.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "store/connection.hpp"
#include "store/maintenance.hpp"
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

// Version 2: what the reports over ranges of months read (store/report_repo.cpp).
//
// Two covering indexes, so one department's months are read from the index alone; and totals
// per year, version, department, month and account type of the budget lines (per year,
// department, month and type of the actuals), so a report of the whole company reads a few
// thousand totals instead of millions of lines. Triggers keep the totals in the transaction of
// every write, whoever makes it: inserts, updates and deletes of lines, and an account that
// changes its type. A total is exact: each amount is split into its whole part (CAST AS
// INTEGER) and the rest in units of 2^-62, also truncated (the *_amount_parts views), and the
// parts add up as integers, the fraction kept in [0, 2^62) with its carry moved into the
// units; AmountSum (store/report_repo.hpp) does the same in C++. A total whose last line goes
// is removed. A line replaced by INSERT OR REPLACE would not reach the delete trigger; nothing
// in this system writes that way.

// Joins string literals at compile time, for statements that share their parts.
template <std::size_t... N>
constexpr auto sqlText(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

template <std::size_t N>
constexpr std::string_view asSQL(const std::array<char, N>& text) {
  return {text.data(), N - 1};
}

constexpr std::string_view kCreateBudgetsReportIndex =
    "CREATE INDEX budgets_report ON budgets (fiscal_year, version, department_id, "
    "fiscal_period, gl_account_id, amount)";

constexpr std::string_view kCreateActualsReportIndex =
    "CREATE INDEX actuals_report ON actuals (fiscal_year, department_id, fiscal_period, "
    "gl_account_id, amount)";

constexpr std::string_view kCreateBudgetTotals =
    "CREATE TABLE budget_totals ( fiscal_year INTEGER NOT NULL, version TEXT NOT NULL, "
    "department_id INTEGER NOT NULL, fiscal_period INTEGER NOT NULL, gl_type TEXT NOT NULL, "
    "units INTEGER NOT NULL, fraction INTEGER NOT NULL, lines INTEGER NOT NULL, "
    "PRIMARY KEY (fiscal_year, version, department_id, fiscal_period, gl_type) ) WITHOUT ROWID";

constexpr std::string_view kCreateActualTotals =
    "CREATE TABLE actual_totals ( fiscal_year INTEGER NOT NULL, department_id INTEGER NOT NULL, "
    "fiscal_period INTEGER NOT NULL, gl_type TEXT NOT NULL, units INTEGER NOT NULL, "
    "fraction INTEGER NOT NULL, lines INTEGER NOT NULL, "
    "PRIMARY KEY (fiscal_year, department_id, fiscal_period, gl_type) ) WITHOUT ROWID";

constexpr std::string_view kCreateBudgetAmountParts =
    "CREATE VIEW budget_amount_parts AS SELECT b.id AS id, b.fiscal_year AS fiscal_year, "
    "b.version AS version, b.department_id AS department_id, b.fiscal_period AS fiscal_period, "
    "b.gl_account_id AS gl_account_id, g.type AS gl_type, CAST(b.amount AS INTEGER) AS units, "
    "CAST((b.amount - CAST(b.amount AS INTEGER)) * 4611686018427387904.0 AS INTEGER) AS fraction "
    "FROM budgets b JOIN gl_accounts g ON g.id = b.gl_account_id";

constexpr std::string_view kCreateActualAmountParts =
    "CREATE VIEW actual_amount_parts AS SELECT a.id AS id, a.fiscal_year AS fiscal_year, "
    "a.department_id AS department_id, a.fiscal_period AS fiscal_period, "
    "a.gl_account_id AS gl_account_id, g.type AS gl_type, CAST(a.amount AS INTEGER) AS units, "
    "CAST((a.amount - CAST(a.amount AS INTEGER)) * 4611686018427387904.0 AS INTEGER) AS fraction "
    "FROM actuals a JOIN gl_accounts g ON g.id = a.gl_account_id";

// The parts of the statements that add lines' parts, normalised, to their totals: one line
// joins (+1) or leaves (-1) the total of its key and account type.
constexpr char kIntoBudgetTotals[] =
    "INSERT INTO budget_totals (fiscal_year, version, department_id, fiscal_period, gl_type, "
    "units, fraction, lines) SELECT fiscal_year, version, department_id, fiscal_period, ";
constexpr char kIntoActualTotals[] =
    "INSERT INTO actual_totals (fiscal_year, department_id, fiscal_period, gl_type, units, "
    "fraction, lines) SELECT fiscal_year, department_id, fiscal_period, ";
constexpr char kJoins[] = ", units + (fraction >> 62), fraction & 4611686018427387903, 1 FROM ";
constexpr char kLeaves[] =
    ", -units + ((-fraction) >> 62), (-fraction) & 4611686018427387903, -1 FROM ";
constexpr char kAddToBudgetTotals[] =
    " ON CONFLICT (fiscal_year, version, department_id, fiscal_period, gl_type) DO UPDATE SET "
    "units = units + excluded.units + ((fraction + excluded.fraction) >> 62), "
    "fraction = (fraction + excluded.fraction) & 4611686018427387903, "
    "lines = lines + excluded.lines; ";
constexpr char kAddToActualTotals[] =
    " ON CONFLICT (fiscal_year, department_id, fiscal_period, gl_type) DO UPDATE SET "
    "units = units + excluded.units + ((fraction + excluded.fraction) >> 62), "
    "fraction = (fraction + excluded.fraction) & 4611686018427387903, "
    "lines = lines + excluded.lines; ";
constexpr char kDropEmptyBudgetTotals[] =
    "DELETE FROM budget_totals WHERE fiscal_year = old.fiscal_year AND version = old.version "
    "AND department_id = old.department_id AND fiscal_period = old.fiscal_period AND "
    "lines = 0; ";
constexpr char kDropEmptyActualTotals[] =
    "DELETE FROM actual_totals WHERE fiscal_year = old.fiscal_year AND department_id = "
    "old.department_id AND fiscal_period = old.fiscal_period AND lines = 0; ";
constexpr char kBudgetKeyChanged[] =
    " WHEN old.amount IS NOT new.amount OR old.version IS NOT new.version OR "
    "old.fiscal_year IS NOT new.fiscal_year OR old.fiscal_period IS NOT new.fiscal_period OR "
    "old.department_id IS NOT new.department_id OR old.gl_account_id IS NOT new.gl_account_id "
    "OR old.id IS NOT new.id BEGIN ";
constexpr char kActualKeyChanged[] =
    " WHEN old.amount IS NOT new.amount OR old.fiscal_year IS NOT new.fiscal_year OR "
    "old.fiscal_period IS NOT new.fiscal_period OR old.department_id IS NOT new.department_id "
    "OR old.gl_account_id IS NOT new.gl_account_id OR old.id IS NOT new.id BEGIN ";

constexpr auto kBackfillBudgetTotals = sqlText(
    kIntoBudgetTotals, "gl_type", kJoins, "budget_amount_parts WHERE true", kAddToBudgetTotals);
constexpr auto kBackfillActualTotals = sqlText(
    kIntoActualTotals, "gl_type", kJoins, "actual_amount_parts WHERE true", kAddToActualTotals);

// A line leaves its total before it is deleted or changed (while the view still shows it) and
// joins its total after it is inserted or changed.
constexpr auto kBudgetInsertTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_insert AFTER INSERT ON budgets BEGIN ", kIntoBudgetTotals,
    "gl_type", kJoins, "budget_amount_parts WHERE id = new.id", kAddToBudgetTotals, "END");
constexpr auto kBudgetDeleteTrigger =
    sqlText("CREATE TRIGGER budgets_totals_delete BEFORE DELETE ON budgets BEGIN ",
            kIntoBudgetTotals, "gl_type", kLeaves, "budget_amount_parts WHERE id = old.id",
            kAddToBudgetTotals, kDropEmptyBudgetTotals, "END");
constexpr auto kBudgetUpdateOldTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_update_old BEFORE UPDATE OF id, fiscal_year, "
    "fiscal_period, version, department_id, gl_account_id, amount ON budgets",
    kBudgetKeyChanged, kIntoBudgetTotals, "gl_type", kLeaves,
    "budget_amount_parts WHERE id = old.id", kAddToBudgetTotals, "END");
constexpr auto kBudgetUpdateNewTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_update_new AFTER UPDATE OF id, fiscal_year, "
    "fiscal_period, version, department_id, gl_account_id, amount ON budgets",
    kBudgetKeyChanged, kIntoBudgetTotals, "gl_type", kJoins,
    "budget_amount_parts WHERE id = new.id", kAddToBudgetTotals, kDropEmptyBudgetTotals, "END");
constexpr auto kActualInsertTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_insert AFTER INSERT ON actuals BEGIN ", kIntoActualTotals,
    "gl_type", kJoins, "actual_amount_parts WHERE id = new.id", kAddToActualTotals, "END");
constexpr auto kActualDeleteTrigger =
    sqlText("CREATE TRIGGER actuals_totals_delete BEFORE DELETE ON actuals BEGIN ",
            kIntoActualTotals, "gl_type", kLeaves, "actual_amount_parts WHERE id = old.id",
            kAddToActualTotals, kDropEmptyActualTotals, "END");
constexpr auto kActualUpdateOldTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_update_old BEFORE UPDATE OF id, fiscal_year, "
    "fiscal_period, department_id, gl_account_id, amount ON actuals",
    kActualKeyChanged, kIntoActualTotals, "gl_type", kLeaves,
    "actual_amount_parts WHERE id = old.id", kAddToActualTotals, "END");
constexpr auto kActualUpdateNewTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_update_new AFTER UPDATE OF id, fiscal_year, "
    "fiscal_period, department_id, gl_account_id, amount ON actuals",
    kActualKeyChanged, kIntoActualTotals, "gl_type", kJoins,
    "actual_amount_parts WHERE id = new.id", kAddToActualTotals, kDropEmptyActualTotals, "END");

// An account that changes its type moves its lines from the old type's totals to the new
// type's (the views show the new type already, so the old one is named).
constexpr auto kAccountTypeTrigger = sqlText(
    "CREATE TRIGGER gl_accounts_totals_type AFTER UPDATE OF type ON gl_accounts "
    "WHEN old.type IS NOT new.type BEGIN ",
    kIntoBudgetTotals, "old.type", kLeaves, "budget_amount_parts WHERE gl_account_id = new.id",
    kAddToBudgetTotals, kIntoBudgetTotals, "new.type", kJoins,
    "budget_amount_parts WHERE gl_account_id = new.id", kAddToBudgetTotals,
    "DELETE FROM budget_totals WHERE gl_type = old.type AND lines = 0; ", kIntoActualTotals,
    "old.type", kLeaves, "actual_amount_parts WHERE gl_account_id = new.id", kAddToActualTotals,
    kIntoActualTotals, "new.type", kJoins, "actual_amount_parts WHERE gl_account_id = new.id",
    kAddToActualTotals, "DELETE FROM actual_totals WHERE gl_type = old.type AND lines = 0; END");

constexpr std::string_view kReportTotals[] = {
    kCreateBudgetsReportIndex,
    kCreateActualsReportIndex,
    kCreateBudgetTotals,
    kCreateActualTotals,
    kCreateBudgetAmountParts,
    kCreateActualAmountParts,
    asSQL(kBackfillBudgetTotals),
    asSQL(kBackfillActualTotals),
    asSQL(kBudgetInsertTrigger),
    asSQL(kBudgetDeleteTrigger),
    asSQL(kBudgetUpdateOldTrigger),
    asSQL(kBudgetUpdateNewTrigger),
    asSQL(kActualInsertTrigger),
    asSQL(kActualDeleteTrigger),
    asSQL(kActualUpdateOldTrigger),
    asSQL(kActualUpdateNewTrigger),
    asSQL(kAccountTypeTrigger),
};

// The migrations in order: the one at index i takes a file from version i to version i + 1.
// Append only; a released migration never changes, since files out there have run it.
constexpr std::span<const std::string_view> kMigrations[] = {
    kBaseTables,
    kReportTotals,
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
  if (sqlite3_open_v2(fileName(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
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
