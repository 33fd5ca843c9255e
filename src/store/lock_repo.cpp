/*
 * Records which fiscal months are locked and makes SQLite refuse changes to budget lines and
 * actuals in them. LockRepo works on the period_locks rows through the store handle, while
 * installLockRules puts temporary triggers and the function they call on a single connection, so
 * each writing connection needs its own call. MonthLocks loads the same rows inside a transaction
 * and answers from memory by the triggers' rules. Both ways of refusing share one text and one
 * error code, by which lockRefusal picks them out of other failures. A lock without a version is
 * NULL in the table and an empty string or empty optional in C++.
 */
#include "store/lock_repo.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "store/connection.hpp"
#include "store/sqlite_error.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {
namespace {

// ON CONFLICT DO NOTHING: the same month and version locked twice is one lock.
constexpr std::string_view kInsertLock =
    "INSERT INTO period_locks (fiscal_year, fiscal_period, version, locked_by) VALUES (?, ?, "
    "NULLIF(?, ''), ?) ON CONFLICT DO NOTHING";
// The column order here and in kListLocks must match the order in which scanLock scans them.
constexpr std::string_view kSelectLock =
    "SELECT id, fiscal_year, fiscal_period, coalesce(version, ''), locked_at, locked_by FROM "
    "period_locks WHERE id = ?";
constexpr std::string_view kListLocks =
    "SELECT id, fiscal_year, fiscal_period, coalesce(version, ''), locked_at, locked_by FROM "
    "period_locks ORDER BY id";
constexpr std::string_view kDeleteLock = "DELETE FROM period_locks WHERE id = ?";

// The checks, one per change of a budget line or an actual: a locked month (for a budget line,
// one locked for all versions or for the line's own) refuses the change before it is made. An
// update is refused when the row leaves a locked month or enters one.
constexpr std::string_view kLockTriggers[] = {
    "CREATE TEMP TRIGGER vantrel_lock_budgets_insert BEFORE INSERT ON main.budgets WHEN EXISTS "
    "(SELECT 1 FROM period_locks l WHERE l.fiscal_year = new.fiscal_year AND "
    "l.fiscal_period = new.fiscal_period AND (l.version IS NULL OR l.version = new.version)) "
    "BEGIN SELECT vantrel_locked(new.fiscal_year, new.fiscal_period); END",
    "CREATE TEMP TRIGGER vantrel_lock_budgets_delete BEFORE DELETE ON main.budgets WHEN EXISTS "
    "(SELECT 1 FROM period_locks l WHERE l.fiscal_year = old.fiscal_year AND "
    "l.fiscal_period = old.fiscal_period AND (l.version IS NULL OR l.version = old.version)) "
    "BEGIN SELECT vantrel_locked(old.fiscal_year, old.fiscal_period); END",
    "CREATE TEMP TRIGGER vantrel_lock_budgets_update BEFORE UPDATE ON main.budgets BEGIN "
    "SELECT vantrel_locked(m.y, m.p) FROM (SELECT old.fiscal_year AS y, old.fiscal_period AS p, "
    "old.version AS v UNION ALL SELECT new.fiscal_year, new.fiscal_period, new.version) m WHERE "
    "EXISTS (SELECT 1 FROM period_locks l WHERE l.fiscal_year = m.y AND l.fiscal_period = "
    "m.p AND (l.version IS NULL OR l.version = m.v)) LIMIT 1; END",
    "CREATE TEMP TRIGGER vantrel_lock_actuals_insert BEFORE INSERT ON main.actuals WHEN EXISTS "
    "(SELECT 1 FROM period_locks l WHERE l.fiscal_year = new.fiscal_year AND "
    "l.fiscal_period = new.fiscal_period AND l.version IS NULL) "
    "BEGIN SELECT vantrel_locked(new.fiscal_year, new.fiscal_period); END",
    "CREATE TEMP TRIGGER vantrel_lock_actuals_delete BEFORE DELETE ON main.actuals WHEN EXISTS "
    "(SELECT 1 FROM period_locks l WHERE l.fiscal_year = old.fiscal_year AND "
    "l.fiscal_period = old.fiscal_period AND l.version IS NULL) "
    "BEGIN SELECT vantrel_locked(old.fiscal_year, old.fiscal_period); END",
    "CREATE TEMP TRIGGER vantrel_lock_actuals_update BEFORE UPDATE ON main.actuals BEGIN "
    "SELECT vantrel_locked(m.y, m.p) FROM (SELECT old.fiscal_year AS y, old.fiscal_period AS p "
    "UNION ALL SELECT new.fiscal_year, new.fiscal_period) m WHERE EXISTS (SELECT 1 FROM "
    "period_locks l WHERE l.fiscal_year = m.y AND l.fiscal_period = m.p AND l.version IS "
    "NULL) LIMIT 1; END",
};

// These two must stay equal to the fixed parts of refusalText's format, or lockRefusal and
// isLockRefusal stop recognising refusals.
constexpr std::string_view kRefusalHead = "fiscal month ";
constexpr std::string_view kRefusalTail = " is locked";

// vantrel_locked(year, period): fails the statement with the refusal. The extended code is
// one of the constraint family (a batch rejects the row and checks the rest) that nothing else
// here raises, so the refusal can be told from other failures.
std::string refusalText(std::int64_t year, std::int64_t period) {
  // Two 64-bit numbers take at most 20 characters each and the fixed words 24, so the longest text
  // is 64 characters and is never cut off.
  char text[96];
  // Year 2025 and period 3 give "fiscal month 2025-03 is locked".
  std::snprintf(text, sizeof text, "fiscal month %04lld-%02lld is locked",
                static_cast<long long>(year), static_cast<long long>(period));
  return text;
}

void lockedFn(sqlite3_context* c, int, sqlite3_value** argv) {
  const std::string text = refusalText(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]));
  sqlite3_result_error(c, text.c_str(), -1);
  // Must follow sqlite3_result_error, which sets the code back to SQLITE_ERROR.
  sqlite3_result_error_code(c, SQLITE_CONSTRAINT_FUNCTION);
}

Result<bool> hasLockTable(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'period_locks'", -1,
          &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db));
  }
  const int rc = sqlite3_step(stmt);
  Result<bool> out = rc == SQLITE_ROW;
  // The error is taken from the connection before any later call on it can replace it.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = fail(sqliteError(db));
  sqlite3_finalize(stmt);
  return out;
}

Result<void> scanLock(const Row& row, model::PeriodLock& l) {
  std::string version;
  if (auto r = row.scanAll(l.ID, l.FiscalYear, l.FiscalPeriod, version, l.LockedAt, l.LockedBy);
      !r) {
    return r;
  }
  // List passes the same object for each row: without the reset, a lock for all versions would
  // keep the version of the row before it.
  l.Version.reset();
  if (!version.empty()) l.Version = std::move(version);
  return {};
}

}  // namespace

Result<std::optional<model::PeriodLock>> LockRepo::Create(const Context& ctx,
                                                          const model::LockRequest& req) const {
  auto inserted = db_.exec(ctx, kInsertLock,
                           {req.FiscalYear, req.FiscalPeriod, req.Version, ctx.changeTag().actor});
  if (!inserted) return fail(wrap("lock: ", inserted.error()));
  // An id of 0 is taken as the conflict clause having skipped the insert: the caller gets an empty
  // optional, neither an error nor the existing lock.
  if (inserted->lastInsertId == 0) return std::optional<model::PeriodLock>{};
  model::PeriodLock lock;
  // Reads the row back for the values the insert does not supply, such as locked_at.
  auto read = db_.queryRow(ctx, kSelectLock, {inserted->lastInsertId},
                           [&](const Row& row) { return scanLock(row, lock); });
  if (!read) return fail(wrap("fetch lock: ", read.error()));
  return std::optional<model::PeriodLock>(std::move(lock));
}

Result<std::vector<model::PeriodLock>> LockRepo::List(const Context& ctx) const {
  std::vector<model::PeriodLock> out;
  model::PeriodLock lock;
  auto r = db_.query(ctx, kListLocks, {}, [&](const Row& row) -> Result<void> {
    if (auto s = scanLock(row, lock); !s) return s;
    out.push_back(lock);
    return {};
  });
  if (!r) return fail(wrap("list locks: ", r.error()));
  return out;
}

// An id that matches no row answers false, not an error.
Result<bool> LockRepo::Delete(const Context& ctx, std::int64_t id) const {
  auto r = db_.exec(ctx, kDeleteLock, {id});
  if (!r) return fail(wrap("unlock: ", r.error()));
  return r->rowsAffected > 0;
}

// Reading through the caller's transaction ties the answers to what that transaction sees; the
// result is a copy and does not follow later changes of the table.
Result<MonthLocks> MonthLocks::read(Transaction& txn) {
  MonthLocks out;
  Lock lock;
  auto r = txn.query("SELECT fiscal_year, fiscal_period, coalesce(version, '') FROM period_locks",
                     {}, [&](const Row& row) -> Result<void> {
                       if (auto s = row.scanAll(lock.year, lock.period, lock.version); !s) return s;
                       out.locks_.push_back(lock);
                       return {};
                     });
  if (!r) return fail(wrap("period locks: ", r.error()));
  return out;
}

// Actuals carry no version, so a lock on one version, say "B" for 2025-03, leaves that month's
// actuals open.
bool MonthLocks::actualsLocked(std::int64_t year, std::int64_t period) const {
  return std::any_of(locks_.begin(), locks_.end(), [&](const Lock& l) {
    return l.year == year && l.period == period && l.version.empty();
  });
}

// With 2025-03 locked for "B", a line of version "B" is refused and one of "A" passes; a lock with
// an empty version refuses both.
bool MonthLocks::budgetLocked(std::int64_t year, std::int64_t period,
                              std::string_view version) const {
  return std::any_of(locks_.begin(), locks_.end(), [&](const Lock& l) {
    return l.year == year && l.period == period && (l.version.empty() || l.version == version);
  });
}

// For callers that check MonthLocks themselves: lockRefusal treats this error like one raised by a
// trigger.
Error lockedMonthError(std::int64_t year, std::int64_t period) {
  return Error(refusalText(year, period), ErrorKind::kStore, SQLITE_CONSTRAINT_FUNCTION);
}

std::optional<std::string> lockRefusal(const Error& e) {
  // The extended code is compared whole: its low byte alone is SQLITE_CONSTRAINT, which unique and
  // foreign key failures share.
  if (e.kind != ErrorKind::kStore || e.storeCode != SQLITE_CONSTRAINT_FUNCTION) return {};
  const auto head = e.text.find(kRefusalHead);
  if (head == std::string::npos) return {};
  const auto tail = e.text.find(kRefusalTail, head);
  if (tail == std::string::npos) return {};
  // Drops whatever surrounds the refusal, such as prefixes added by wrap. In "x: fiscal month
  // 2025-03 is locked" head is 3 and tail 23, so 23 + 10 - 3 = 30 characters are kept.
  return e.text.substr(head, tail + kRefusalTail.size() - head);
}

std::string rowErrorText(const Error& e) {
  return lockRefusal(e).value_or(e.text);
}

// Has only the text to go by, so the refusal must be the whole of it: a prefixed message answers
// false here, though lockRefusal would find the refusal inside.
bool isLockRefusal(std::string_view text) {
  return text.starts_with(kRefusalHead) && text.ends_with(kRefusalTail);
}

// Meant to run once per connection: the triggers are created without IF NOT EXISTS, so a second
// run fails on the first name.
Result<void> installLockRules(Connection& conn) {
  sqlite3* db = conn.handle();
  auto present = hasLockTable(db);
  if (!present) return fail(wrap("period locks: ", present.error()));
  // Without the table there is nothing to enforce, and triggers naming it would make writes fail.
  // If the table is created later, this connection has no checks until the function is called
  // again.
  if (!*present) return {};
  // SQLITE_DIRECTONLY bars the function from triggers and views stored in the database file;
  // temporary triggers may still call it.
  if (sqlite3_create_function_v2(db, "vantrel_locked", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                 &lockedFn, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(wrap("period locks: ", sqliteError(db)));
  }
  for (std::string_view sql : kLockTriggers) {
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(wrap("period locks: ", sqliteError(db)));
    }
  }
  return {};
}

}  // namespace vantrel::store
