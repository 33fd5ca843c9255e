// A transaction of its own on the writer connection: preparing, binding and stepping its
// statements, and refusing them once the transaction is gone.
#include "store/transaction.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "store/connection.hpp"
#include "store/row.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"

namespace vantrel::store {

// Runs on the thread that requests the stop, which is why it does no more than call
// sqlite3_interrupt, one of the few calls SQLite allows from another thread.
void SqliteTransaction::Interrupt::operator()() const noexcept {
  sqlite3_interrupt(db);
}

// For a Context stopped already, the callback runs inside this constructor, where no statement is
// running to be interrupted; usable() then refuses the first statement.
SqliteTransaction::SqliteTransaction(Connection& conn, const Context& ctx,
                                     Context::Clock::time_point limit)
    : conn_(conn), ctx_(ctx), interrupt_(ctx.token(), Interrupt{conn.handle()}) {
  conn.arm(ctx, limit);
}

// Neither commits nor rolls back; that is left to the owner of the transaction. The stop callback
// is a member, so it goes after this body, when the statements are already reset.
SqliteTransaction::~SqliteTransaction() {
  // Bindings may point into the caller's memory; a cached statement must not keep them.
  for (sqlite3_stmt* stmt : used_) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  // Before the commit: the writer checks that they are on again.
  if (triggersSuspended_) {
    sqlite3_db_config(conn_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
  }
  conn_.disarm();
}

// Example: with triggers a and b on a listed table and only a in `replaced`, b sets `others` and
// all triggers stay on. Triggers on tables outside `tables` do not count against the switch, yet
// it turns them off too.
Result<bool> SqliteTransaction::suspendTriggers(std::span<const std::string_view> tables,
                                                std::span<const std::string_view> replaced) {
  auto named = [](std::span<const std::string_view> names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      // The copies give SQLite the terminating zero that a string_view lacks; the comparison
      // ignores ASCII case, as SQLite does for names.
      return sqlite3_stricmp(std::string(n).c_str(), std::string(name).c_str()) == 0;
    });
  };
  bool others = false;
  std::string name, table;
  auto r = query("SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger'", {},
                 [&](const Row& row) -> Result<void> {
                   if (auto s = row.scanAll(name, table); !s) return s;
                   if (named(tables, table) && !named(replaced, name)) others = true;
                   return {};
                 });
  if (!r) return fail(r.error());
  if (others) return false;
  // Starts at 1 so that only a 0 written back by SQLite proves the triggers are off.
  int now = 1;
  if (sqlite3_db_config(conn_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &now) != SQLITE_OK ||
      now != 0) {
    return fail("sql: cannot switch the triggers off");
  }
  triggersSuspended_ = true;
  return true;
}

// The names taken are kept in takenTriggers_, which restoreRowTriggers works from.
Result<RowTriggers> SqliteTransaction::takeRowTriggers(std::string_view table) {
  if (auto r = usable(); !r) return fail(r.error());
  return store::takeRowTriggers(conn_, table, takenTriggers_);
}

Result<void> SqliteTransaction::restoreRowTriggers() {
  if (auto r = usable(); !r) return r;
  return store::restoreRowTriggers(conn_, takenTriggers_);
}

Result<void> SqliteTransaction::usable() const {
  // Checked before every statement: SQLite forgets an interrupt that lands between two.
  if (auto e = ctx_.err()) return fail(*e);
  if (lost_) return fail("sql: the transaction was rolled back by an earlier failure");
  return {};
}

// The error is read first, since a later call on the connection could replace it. Autocommit being
// on again means SQLite has rolled the transaction back, so lost_ is set even when the Context's
// error is the one returned.
Error SqliteTransaction::failed() {
  Error e = sqliteError(conn_.handle());
  if (sqlite3_get_autocommit(conn_.handle())) lost_ = true;
  if (auto ce = ctx_.err()) return *ce;
  return e;
}

Result<Transaction::Statement> SqliteTransaction::prepare(std::string_view sql) {
  auto stmt = conn_.statement(sql);
  if (!stmt) return fail(stmt.error());
  // Preparing the same text twice yields the same cached statement, so it is listed once, and both
  // handles share one set of bindings.
  if (std::find(used_.begin(), used_.end(), *stmt) == used_.end()) used_.push_back(*stmt);
  return statement(*stmt);
}

Result<ExecResult> Transaction::exec(std::string_view sql, Args args) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->exec(args);
}

Result<void> Transaction::query(std::string_view sql, Args args, const RowFn& fn) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->query(args, fn);
}

Result<void> SqliteTransaction::bindAll(void* handle, Args args) {
  return bindArgs(static_cast<sqlite3_stmt*>(handle), args);
}

Result<void> SqliteTransaction::bindOne(void* handle, int index, const Arg& value) {
  return bindArg(static_cast<sqlite3_stmt*>(handle), index, value);
}

// SQLite keeps the change count and last rowid of earlier statements. After an UPDATE of 5 rows, a
// CREATE TABLE would still read 5 from sqlite3_changes64; the unchanged total turns that into 0.
// The rowid is set to 0 beforehand so that a statement that inserts nothing does not report an
// older row.
Result<ExecResult> SqliteTransaction::runStatement(void* handle) {
  auto* stmt = static_cast<sqlite3_stmt*>(handle);
  if (auto r = usable(); !r) return fail(r.error());
  sqlite3* db = sqlite3_db_handle(stmt);
  const std::int64_t totalBefore = sqlite3_total_changes64(db);
  sqlite3_set_last_insert_rowid(db, 0);
  int rc;
  // Rows, as from a RETURNING clause, are dropped, but stepping must go on to SQLITE_DONE for the
  // statement to finish.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = failed();
    sqlite3_reset(stmt);
    return fail(std::move(e));
  }
  // SQLite refuses new bindings on a statement that is stepped but not reset. The reset keeps the
  // old values, so run() can repeat with only some of them bound anew.
  sqlite3_reset(stmt);
  ExecResult result;
  result.rowsAffected = sqlite3_total_changes64(db) == totalBefore ? 0 : sqlite3_changes64(db);
  result.lastInsertId = sqlite3_last_insert_rowid(db);
  return result;
}

// The Row reads from the live statement, so `fn` must copy what it wants to keep. An error from
// `fn` stops the query and is returned as it is, without marking the transaction lost.
Result<void> SqliteTransaction::queryStatement(void* handle, Args args, const RowFn& fn) {
  auto* stmt = static_cast<sqlite3_stmt*>(handle);
  if (auto r = usable(); !r) return r;
  if (auto r = bindArgs(stmt, args); !r) return r;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (auto r = fn(Row(stmt)); !r) {
      sqlite3_reset(stmt);
      return r;
    }
  }
  if (rc != SQLITE_DONE) {
    Error e = failed();
    sqlite3_reset(stmt);
    return fail(std::move(e));
  }
  sqlite3_reset(stmt);
  return {};
}

}  // namespace vantrel::store
