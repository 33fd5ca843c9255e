#pragma once
// The store handle: the operations every repository runs, safe for concurrent use, on one of
// two engines (store/engine.hpp). With SQLite (the default), a pool of connections to one
// database file, as follows; with PostgreSQL, see store/pg_engine.hpp.
//
// Every SQLite connection runs the three settings (WAL journal, foreign keys, busy timeout) before
// its first statement and keeps its prepared statements for reuse. Reads borrow an idle connection
// (opening a new one when none is idle). Every changing statement of this process goes to one
// writer connection, on which the first caller in its queue runs the statements that have
// queued up meanwhile as one transaction: the writes of concurrent requests share one commit,
// and each is acknowledged only after that commit. A statement that fails undoes only itself;
// the others of its transaction are committed all the same. The wait in the queue and SQLite's
// busy wait for another process's lock share one budget of 5000 ms per statement. A Context
// that is cancelled interrupts the running statement (or takes the statement out of the queue)
// and the operation fails with "context canceled".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/row.hpp"

namespace vantrel::store {

// A value bound to one positional "?" parameter.
class Arg {
 public:
  Arg(std::int64_t v) : v_(v) {}
  Arg(int v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string_view v) : v_(v) {}
  Arg(const std::string& v) : v_(std::string_view(v)) {}
  Arg(const char* v) : v_(std::string_view(v)) {}
  Arg(bool) = delete;  // flags go through boolToInt

  const std::variant<std::int64_t, double, std::string_view>& value() const { return v_; }

 private:
  std::variant<std::int64_t, double, std::string_view> v_;
};

using Args = std::initializer_list<Arg>;

// What a changing statement reports. lastInsertId is the row id that this statement inserted,
// or 0 when it inserted no row (an upsert that updated, an INSERT OR IGNORE that skipped, an
// UPDATE or DELETE): the connection's id is reset before the statement runs, so an earlier
// insert on a pooled connection never shows through.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// Called once per row (Row: see store/row.hpp); an error it returns stops the query and is
// returned unchanged.
using RowFn = std::function<Result<void>(const Row&)>;

// One read of a batch (Db::queryEach): its statement, its arguments and the callback for its
// rows. `outcome` is what the read came to: its failure, or that of `fn`, unchanged; a read
// after a failed one does not run and stays as it is.
struct BatchQuery {
  std::string_view sql;
  std::vector<Arg> args;
  RowFn fn;
  Result<void> outcome;
};

// How a transaction body ends: its work is committed, or undone (a check, a dry run).
enum class TxnEnd { kCommit, kRollback };

class Transaction;  // store/transaction.hpp
class Engine;       // store/engine.hpp

enum class EngineKind { kSqlite, kPostgres };
using TxnFn = std::function<Result<TxnEnd>(Transaction&)>;

// Settings of the writer connection for one transaction body, back to normal after it.
struct TxnOptions {
  // The body reads the id of every row it refers to inside its own transaction, where no one
  // else can delete it, so SQLite's foreign-key checks are off while it runs: they cost a
  // bulk insert about a third of its time.
  bool referencesResolved = false;
  // The writer connection's page cache while the body runs, in KiB (0: as it is): a bulk
  // write whose pages do not fit writes them out before its commit and reads them back.
  std::int64_t pageCacheKiB = 0;
};

class Db {
 public:
  explicit Db(std::unique_ptr<Engine> engine);

  // Makes the handle for `path`; opens no file yet. `path` is used unchanged as the file name
  // (URI file names are enabled, so "file:..." is read as an SQLite URI).
  [[nodiscard]] static Result<std::unique_ptr<Db>> Open(std::string path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one changing statement on the writer connection, inside a transaction shared with the
  // statements of other callers, and returns once that transaction is committed. A success is
  // durable; a failure leaves nothing of the statement behind. REQUIRES: `sql` is a statement
  // that can run inside a transaction (INSERT, UPDATE, DELETE, CREATE ...), never BEGIN, COMMIT,
  // ROLLBACK, SAVEPOINT, RELEASE or VACUUM.
  [[nodiscard]] Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {});

  // exec for a statement with a RETURNING clause: `fn` gets its first row (none when the
  // statement changed no row) while the transaction is still open, and may get it again when
  // the transaction has to run again; what it keeps counts only when the call succeeds. An
  // error of `fn` undoes the statement on SQLite; on PostgreSQL `fn` gets the row after the
  // commit, and its error is returned with the write kept.
  [[nodiscard]] Result<ExecResult> execRow(const Context& ctx, std::string_view sql, Args args,
                                           const RowFn& fn);

  // Runs `fn` on the writer connection inside a transaction of its own, exclusive of every
  // other write of this handle: writes issued meanwhile wait for it in the queue, and the time
  // they wait for it is not counted against their busy budget. Reads go on and see the data as
  // it was until the commit. The transaction commits when `fn` answers kCommit and is rolled
  // back when it answers kRollback or an error, which is returned unchanged. The wait for the
  // writer and for another process's lock has the usual budget; `fn` itself has none, but a
  // stop of `ctx` interrupts its statements.
  [[nodiscard]] Result<void> transact(const Context& ctx, const TxnFn& fn, TxnOptions options = {});

  // Runs a query and hands its first row to `fn`; rows after it are ignored. No row gives
  // "sql: no rows in result set" (kind kNoRows).
  [[nodiscard]] Result<void> queryRow(const Context& ctx, std::string_view sql, Args args,
                                      const RowFn& fn);

  // Runs a query and hands every row to `fn`, in order. The cursor is released on every way out.
  [[nodiscard]] Result<void> query(const Context& ctx, std::string_view sql, Args args,
                                   const RowFn& fn);

  // PostgreSQL only (other engines answer an error): runs the reads on one connection in one
  // round trip, each still a statement of its own as if run one after the other, hands each
  // one's rows to its callback once its result is complete, and stops handing over at the
  // first failure, which it returns (and leaves in that read's `outcome`). A statement that
  // cannot be prepared fails before any is sent, so reads before it get no rows either.
  [[nodiscard]] Result<void> queryEach(const Context& ctx, std::span<BatchQuery* const> reads);

  // A number that changes whenever the database may have changed, by this process or another:
  // when two calls answer the same number, no commit completed between the return of the first
  // and the start of the second. Costs one pragma on a reader connection (on PostgreSQL, a
  // statement that concurrent callers share). Under a Context that keeps its reading
  // (Context::keepDataVersion) the first reading is answered again until a write under it.
  [[nodiscard]] Result<std::uint64_t> dataVersion(const Context& ctx);

  // Borrows a connection (opening one when none is idle) and runs a trivial query on it.
  [[nodiscard]] Result<void> ping(const Context& ctx);

  // Closes the idle connections now and busy ones when they are given back; every later
  // operation fails with "sql: database is closed", and so do the writes still queued. Waits
  // for the transaction in flight to finish.
  void close();

  // Counters of the work that a warm pool should not repeat, for tests and benchmarks.
  struct Stats {
    std::int64_t connectionsOpened = 0;
    std::int64_t statementsPrepared = 0;
  };
  Stats stats() const;

  EngineKind engine() const;

 private:
  std::unique_ptr<Engine> engine_;
};

// Opens the store: makes the handle, runs the three settings on the first connection and pings
// it. Errors: "open sqlite: %w", "pragma %q: %w", "ping sqlite: %w".
[[nodiscard]] Result<std::unique_ptr<Db>> Connect(const Context& ctx, const std::string& path);

// The settings of a PostgreSQL handle.
struct PgSettings {
  std::string url;            // a libpq connection URL ("postgresql://...") or key=value string
  std::size_t poolSize = 16;  // connections open at most at once
};

// Opens a store on PostgreSQL (see store/pg_engine.hpp) and pings it. Errors:
// "open postgres: %w", "ping postgres: %w"; neither repeats the URL, which may hold a password.
[[nodiscard]] Result<std::unique_ptr<Db>> ConnectPostgres(const Context& ctx,
                                                          const PgSettings& settings);

// Creates the four tables when missing and seeds the reference rows. Error: "migrate: %w".
[[nodiscard]] Result<void> Migrate(Db& db);

inline std::int64_t boolToInt(bool b) {
  return b ? 1 : 0;
}

}  // namespace vantrel::store
