#pragma once
// One PostgreSQL connection (libpq) with its prepared statements: statements are prepared once
// per connection under names of their own, with the "?" parameters of the repositories' texts
// turned into "$1", "$2", ... A statement runs asynchronously, so that a stop of its Context or
// its deadline cancels it on the server instead of waiting; a connection that has failed or
// was cancelled is marked broken, and its pool closes it instead of keeping it.

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/row.hpp"

namespace vantrel::store {

// The PostgreSQL text of a statement written for SQLite: "?" parameters numbered ("$1", ...;
// outside quotes), blob literals (x'0a') as decode('0a', 'hex'), "INSERT OR IGNORE" as "ON CONFLICT
// DO NOTHING", and for an INSERT into a table with an id column the clause that returns the
// inserted row's id (see ExecResult).
std::string pgStatementText(std::string_view sql);

// An error of kind kStore with PostgreSQL's text, "message (SQLSTATE xxxxx)", and the SQLite
// result code of the same family as its store code, so that callers which tell constraint
// failures (or locks refused) apart see the same as on SQLite.
Error pgError(const PGresult* result);
// The connection's failure (it could not be opened, or it was lost).
Error pgConnectionError(const PGconn* conn);

// Owns one PGresult.
struct PgResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// The rows of a result, as Row reads them.
class PgRow final : public RowSource {
 public:
  explicit PgRow(const PGresult* result) : result_(result) {}
  void at(int row) { row_ = row; }
  int columnCount() const override { return PQnfields(result_); }
  std::string_view columnName(int col) const override;
  Cell cell(int col) const override;

 private:
  const PGresult* result_;
  int row_ = 0;
  mutable std::string decoded_;  // a bytea value's bytes, valid until the next cell
};

class PgConnection {
 public:
  using Clock = Context::Clock;

  // Connects to `url` (a libpq URL or key=value string) within `limit`. `prepared` counts the
  // statements this connection prepares.
  [[nodiscard]] static Result<std::unique_ptr<PgConnection>> open(
      const std::string& url, Clock::time_point limit, std::atomic<std::int64_t>& prepared);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs `sql` (a repository's text, see pgStatementText) with `args`, prepared on first use;
  // waits for its result until `limit` or the end of `ctx`, whichever comes first.
  [[nodiscard]] Result<PgResult> run(const Context& ctx, std::string_view sql, Args args,
                                     Clock::time_point limit);
  // The same with the values already as text, and their types (see pgType).
  [[nodiscard]] Result<PgResult> run(const Context& ctx, std::string_view sql,
                                     const std::vector<std::string>& values,
                                     const std::vector<Oid>& types, Clock::time_point limit);
  // Runs a statement without parameters that is not kept prepared (BEGIN, COMMIT, ...).
  [[nodiscard]] Result<void> command(const Context& ctx, const char* sql, Clock::time_point limit);
  // Runs `sql` like run(), handing its rows to `fn` one at a time as they arrive (libpq's
  // single-row mode), so that memory does not grow with the rows. When `fn` fails, the
  // statement is cancelled and the connection is not used again.
  using RowResultFn = std::function<Result<void>(const PGresult* row)>;
  [[nodiscard]] Result<void> stream(const Context& ctx, std::string_view sql, Args args,
                                    Clock::time_point limit, const RowResultFn& fn);

  // Runs the reads in one round trip (libpq's pipeline mode): each is prepared first where this
  // connection has not prepared it yet, then all are sent with one sync, and each one's rows go
  // to its callback once its result is complete (see Db::queryEach). A failure of a read or of
  // its callback ends the handing over; the remaining results are still taken in, so the
  // connection stays usable. REQUIRES: no transaction is open.
  [[nodiscard]] Result<void> pipeline(const Context& ctx, std::span<BatchQuery* const> reads,
                                      Clock::time_point limit);

  // The session's actor for the audit trail (the setting vantrel.actor), set when it differs
  // from the one set last. REQUIRES: no transaction is open.
  [[nodiscard]] Result<void> setActor(const Context& ctx, const std::string& actor,
                                      Clock::time_point limit);
  // The change set the trail numbered in the open (or last) transaction, as its notice told
  // (0: none); the engine clears it at the start of each write and keeps it across savepoints.
  std::int64_t changeSet() const { return changeSet_; }
  void setChangeSet(std::int64_t n) { changeSet_ = n; }

  // True while the session holds the audit trail's order (pg_migrate.cpp, version 9): a
  // transaction took it and ended without the commit that gives it up.
  bool holdsOrder() const { return holdsOrder_; }
  // Gives the order up when it is still held after a transaction's end; when that fails the
  // connection is not used again (closing it ends the session's locks).
  [[nodiscard]] Result<void> giveUpOrder(const Context& ctx, Clock::time_point limit);

  // False once the connection has failed or a statement on it was cancelled.
  bool healthy() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }
  // True while a transaction is open (or failed and not yet ended).
  bool inTransaction() const;

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };

  explicit PgConnection(PGconn* conn, std::atomic<std::int64_t>& prepared)
      : conn_(conn), preparedCount_(prepared) {}

  Result<const Prepared*> prepare(const Context& ctx, std::string_view sql,
                                  const std::vector<Oid>& types, Clock::time_point limit);
  // prepare, and the check that `values` are as many as the statement's parameters.
  Result<const Prepared*> prepareFor(const Context& ctx, std::string_view sql,
                                     const std::vector<std::string>& values,
                                     const std::vector<Oid>& types, Clock::time_point limit);
  Result<PgResult> execute(const Context& ctx, const Prepared& stmt,
                           const std::vector<std::string>& values, const std::vector<bool>& nulls,
                           Clock::time_point limit);
  // Waits for the result of what was sent; the last result wins, the first error is kept.
  Result<PgResult> await(const Context& ctx, Clock::time_point limit);
  // Waits until a result can be taken without blocking; on the end of `ctx` or at `limit`
  // cancels the statement and marks the connection broken.
  Result<void> waitReadable(const Context& ctx, Clock::time_point limit);
  void cancel();
  static void onNotice(void* self, const PGresult* notice);

  PGconn* conn_;
  std::atomic<std::int64_t>& preparedCount_;
  std::unordered_map<std::string, Prepared> statements_;
  bool broken_ = false;
  std::string actor_;           // the session's vantrel.actor
  std::int64_t changeSet_ = 0;  // see changeSet()
  bool holdsOrder_ = false;     // see holdsOrder()
};

// `arg` as PostgreSQL's text, and the type it is sent as (bigint, double precision or text).
std::string pgText(const Arg& arg);
Oid pgType(const Arg& arg);

}  // namespace vantrel::store
