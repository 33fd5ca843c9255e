// The SQLite engine: ties the reader pool and the group-commit writer together and keeps the
// data version. The parts live beside it: statement_run (one statement), reader_pool,
// group_writer, row (column conversions), connection (one connection and its statement cache).
#include "store/sqlite_engine.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "store/connection.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

namespace {

// Process-wide settings, made before SQLite initialises itself (they cannot change later).
// Memory statistics would take one global mutex on every allocation of every connection, the
// main point of contention between concurrent requests; nothing here reads them.
void configureSqlite() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<std::unique_ptr<SqliteEngine>> SqliteEngine::Make(std::string path) {
  // SQLite would read the name only up to the first NUL and open another file.
  if (path.find('\0') != std::string::npos) return fail("database path contains a NUL byte");
  configureSqlite();
  // In a plain path (not a "file:" URI) a "?" after the first character ends the file name;
  // the options after it are not used.
  if (!path.starts_with("file:")) {
    if (const auto q = path.find('?', 1); q != std::string::npos) path.resize(q);
  }
  return std::make_unique<SqliteEngine>(std::move(path));
}

// Readers share a stack of idle connections. Changing statements go through the queue of one
// writer connection, whose leader runs whatever has queued up as one transaction, so
// concurrent writes share one commit. About one idle connection per core: under load every
// worker finds a warm connection with its statements prepared, instead of opening and
// preparing again.
// The writer's log is copied back on a thread of its own (store/checkpointer.hpp).
SqliteEngine::SqliteEngine(std::string path)
    : factory_(std::move(path)),
      checkpointer_(factory_),
      readers_(factory_, std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      writer_(factory_) {
  factory_.checkpointer = &checkpointer_;
}

template <class Body>
Result<void> SqliteEngine::read(const Context& ctx, std::string_view sql, Args args, Body&& body) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  const auto limit = busyLimit(ctx);
  auto borrowed = readers_.borrow(&ctx, limit);
  if (!borrowed) return fail(borrowed.error());
  ReaderLease lease(readers_, std::move(*borrowed));
  auto stmt = (*lease).statement(sql);
  if (!stmt) return fail(stmt.error());
  StatementRun run(*lease, *stmt, ctx, limit);
  if (auto r = run.bind(args); !r) return r;
  if (auto e = run.ended()) return fail(*e);
  return body(run);
}

Result<ExecResult> SqliteEngine::exec(const Context& ctx, std::string_view sql, Args args) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  return writer_.write(ctx, sql, args, busyLimit(ctx));
}

Result<ExecResult> SqliteEngine::execRow(const Context& ctx, std::string_view sql, Args args,
                                         const RowFn& fn) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  return writer_.write(ctx, sql, args, busyLimit(ctx), &fn);
}

Result<void> SqliteEngine::transact(const Context& ctx, const TxnFn& fn, TxnOptions options) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  const auto limit = busyLimit(ctx);
  return writer_.transact(
      ctx,
      [&](Connection& conn) -> Result<TxnEnd> {
        SqliteTransaction txn(conn, ctx, limit);
        return fn(txn);
      },
      limit, options);
}

Result<void> SqliteEngine::queryRow(const Context& ctx, std::string_view sql, Args args,
                                    const RowFn& fn) {
  return read(ctx, sql, args, [&](StatementRun& run) -> Result<void> {
    const int rc = run.step();
    if (rc == SQLITE_ROW) return fn(Row(run.stmt()));
    if (rc == SQLITE_DONE) return fail(noRowsError());
    return fail(run.failure());
  });
}

Result<void> SqliteEngine::query(const Context& ctx, std::string_view sql, Args args,
                                 const RowFn& fn) {
  return read(ctx, sql, args, [&](StatementRun& run) -> Result<void> {
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      if (auto r = fn(Row(run.stmt())); !r) return r;
    }
    if (rc != SQLITE_DONE) return fail(run.failure());
    return {};
  });
}

Result<void> SqliteEngine::ping(const Context& ctx) {
  return read(ctx, "SELECT 1", {}, [](StatementRun& run) -> Result<void> {
    const int rc = run.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(run.failure());
    return {};
  });
}

// Each connection's "PRAGMA data_version" changes when another connection (of this process or
// another) has committed since that connection last read it; the values of different
// connections cannot be compared. So a connection that reads a value other than its last (or
// its first) bumps one counter for the whole handle. A commit that completed before this call
// began has been seen, and counted, by the first reading after it on whatever connection, at
// the latest by this call's own; so no number handed out before that commit is handed out now.
Result<std::uint64_t> SqliteEngine::dataVersion(const Context& ctx) {
  auto r = read(ctx, "PRAGMA data_version", {}, [&](StatementRun& run) -> Result<void> {
    if (run.step() != SQLITE_ROW) return fail(run.failure());
    const std::int64_t version = sqlite3_column_int64(run.stmt(), 0);
    Connection& conn = run.connection();
    if (version != conn.seenDataVersion) {
      conn.seenDataVersion = version;
      dataGeneration_.fetch_add(1, std::memory_order_seq_cst);
    }
    return {};
  });
  if (!r) return fail(r.error());
  return dataGeneration_.load(std::memory_order_seq_cst);
}

void SqliteEngine::close() {
  closed_.store(true, std::memory_order_release);
  // No copy runs while the connections close; the last to close copies the rest.
  checkpointer_.stop();
  // The idle readers close last, after the writer's connection.
  std::vector<std::unique_ptr<Connection>> idle = readers_.close();
  writer_.close();
}

Db::Stats SqliteEngine::stats() const {
  return Db::Stats{factory_.opened.load(std::memory_order_relaxed),
                   factory_.prepared.load(std::memory_order_relaxed)};
}

}  // namespace vantrel::store
