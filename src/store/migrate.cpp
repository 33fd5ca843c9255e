// The schema and its versions: the ordered list of migrations, the seed rows, and the start-up
// run that applies what a file has not seen yet.
#include "store/migrate.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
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
// changes its type. They all run after the change, so a row that a conflict clause skips (OR
// IGNORE) changes no total. A total is exact: each amount is split into its whole part (CAST
// AS INTEGER) and the rest in units of 2^-62, also truncated, and the parts add up as integers,
// the fraction kept in [0, 2^62) with its carry moved into the units (an amount too large for
// that is counted apart); AmountSum (store/report_repo.hpp) does the same in C++. A total
// whose last line goes is removed. A row
// that REPLACE deletes to make room reaches no delete trigger (unless the connection enables
// recursive triggers); nothing in this system writes that way.

template <class T>
struct TextSize;
template <std::size_t N>
struct TextSize<char[N]> {
  static constexpr std::size_t value = N - 1;
};
template <std::size_t N>
struct TextSize<std::array<char, N>> {
  static constexpr std::size_t value = N - 1;
};

// Joins texts (literals or earlier joins) at compile time, for statements that share parts.
template <class... Parts>
constexpr auto sqlText(const Parts&... parts) {
  std::array<char, (TextSize<Parts>::value + ... + 1)> out{};
  std::size_t at = 0;
  ((std::copy_n(std::begin(parts), TextSize<Parts>::value, out.begin() + at),
    at += TextSize<Parts>::value),
   ...);
  return out;
}

template <std::size_t N>
constexpr std::string_view asSQL(const std::array<char, N>& text) {
  return {text.data(), N - 1};
}

// The split of the amount `a` into the columns units and fraction, and oversized: an amount of
// 2^61 or more in magnitude is left out of the sums and counted there instead, so that no total
// can overflow and a report can refuse to show a sum it does not hold. The columns' names start
// with `p`.
template <std::size_t N, std::size_t P>
constexpr auto amountPartsAs(const char (&a)[N], const char (&p)[P]) {
  return sqlText("CASE WHEN abs(", a, ") < 2305843009213693952.0 THEN CAST(", a,
                 " AS INTEGER) ELSE 0 END AS ", p, "units, CASE WHEN abs(", a,
                 ") < 2305843009213693952.0 THEN CAST((", a, " - CAST(", a,
                 " AS INTEGER)) * 4611686018427387904.0 AS INTEGER) ELSE 0 END AS ", p,
                 "fraction, abs(", a, ") >= 2305843009213693952.0 AS ", p, "oversized");
}
template <std::size_t N>
constexpr auto amountParts(const char (&a)[N]) {
  return amountPartsAs(a, "");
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
    "oversized INTEGER NOT NULL, PRIMARY KEY (fiscal_year, version, department_id, fiscal_period, "
    "gl_type) ) WITHOUT ROWID";

constexpr std::string_view kCreateActualTotals =
    "CREATE TABLE actual_totals ( fiscal_year INTEGER NOT NULL, department_id INTEGER NOT NULL, "
    "fiscal_period INTEGER NOT NULL, gl_type TEXT NOT NULL, units INTEGER NOT NULL, "
    "fraction INTEGER NOT NULL, lines INTEGER NOT NULL, oversized INTEGER NOT NULL, "
    "PRIMARY KEY (fiscal_year, department_id, fiscal_period, gl_type) ) WITHOUT ROWID";

// The statements' parts: the columns of a total; a line joining (+1) or leaving (-1) it with
// its parts normalised; the upsert that adds them; the removal of emptied totals.
constexpr char kIntoBudgetTotals[] =
    "INSERT INTO budget_totals (fiscal_year, version, department_id, fiscal_period, gl_type, "
    "units, fraction, lines, oversized) SELECT ";
constexpr char kIntoActualTotals[] =
    "INSERT INTO actual_totals (fiscal_year, department_id, fiscal_period, gl_type, units, "
    "fraction, lines, oversized) SELECT ";
constexpr char kJoins[] =
    ", units + (fraction >> 62), fraction & 4611686018427387903, 1, oversized ";
constexpr char kLeaves[] =
    ", -units + ((-fraction) >> 62), (-fraction) & 4611686018427387903, -1, -oversized ";
constexpr char kAddToBudgetTotals[] =
    " ON CONFLICT (fiscal_year, version, department_id, fiscal_period, gl_type) DO UPDATE SET "
    "units = units + excluded.units + ((fraction + excluded.fraction) >> 62), "
    "fraction = (fraction + excluded.fraction) & 4611686018427387903, "
    "lines = lines + excluded.lines, oversized = oversized + excluded.oversized; ";
constexpr char kAddToActualTotals[] =
    " ON CONFLICT (fiscal_year, department_id, fiscal_period, gl_type) DO UPDATE SET "
    "units = units + excluded.units + ((fraction + excluded.fraction) >> 62), "
    "fraction = (fraction + excluded.fraction) & 4611686018427387903, "
    "lines = lines + excluded.lines, oversized = oversized + excluded.oversized; ";
constexpr char kDropEmptyBudgetTotals[] =
    "DELETE FROM budget_totals WHERE fiscal_year = old.fiscal_year AND version = old.version "
    "AND department_id = old.department_id AND fiscal_period = old.fiscal_period AND "
    "lines = 0; ";
constexpr char kDropEmptyActualTotals[] =
    "DELETE FROM actual_totals WHERE fiscal_year = old.fiscal_year AND department_id = "
    "old.department_id AND fiscal_period = old.fiscal_period AND lines = 0; ";

// One line's key and parts, from a trigger's old or new row, the type from its account.
constexpr char kNewBudget[] =
    "new.fiscal_year, new.version, new.department_id, new.fiscal_period, g.type";
constexpr char kOldBudget[] =
    "old.fiscal_year, old.version, old.department_id, old.fiscal_period, g.type";
constexpr char kNewActual[] = "new.fiscal_year, new.department_id, new.fiscal_period, g.type";
constexpr char kOldActual[] = "old.fiscal_year, old.department_id, old.fiscal_period, g.type";
constexpr auto kNewParts = sqlText("FROM (SELECT ", amountParts("new.amount"),
                                   ") JOIN gl_accounts g ON g.id = new.gl_account_id WHERE true");
constexpr auto kOldParts = sqlText("FROM (SELECT ", amountParts("old.amount"),
                                   ") JOIN gl_accounts g ON g.id = old.gl_account_id WHERE true");

// Every stored line's key and parts, with the account's type.
constexpr char kBudgetKey[] = "b.fiscal_year, b.version, b.department_id, b.fiscal_period";
constexpr char kActualKey[] = "a.fiscal_year, a.department_id, a.fiscal_period";
constexpr char kBudgetColumns[] = "fiscal_year, version, department_id, fiscal_period";
constexpr char kActualColumns[] = "fiscal_year, department_id, fiscal_period";
constexpr auto kBudgetParts = sqlText(
    ", ", amountParts("b.amount"), " FROM budgets b JOIN gl_accounts g ON g.id = b.gl_account_id");
constexpr auto kActualParts = sqlText(
    ", ", amountParts("a.amount"), " FROM actuals a JOIN gl_accounts g ON g.id = a.gl_account_id");

constexpr auto kBackfillBudgetTotals =
    sqlText(kIntoBudgetTotals, kBudgetColumns, ", gl_type", kJoins, "FROM (SELECT ", kBudgetKey,
            ", g.type AS gl_type", kBudgetParts, ") WHERE true", kAddToBudgetTotals);
constexpr auto kBackfillActualTotals =
    sqlText(kIntoActualTotals, kActualColumns, ", gl_type", kJoins, "FROM (SELECT ", kActualKey,
            ", g.type AS gl_type", kActualParts, ") WHERE true", kAddToActualTotals);

constexpr auto kBudgetInsertTrigger =
    sqlText("CREATE TRIGGER budgets_totals_insert AFTER INSERT ON budgets BEGIN ",
            kIntoBudgetTotals, kNewBudget, kJoins, kNewParts, kAddToBudgetTotals, "END");
constexpr auto kBudgetDeleteTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_delete AFTER DELETE ON budgets BEGIN ", kIntoBudgetTotals,
    kOldBudget, kLeaves, kOldParts, kAddToBudgetTotals, kDropEmptyBudgetTotals, "END");
// A line that moves to another key or account leaves one total and joins another; a line whose
// amount alone changes adds the difference of its parts to its total, in one statement.
constexpr char kAmountDelta[] =
    ", (nunits - ounits) + ((nfraction - ofraction) >> 62), (nfraction - ofraction) & "
    "4611686018427387903, 0, noversized - ooversized ";
constexpr auto kDeltaParts = sqlText("FROM (SELECT ", amountPartsAs("new.amount", "n"), ", ",
                                     amountPartsAs("old.amount", "o"),
                                     ") JOIN gl_accounts g ON g.id = new.gl_account_id WHERE true");
constexpr auto kBudgetMoveTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_update AFTER UPDATE OF fiscal_year, fiscal_period, version, "
    "department_id, gl_account_id ON budgets WHEN old.version IS NOT new.version OR "
    "old.fiscal_year IS NOT new.fiscal_year OR old.fiscal_period IS NOT new.fiscal_period OR "
    "old.department_id IS NOT new.department_id OR old.gl_account_id IS NOT new.gl_account_id "
    "BEGIN ",
    kIntoBudgetTotals, kOldBudget, kLeaves, kOldParts, kAddToBudgetTotals, kIntoBudgetTotals,
    kNewBudget, kJoins, kNewParts, kAddToBudgetTotals, kDropEmptyBudgetTotals, "END");
constexpr auto kBudgetAmountTrigger = sqlText(
    "CREATE TRIGGER budgets_totals_amount AFTER UPDATE OF amount ON budgets WHEN old.amount IS "
    "NOT new.amount AND old.version IS new.version AND old.fiscal_year IS new.fiscal_year AND "
    "old.fiscal_period IS new.fiscal_period AND old.department_id IS new.department_id AND "
    "old.gl_account_id IS new.gl_account_id BEGIN ",
    kIntoBudgetTotals, kNewBudget, kAmountDelta, kDeltaParts, kAddToBudgetTotals, "END");
constexpr auto kActualInsertTrigger =
    sqlText("CREATE TRIGGER actuals_totals_insert AFTER INSERT ON actuals BEGIN ",
            kIntoActualTotals, kNewActual, kJoins, kNewParts, kAddToActualTotals, "END");
constexpr auto kActualDeleteTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_delete AFTER DELETE ON actuals BEGIN ", kIntoActualTotals,
    kOldActual, kLeaves, kOldParts, kAddToActualTotals, kDropEmptyActualTotals, "END");
constexpr auto kActualMoveTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_update AFTER UPDATE OF fiscal_year, fiscal_period, "
    "department_id, gl_account_id ON actuals WHEN old.fiscal_year IS NOT new.fiscal_year OR "
    "old.fiscal_period IS NOT new.fiscal_period OR old.department_id IS NOT new.department_id "
    "OR old.gl_account_id IS NOT new.gl_account_id BEGIN ",
    kIntoActualTotals, kOldActual, kLeaves, kOldParts, kAddToActualTotals, kIntoActualTotals,
    kNewActual, kJoins, kNewParts, kAddToActualTotals, kDropEmptyActualTotals, "END");
constexpr auto kActualAmountTrigger = sqlText(
    "CREATE TRIGGER actuals_totals_amount AFTER UPDATE OF amount ON actuals WHEN old.amount IS "
    "NOT new.amount AND old.fiscal_year IS new.fiscal_year AND old.fiscal_period IS "
    "new.fiscal_period AND old.department_id IS new.department_id AND old.gl_account_id IS "
    "new.gl_account_id BEGIN ",
    kIntoActualTotals, kNewActual, kAmountDelta, kDeltaParts, kAddToActualTotals, "END");

// An account that changes its type moves its lines from the old type's totals to the new
// type's.
constexpr auto kAccountTypeTrigger = sqlText(
    "CREATE TRIGGER gl_accounts_totals_type AFTER UPDATE OF type ON gl_accounts "
    "WHEN old.type IS NOT new.type BEGIN ",
    kIntoBudgetTotals, kBudgetColumns, ", old.type", kLeaves, "FROM (SELECT ", kBudgetKey,
    kBudgetParts, " WHERE b.gl_account_id = new.id) WHERE true", kAddToBudgetTotals,
    kIntoBudgetTotals, kBudgetColumns, ", new.type", kJoins, "FROM (SELECT ", kBudgetKey,
    kBudgetParts, " WHERE b.gl_account_id = new.id) WHERE true", kAddToBudgetTotals,
    "DELETE FROM budget_totals WHERE gl_type = old.type AND lines = 0; ", kIntoActualTotals,
    kActualColumns, ", old.type", kLeaves, "FROM (SELECT ", kActualKey, kActualParts,
    " WHERE a.gl_account_id = new.id) WHERE true", kAddToActualTotals, kIntoActualTotals,
    kActualColumns, ", new.type", kJoins, "FROM (SELECT ", kActualKey, kActualParts,
    " WHERE a.gl_account_id = new.id) WHERE true", kAddToActualTotals,
    "DELETE FROM actual_totals WHERE gl_type = old.type AND lines = 0; END");

// The totals of one scope made again from its lines, for a bulk write that runs with the
// triggers off (a batch import): the backfill above, narrowed to the scope by its index.
constexpr char kActualScope[] =
    " WHERE a.fiscal_year = ?1 AND a.department_id = ?2 AND a.fiscal_period = ?3";
constexpr char kBudgetScope[] =
    " WHERE b.fiscal_year = ?1 AND b.version = ?2 AND b.department_id = ?3 AND "
    "b.fiscal_period = ?4";
constexpr auto kRefillActualTotals =
    sqlText(kIntoActualTotals, kActualColumns, ", gl_type", kJoins, "FROM (SELECT ", kActualKey,
            ", g.type AS gl_type", kActualParts, kActualScope, ") WHERE true", kAddToActualTotals);
constexpr auto kRefillBudgetTotals =
    sqlText(kIntoBudgetTotals, kBudgetColumns, ", gl_type", kJoins, "FROM (SELECT ", kBudgetKey,
            ", g.type AS gl_type", kBudgetParts, kBudgetScope, ") WHERE true", kAddToBudgetTotals);
// The same totals summed per type in one pass over the scope's lines instead of one upsert per
// line: a line's normalised fraction (below 2^62) is summed in two halves of 31 bits, which no
// sum of lines can overflow, and the carries go to the units, so the stored parts are those the
// upserts would leave. A sum of units beyond 64 bits fails the statement (SQLite's sum() refuses
// to overflow, where the upserts' arithmetic turns into a real): the caller then runs the
// upserts, which keep their own behaviour.
constexpr char kSummedParts[] =
    ", units + (fraction >> 62) AS u, (fraction & 4611686018427387903) >> 31 AS h, fraction & "
    "2147483647 AS l, oversized";
constexpr char kSummedTotals[] =
    ", gl_type, su + (t >> 31), ((t & 2147483647) << 31) + (sl & 2147483647), n, so FROM (SELECT ";
constexpr char kSums[] =
    ", gl_type, sum(u) AS su, sum(h) + (sum(l) >> 31) AS t, sum(l) AS sl, count(*) AS n, "
    "sum(oversized) AS so FROM (SELECT ";
constexpr auto kSumActualTotals =
    sqlText(kIntoActualTotals, kActualColumns, kSummedTotals, kActualColumns, kSums, kActualColumns,
            ", gl_type", kSummedParts, " FROM (SELECT ", kActualKey, ", g.type AS gl_type",
            kActualParts, kActualScope, ")) GROUP BY ", kActualColumns, ", gl_type)");
constexpr auto kSumBudgetTotals =
    sqlText(kIntoBudgetTotals, kBudgetColumns, kSummedTotals, kBudgetColumns, kSums, kBudgetColumns,
            ", gl_type", kSummedParts, " FROM (SELECT ", kBudgetKey, ", g.type AS gl_type",
            kBudgetParts, kBudgetScope, ")) GROUP BY ", kBudgetColumns, ", gl_type)");
constexpr std::string_view kClearActualTotals =
    "DELETE FROM actual_totals WHERE fiscal_year = ?1 AND department_id = ?2 AND "
    "fiscal_period = ?3";
// The triggers whose work the refill does, on the lines' tables.
constexpr std::string_view kActualTotalsTriggers[] = {
    "actuals_totals_insert", "actuals_totals_delete", "actuals_totals_update",
    "actuals_totals_amount"};
constexpr std::string_view kBudgetTotalsTriggers[] = {
    "budgets_totals_insert", "budgets_totals_delete", "budgets_totals_update",
    "budgets_totals_amount"};
// One total of a scope, summed by the caller as the summing statement would sum it: the scope's
// parameters as for `clear`, then type, units, fraction, lines and oversized.
constexpr std::string_view kPutActualTotal =
    "INSERT INTO actual_totals (fiscal_year, department_id, fiscal_period, gl_type, units, "
    "fraction, lines, oversized) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kPutBudgetTotal =
    "INSERT INTO budget_totals (fiscal_year, version, department_id, fiscal_period, gl_type, "
    "units, fraction, lines, oversized) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kClearBudgetTotals =
    "DELETE FROM budget_totals WHERE fiscal_year = ?1 AND version = ?2 AND department_id = ?3 "
    "AND fiscal_period = ?4";

constexpr std::string_view kReportTotals[] = {
    kCreateBudgetsReportIndex,   kCreateActualsReportIndex,    kCreateBudgetTotals,
    kCreateActualTotals,         asSQL(kBackfillBudgetTotals), asSQL(kBackfillActualTotals),
    asSQL(kBudgetInsertTrigger), asSQL(kBudgetDeleteTrigger),  asSQL(kBudgetMoveTrigger),
    asSQL(kBudgetAmountTrigger), asSQL(kActualInsertTrigger),  asSQL(kActualDeleteTrigger),
    asSQL(kActualMoveTrigger),   asSQL(kActualAmountTrigger),  asSQL(kAccountTypeTrigger),
};

// Version 3: the audit trail (store/audit_trail.hpp), period locks (store/lock_repo.hpp) and
// API tokens (store/token_repo.hpp). The trail is append-only: its own triggers refuse to
// change or delete an entry, whoever tries. Entries are indexed by table and row, for the
// history of a record and the check of a revert; a change set's entries are found from its
// number, which is the id of its first entry, without an index.
constexpr std::string_view kCreateAudit =
    "CREATE TABLE audit ( id INTEGER PRIMARY KEY, change_set INTEGER NOT NULL, at TEXT NOT "
    "NULL, actor TEXT NOT NULL, action TEXT NOT NULL, table_name TEXT NOT NULL, row_id INTEGER "
    "NOT NULL, before BLOB, after BLOB )";
constexpr std::string_view kCreateAuditRowIndex =
    "CREATE INDEX audit_row ON audit (table_name, row_id)";
constexpr std::string_view kAuditNoUpdate =
    "CREATE TRIGGER audit_append_only_update BEFORE UPDATE ON audit BEGIN SELECT RAISE(ABORT, "
    "'the audit trail cannot be changed'); END";
constexpr std::string_view kAuditNoDelete =
    "CREATE TRIGGER audit_append_only_delete BEFORE DELETE ON audit BEGIN SELECT RAISE(ABORT, "
    "'the audit trail cannot be changed'); END";
// A lock without a version closes the month's actuals and every version's budget lines.
constexpr std::string_view kCreatePeriodLocks =
    "CREATE TABLE period_locks ( id INTEGER PRIMARY KEY AUTOINCREMENT, fiscal_year INTEGER NOT "
    "NULL, fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), version TEXT "
    "CHECK(version IN ('original','forecast_1','forecast_2','forecast_3')), locked_at TEXT NOT "
    "NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), locked_by TEXT NOT NULL DEFAULT '' )";
constexpr std::string_view kCreatePeriodLocksIndex =
    "CREATE UNIQUE INDEX period_locks_month ON period_locks (fiscal_year, fiscal_period, "
    "coalesce(version, ''))";
constexpr std::string_view kCreateApiTokens =
    "CREATE TABLE api_tokens ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
    "UNIQUE, role TEXT NOT NULL CHECK(role IN ('read','write','admin')), token_sha256 TEXT NOT "
    "NULL UNIQUE, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')) )";

constexpr std::string_view kTrust[] = {
    kCreateAudit,       kCreateAuditRowIndex,    kAuditNoUpdate,   kAuditNoDelete,
    kCreatePeriodLocks, kCreatePeriodLocksIndex, kCreateApiTokens,
};

// Version 4: webhooks (store/webhook_repo.hpp). Each webhook keeps the last audit entry it has
// looked at, a revision that every dispatch moves on (so two dispatchers never both send a
// change), and its last alert lines; the outbox holds its events until they are delivered or
// given up, and every attempt is kept for the deliveries list. A webhook's rows go with it.
constexpr std::string_view kCreateWebhooks =
    "CREATE TABLE webhooks ( id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, secret "
    "TEXT NOT NULL, fiscal_year INTEGER NOT NULL, fiscal_period INTEGER NOT NULL, dept TEXT NOT "
    "NULL, version TEXT NOT NULL, threshold REAL NOT NULL, created_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%SZ','now')), seen_audit INTEGER NOT NULL DEFAULT 0, revision "
    "INTEGER NOT NULL DEFAULT 0 )";
constexpr std::string_view kCreateWebhookAlerts =
    "CREATE TABLE webhook_alerts ( webhook_id INTEGER NOT NULL REFERENCES webhooks(id) ON "
    "DELETE CASCADE, position INTEGER NOT NULL, gl_code TEXT NOT NULL, description TEXT NOT "
    "NULL, budget REAL NOT NULL, actual REAL NOT NULL, variance_pct REAL NOT NULL, status TEXT "
    "NOT NULL, department TEXT NOT NULL, PRIMARY KEY (webhook_id, position) )";
constexpr std::string_view kCreateWebhookOutbox =
    "CREATE TABLE webhook_outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, webhook_id INTEGER NOT "
    "NULL REFERENCES webhooks(id) ON DELETE CASCADE, event TEXT NOT NULL, line TEXT NOT NULL, "
    "created_at TEXT NOT NULL, created_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL, attempts "
    "INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN "
    "('pending','delivered','failed')) )";
constexpr std::string_view kCreateWebhookOutboxIndex =
    "CREATE INDEX webhook_outbox_pending ON webhook_outbox (webhook_id, id) WHERE state = "
    "'pending'";
constexpr std::string_view kCreateWebhookDeliveries =
    "CREATE TABLE webhook_deliveries ( id INTEGER PRIMARY KEY AUTOINCREMENT, webhook_id INTEGER "
    "NOT NULL REFERENCES webhooks(id) ON DELETE CASCADE, event_id INTEGER NOT NULL, event TEXT "
    "NOT NULL, attempt INTEGER NOT NULL, at TEXT NOT NULL, status INTEGER, error TEXT NOT NULL, "
    "response TEXT NOT NULL, outcome TEXT NOT NULL )";
constexpr std::string_view kCreateWebhookDeliveriesIndex =
    "CREATE INDEX webhook_deliveries_hook ON webhook_deliveries (webhook_id, id)";

constexpr std::string_view kWebhooks[] = {
    kCreateWebhooks,           kCreateWebhookAlerts,     kCreateWebhookOutbox,
    kCreateWebhookOutboxIndex, kCreateWebhookDeliveries, kCreateWebhookDeliveriesIndex,
};

// Version 5: packed audit entries (store/audit_pack.hpp): a batch stores many entries of its
// change set in one row. The entries already stored stay as they are, one row each; the new
// columns are null in them, and adding them rewrites no row.
constexpr std::string_view kAuditPacks[] = {
    "ALTER TABLE audit ADD COLUMN pack BLOB",
    "ALTER TABLE audit ADD COLUMN pack_from INTEGER",
    "ALTER TABLE audit ADD COLUMN pack_to INTEGER",
    "CREATE INDEX audit_pack ON audit (table_name, pack_from) WHERE pack_from IS NOT NULL",
};

// Version 6: the budget lines' version checked by comparisons. SQLite runs a CHECK of
// `version IN (list)` by building a temporary b-tree of the list for every row it writes, about
// as much work as the rest of the row's insert; four comparisons accept and refuse the same
// values. The constraint is named after the old expression, so a refused row's message stays
// "CHECK constraint failed: version IN (...)". A CHECK cannot be changed in place: the table is
// made again beside the old one, every row copied with its id and the AUTOINCREMENT counter,
// the old table dropped (its index and triggers with it) and the new one renamed; then the
// index and the triggers are made again. The trigger on the accounts reads the budget lines,
// so it goes first and comes back last.
constexpr std::string_view kCreateCheckedBudgets =
    "CREATE TABLE budgets_checked ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "fiscal_year INTEGER NOT NULL, "
    "fiscal_period INTEGER NOT NULL CHECK(fiscal_period BETWEEN 1 AND 12), "
    "version TEXT NOT NULL DEFAULT 'original' CONSTRAINT \"version IN "
    "('original','forecast_1','forecast_2','forecast_3')\" CHECK(version = 'original' OR "
    "version = 'forecast_1' OR version = 'forecast_2' OR version = 'forecast_3'), "
    "department_id INTEGER NOT NULL REFERENCES departments(id), "
    "gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id), "
    "amount REAL NOT NULL, currency TEXT NOT NULL DEFAULT 'DKK', "
    "notes TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "UNIQUE(fiscal_year, fiscal_period, version, department_id, gl_account_id) )";
constexpr char kBudgetColumnList[] =
    "id, fiscal_year, fiscal_period, version, department_id, gl_account_id, amount, currency, "
    "notes, created_by, created_at, updated_at";
constexpr auto kCopyBudgets = sqlText("INSERT INTO budgets_checked (", kBudgetColumnList,
                                      ") SELECT ", kBudgetColumnList, " FROM budgets ORDER BY id");

constexpr std::string_view kBudgetVersionCheck[] = {
    kCreateCheckedBudgets,
    asSQL(kCopyBudgets),
    // The counter as it was (it may be past the largest id left), not the copy's largest id.
    "DELETE FROM sqlite_sequence WHERE name = 'budgets_checked'",
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'budgets_checked', seq FROM "
    "sqlite_sequence WHERE name = 'budgets'",
    "DROP TRIGGER gl_accounts_totals_type",
    "DROP TABLE budgets",
    "ALTER TABLE budgets_checked RENAME TO budgets",
    kCreateBudgetsReportIndex,
    asSQL(kBudgetInsertTrigger),
    asSQL(kBudgetDeleteTrigger),
    asSQL(kBudgetMoveTrigger),
    asSQL(kBudgetAmountTrigger),
    asSQL(kAccountTypeTrigger),
};

// The migrations in order: the one at index i takes a file from version i to version i + 1.
// Append only; a released migration never changes, since files out there have run it.
constexpr std::span<const std::string_view> kMigrations[] = {
    kBaseTables, kReportTotals, kTrust, kWebhooks, kAuditPacks, kBudgetVersionCheck,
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

TotalsRefill actualTotalsRefill() {
  return {kClearActualTotals, asSQL(kRefillActualTotals), asSQL(kSumActualTotals), kPutActualTotal,
          "actual_totals",    kActualTotalsTriggers};
}

TotalsRefill budgetTotalsRefill() {
  return {kClearBudgetTotals, asSQL(kRefillBudgetTotals), asSQL(kSumBudgetTotals), kPutBudgetTotal,
          "budget_totals",    kBudgetTotalsTriggers};
}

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
