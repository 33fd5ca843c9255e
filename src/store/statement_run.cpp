// Runs one prepared statement on a borrowed connection: binding, stepping and interrupting it.
#include "store/statement_run.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "store/sqlite_error.hpp"

namespace vantrel::store {

using Clock = Context::Clock;

Clock::time_point busyLimit(const Context& ctx) {
  const auto limit = Clock::now() + kBusyBudget;
  return ctx.deadline() ? std::min(limit, *ctx.deadline()) : limit;
}

void StatementRun::Interrupt::operator()() const noexcept {
  sqlite3_interrupt(db);
}

StatementRun::~StatementRun() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_.disarm();
}

Result<void> StatementRun::bind(Args args) {
  return bindArgs(stmt_, args);
}

Result<void> bindArgs(sqlite3_stmt* stmt, Args args) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(args.size()));
  }
  int index = 1;
  for (const Arg& arg : args) {
    if (auto r = bindArg(stmt, index++, arg); !r) return r;
  }
  return {};
}

Result<void> bindArg(sqlite3_stmt* stmt, int index, const Arg& arg) {
  const int rc = std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else {
          // A null pointer would bind NULL, not the empty text.
          return sqlite3_bind_text64(stmt, index, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
        }
      },
      arg.value());
  if (rc != SQLITE_OK) return fail(sqliteError(sqlite3_db_handle(stmt)));
  return {};
}

int StatementRun::step() {
  return sqlite3_step(stmt_);
}

Error StatementRun::failure() const {
  Error e = sqliteError(db());
  if (auto ce = ctx_.err()) return *ce;
  return e;
}

Result<void> runAlone(Connection& conn, sqlite3_stmt* stmt, const Context& ctx,
                      Clock::time_point limit) {
  conn.arm(ctx, limit);
  const int rc = sqlite3_step(stmt);
  // Read before the reset, which may replace the connection's message.
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = sqliteError(conn.handle());
  sqlite3_reset(stmt);
  conn.disarm();
  if (err) return fail(*err);
  return {};
}

Result<void> runAlone(Connection& conn, std::string_view sql) {
  static const Context kNeverEnds;
  auto stmt = conn.statement(sql);
  if (!stmt) return fail(stmt.error());
  return runAlone(conn, *stmt, kNeverEnds, Clock::now() + kBusyBudget);
}

Result<ExecResult> runChange(Connection& conn, const Context& ctx, std::string_view sql, Args args,
                             Clock::time_point limit, const RowFn* row) {
  auto stmt = conn.statement(sql);
  if (!stmt) return fail(stmt.error());
  StatementRun run(conn, *stmt, ctx, limit);
  if (auto r = run.bind(args); !r) return fail(r.error());
  if (auto e = run.ended()) return fail(*e);

  sqlite3* db = conn.handle();
  const std::int64_t totalBefore = sqlite3_total_changes(db);
  // Otherwise a statement that inserts nothing would report the id of an earlier insert.
  sqlite3_set_last_insert_rowid(db, 0);
  int rc;
  bool first = true;
  while ((rc = run.step()) == SQLITE_ROW) {
    if (row == nullptr || !first) continue;
    first = false;
    if (auto r = (*row)(Row(run.stmt())); !r) {
      // The statement's change is made by now and cannot be undone alone: the transaction
      // goes, and the writer runs the other statements of its group again.
      sqlite3_reset(run.stmt());
      if (!sqlite3_get_autocommit(db)) (void)runAlone(conn, "ROLLBACK");
      return fail(r.error());
    }
  }
  if (rc != SQLITE_DONE) return fail(run.failure());
  ExecResult result;
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so a statement of
  // another kind would report a stale count.
  result.rowsAffected = sqlite3_total_changes(db) == totalBefore ? 0 : sqlite3_changes(db);
  result.lastInsertId = sqlite3_last_insert_rowid(db);
  return result;
}

}  // namespace vantrel::store
