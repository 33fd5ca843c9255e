#pragma once
// The PostgreSQL engine: a pool of libpq connections to one database that several instances
// of the service share.
//
// Every operation borrows a connection (opening one while fewer than the pool's size are open,
// else waiting for one to come back, within the statement's budget of 5000 ms or the
// Context's deadline). A changing statement (exec) commits on its own; a transaction body runs
// in a transaction of its own on one connection, each of its statements under a savepoint, so
// that a failing one undoes only itself as on SQLite. PostgreSQL orders concurrent writers
// itself (row locks), so there is no group commit here: the server's own group commit shares
// the flushes of concurrent commits. A stop or the deadline of the Context cancels the running
// statement on the server. A connection that failed is closed and a new one opened on the next
// use, so the engine reconnects by itself after the database restarts.
//
// A query hands its rows on one at a time as they arrive (libpq's single-row mode), so that an
// export of every record holds one row at a time, not the whole result.
//
// The audit trail is the schema's (store/audit_trail.hpp): a write runs with the Context's actor
// set on its connection, and the change set its transaction numbered (the trail's notice) goes
// back to the Context's tag once it has committed.
//
// The data version is the sum of the change counter's rows (pg_migrate.cpp): every statement
// that writes a table of the service bumps one of them in its own transaction, so a commit by
// any instance changes the number that every instance reads next. Concurrent readings share
// one statement (store/shared_reading.hpp), each begun after its callers asked.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/engine.hpp"
#include "store/pg_connection.hpp"
#include "store/shared_reading.hpp"

namespace vantrel::store {

class PgPool {
 public:
  using Clock = Context::Clock;

  PgPool(std::string url, std::size_t size) : url_(std::move(url)), size_(size) {}
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection, else a new one while fewer than the size are open, else the first
  // one given back; fails at `limit`, at the end of `ctx`, or once the pool is closed.
  Result<std::unique_ptr<PgConnection>> borrow(const Context& ctx, Clock::time_point limit);
  // Keeps a healthy connection for the next borrow; closes one that failed.
  void giveBack(std::unique_ptr<PgConnection> conn);
  // Closes the idle connections; the lent ones close when they come back.
  void close();

  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> prepared{0};

 private:
  const std::string url_;
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable back_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;  // idle, lent, or being opened
  bool closed_ = false;
};

class PgEngine final : public Engine {
 public:
  PgEngine(std::string url, std::size_t poolSize)
      : pool_(std::move(url), poolSize),
        versions_([this](const Context& ctx) { return readDataVersion(ctx); }) {}
  ~PgEngine() override { close(); }

  EngineKind kind() const override { return EngineKind::kPostgres; }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args) override;
  // A changing statement on its own, as exec, that hands its first row to `fn` (a function
  // that writes and answers what it stored); an error of `fn` is returned, the write stays.
  Result<ExecResult> execRow(const Context& ctx, std::string_view sql, Args args,
                             const RowFn& fn) override;
  Result<void> transact(const Context& ctx, const TxnFn& fn, TxnOptions options) override;
  Result<void> queryRow(const Context& ctx, std::string_view sql, Args args,
                        const RowFn& fn) override;
  Result<void> query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  Result<void> queryEach(const Context& ctx, std::span<BatchQuery* const> reads) override;
  Result<std::uint64_t> dataVersion(const Context& ctx) override;
  Result<void> ping(const Context& ctx) override;
  void close() override;
  Db::Stats stats() const override;

 private:
  template <class Body>
  Result<void> withConnection(const Context& ctx, Body&& body);
  // One statement's reading of the data version.
  Result<std::uint64_t> readDataVersion(const Context& ctx);

  PgPool pool_;
  SharedReading versions_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::store
