#pragma once
// Runs one prepared statement on a borrowed connection: binds its arguments, steps it, and ties
// it to the request's Context, so that a stop interrupts it and a failure reads as the Context's.

#include <optional>
#include <stop_token>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/connection.hpp"
#include "store/db.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store {

// The latest moment a statement started now may still wait for a lock.
Context::Clock::time_point busyLimit(const Context& ctx);

// One run of a cached statement on a borrowed connection. While it lives, a stop of the
// Context interrupts the statement and the connection's handlers watch the Context; on every
// way out the statement is reset and its bindings cleared, and the stop callback is gone
// before the connection can go back to the pool.
class StatementRun {
 public:
  StatementRun(Connection& conn, sqlite3_stmt* stmt, const Context& ctx,
               Context::Clock::time_point limit)
      : conn_(conn), stmt_(stmt), ctx_(ctx), interrupt_(ctx.token(), Interrupt{conn.handle()}) {
    conn.arm(ctx, limit);
  }
  // The stop callback goes last, after the reset: an interrupt that lands in between finds no
  // statement running, and SQLite clears it when the next statement starts.
  ~StatementRun();
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;

  sqlite3_stmt* stmt() const { return stmt_; }
  sqlite3* db() const { return conn_.handle(); }
  Connection& connection() const { return conn_; }

  // Binds `args` to the statement's parameters in order; their count must match.
  Result<void> bind(Args args);

  // The Context's end when it has ended; the stop callback alone would miss a stop that lands
  // before the statement starts, as SQLite clears a pending interrupt then.
  std::optional<Error> ended() const { return ctx_.err(); }

  // One sqlite3_step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  // The error of the step that just failed. A statement stopped for its Context reports the
  // Context's text, never SQLite's "interrupted".
  Error failure() const;

 private:
  struct Interrupt {
    sqlite3* db;
    void operator()() const noexcept;
  };

  Connection& conn_;
  sqlite3_stmt* stmt_;
  const Context& ctx_;
  std::stop_callback<Interrupt> interrupt_;  // registers nothing for a Context that never ends
};

// Binds `args` to the parameters of `stmt` in order; their count must match. Text is bound
// without a copy: the bytes must outlive the binding.
Result<void> bindArgs(sqlite3_stmt* stmt, Args args);
// Binds one value to parameter `index` (from 1), likewise.
Result<void> bindArg(sqlite3_stmt* stmt, int index, const Arg& arg);

// Runs a statement that takes no arguments and returns no rows (the writer's BEGIN, COMMIT and
// ROLLBACK), waiting for another connection's lock until `limit` at the latest.
Result<void> runAlone(Connection& conn, sqlite3_stmt* stmt, const Context& ctx,
                      Context::Clock::time_point limit);
// The same for `sql`, prepared on `conn`, with a Context that never ends and a full budget.
Result<void> runAlone(Connection& conn, std::string_view sql);

// Runs one changing statement to its end and reports what it changed. A statement with a
// RETURNING clause hands its first row to `row`, when given, before the transaction commits.
Result<ExecResult> runChange(Connection& conn, const Context& ctx, std::string_view sql, Args args,
                             Context::Clock::time_point limit, const RowFn* row = nullptr);

}  // namespace vantrel::store
