// The PostgreSQL engine: its pool, its operations, and the transaction of a body.
#include "store/pg_engine.hpp"

#include <cstdlib>
#include <deque>
#include <utility>

#include "core/blocking.hpp"
#include "store/audit_trail.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

namespace {

using Clock = Context::Clock;

// A statement has the Context's deadline; without one it runs until it ends (or fails).
Clock::time_point statementLimit(const Context& ctx) {
  return ctx.deadline() ? *ctx.deadline() : Clock::time_point::max();
}

// A borrowed connection, given back on every way out.
class Lease {
 public:
  Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_.giveBack(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PgConnection& operator*() const { return *conn_; }

 private:
  PgPool& pool_;
  std::unique_ptr<PgConnection> conn_;
};

// What a changing statement reports: the rows it changed, and the id of the row it inserted
// when pgStatementText asked for it ("RETURNING id, xmax = 0"); of several, the last one, as
// SQLite reports.
ExecResult changed(const PGresult* res) {
  ExecResult out;
  out.rowsAffected = std::strtoll(PQcmdTuples(const_cast<PGresult*>(res)), nullptr, 10);
  if (PQnfields(res) == 2 && std::string_view(PQfname(res, 1)) == "?column?") {
    for (int row = PQntuples(res) - 1; row >= 0; --row) {
      if (std::string_view(PQgetvalue(res, row, 1)) == "t") {
        out.lastInsertId = std::strtoll(PQgetvalue(res, row, 0), nullptr, 10);
        break;
      }
    }
  }
  return out;
}

// Hands the change set a write numbered to its Context's tag: kept when the write committed,
// cleared when a write that numbered one was undone (as the SQLite writer does).
void settle(const Context& ctx, std::int64_t changeSet, bool committed) {
  if (changeSet == 0) return;
  ctx.changeTag().changeSet = committed ? changeSet : 0;
}

// A statement on its own, with the Context's actor set on the connection: a transaction of
// its own, and so one change set, settled on the Context.
Result<PgResult> runAlone(const Context& ctx, PgConnection& conn, std::string_view sql, Args args) {
  const auto limit = statementLimit(ctx);
  if (auto a = conn.setActor(ctx, ctx.changeTag().actor, limit); !a) return fail(a.error());
  conn.setChangeSet(0);
  auto res = conn.run(ctx, sql, args, limit);
  settle(ctx, conn.changeSet(), res.has_value());
  return res;
}

Result<void> eachRow(const PGresult* res, const RowFn& fn, bool firstOnly) {
  const int rows = PQntuples(res);
  if (firstOnly && rows == 0) return fail(noRowsError());
  PgRow row(res);
  for (int i = 0; i < (firstOnly ? 1 : rows); ++i) {
    row.at(i);
    if (auto r = fn(Row(row)); !r) return r;
  }
  return {};
}

// A body's transaction: each statement under a savepoint of its own.
class PgTransaction final : public Transaction {
 public:
  PgTransaction(PgConnection& conn, const Context& ctx) : conn_(conn), ctx_(ctx) {}

  Result<Statement> prepare(std::string_view sql) override {
    for (Bound& b : statements_) {
      if (b.sql == sql) return statement(&b);
    }
    statements_.push_back(Bound{std::string(sql), {}, {}});
    return statement(&statements_.back());
  }

  // PostgreSQL cannot switch a table's triggers off for one transaction without owning the
  // table; the triggers do the work.
  Result<bool> suspendTriggers(std::span<const std::string_view>,
                               std::span<const std::string_view>) override {
    return false;
  }

  EngineKind engine() const override { return EngineKind::kPostgres; }

  // The trail's row trigger of an audited table skips its rows while the transaction's
  // setting vantrel.audit_taken_<table> is '1'; the period locks stay with their triggers.
  Result<RowTriggers> takeRowTriggers(std::string_view table) override {
    if (findAuditedTable(table) == nullptr) return RowTriggers{};
    if (auto r = exec("SELECT set_config('vantrel.audit_taken_' || ?, '1', true)", {table}); !r) {
      return fail(wrap("row triggers: ", r.error()));
    }
    taken_.emplace_back(table);
    return RowTriggers{true, false};
  }

  Result<void> restoreRowTriggers() override {
    for (const std::string& table : taken_) {
      if (auto r = exec("SELECT set_config('vantrel.audit_taken_' || ?, '', true)", {table}); !r) {
        return fail(wrap("row triggers: ", r.error()));
      }
    }
    taken_.clear();
    return {};
  }

  // True while a table's entries are left to the caller: a commit then would leave changes
  // unrecorded.
  bool triggersTaken() const { return !taken_.empty(); }

 private:
  struct Bound {
    std::string sql;
    std::vector<std::string> values;
    std::vector<Oid> types;
  };

  Result<void> bindAll(void* handle, Args args) override {
    auto& b = *static_cast<Bound*>(handle);
    b.values.clear();
    b.types.clear();
    int i = 1;
    for (const Arg& a : args) {
      if (auto r = bindOne(handle, i++, a); !r) return r;
    }
    return {};
  }

  Result<void> bindOne(void* handle, int index, const Arg& value) override {
    auto& b = *static_cast<Bound*>(handle);
    if (index < 1) return fail("sql: parameter index " + std::to_string(index) + " out of range");
    const auto at = static_cast<std::size_t>(index - 1);
    if (b.values.size() <= at) {
      b.values.resize(at + 1);
      b.types.resize(at + 1, 0);
    }
    b.values[at] = pgText(value);
    b.types[at] = pgType(value);
    return {};
  }

  // Runs the statement under a savepoint: a failure undoes the statement alone.
  Result<PgResult> runOne(Bound& b) {
    if (auto e = ctx_.err()) return fail(*e);
    if (lost_ || !conn_.healthy()) {
      return fail("sql: the transaction was rolled back by an earlier failure");
    }
    const auto limit = statementLimit(ctx_);
    if (auto r = conn_.command(ctx_, "SAVEPOINT vantrel_statement", limit); !r) {
      lost_ = true;
      return fail(r.error());
    }
    // A statement undone takes back the change set it numbered, if any.
    const std::int64_t numbered = conn_.changeSet();
    auto res = conn_.run(ctx_, b.sql, b.values, b.types, limit);
    if (!res) conn_.setChangeSet(numbered);
    const char* end =
        res ? "RELEASE SAVEPOINT vantrel_statement" : "ROLLBACK TO SAVEPOINT vantrel_statement";
    if (!conn_.healthy()) {
      lost_ = true;
      return res;
    }
    if (auto r = conn_.command(ctx_, end, limit); !r) {
      lost_ = true;
      if (res) return fail(r.error());
    }
    return res;
  }

  Result<ExecResult> runStatement(void* handle) override {
    auto res = runOne(*static_cast<Bound*>(handle));
    if (!res) return fail(res.error());
    return changed(res->get());
  }

  Result<void> queryStatement(void* handle, Args args, const RowFn& fn) override {
    if (auto r = bindAll(handle, args); !r) return r;
    auto res = runOne(*static_cast<Bound*>(handle));
    if (!res) return fail(res.error());
    return eachRow(res->get(), fn, false);
  }

  PgConnection& conn_;
  const Context& ctx_;
  std::deque<Bound> statements_;  // stable addresses: a Statement holds one
  bool lost_ = false;
  std::vector<std::string> taken_;  // tables whose entries the caller writes (AuditLog)
};

}  // namespace

Result<std::unique_ptr<PgConnection>> PgPool::borrow(const Context& ctx, Clock::time_point limit) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail(closedError());
    if (auto e = ctx.err()) return fail(*e);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < size_) break;
    if (Clock::now() >= limit) return fail(busyError());
    // Short waits, so that the end of the Context is seen without a wake-up of its own.
    back_.wait_until(lock, std::min(limit, Clock::now() + std::chrono::milliseconds(50)));
  }
  ++open_;
  lock.unlock();
  auto conn = PgConnection::open(url_, limit, prepared);
  if (!conn) {
    lock.lock();
    --open_;
    back_.notify_one();
    return fail(conn.error());
  }
  opened.fetch_add(1, std::memory_order_relaxed);
  return conn;
}

void PgPool::giveBack(std::unique_ptr<PgConnection> conn) {
  std::unique_ptr<PgConnection> closing;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !conn->healthy() || conn->inTransaction()) {
      closing = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  back_.notify_one();
}

void PgPool::close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  back_.notify_all();
}

template <class Body>
Result<void> PgEngine::withConnection(const Context& ctx, Body&& body) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  // Every operation waits for the server (a round trip at least, a flush at a commit), and
  // this may be an HTTP I/O loop's thread: its loop serves its other connections meanwhile.
  const BlockingRegion waiting;
  auto conn = pool_.borrow(ctx, busyLimit(ctx));
  if (!conn) return fail(conn.error());
  Lease lease(pool_, std::move(*conn));
  auto out = body(*lease);
  // A transaction that took the trail's order and committed no entry (a rollback, a failed
  // statement, a write that changed no row) still holds it: given up before the connection
  // goes back, whatever the Context says.
  if ((*lease).holdsOrder() && (*lease).healthy()) {
    (void)(*lease).giveUpOrder(Context{}, Clock::now() + kBusyBudget);
  }
  return out;
}

// A write runs with the Context's actor set on its connection; a statement on its own is a
// transaction of its own, and so one change set.
Result<ExecResult> PgEngine::exec(const Context& ctx, std::string_view sql, Args args) {
  ExecResult out;
  auto r = withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    auto res = runAlone(ctx, conn, sql, args);
    if (!res) return fail(res.error());
    out = changed(res->get());
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<ExecResult> PgEngine::execRow(const Context& ctx, std::string_view sql, Args args,
                                     const RowFn& fn) {
  ExecResult out;
  auto r = withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    auto res = runAlone(ctx, conn, sql, args);
    if (!res) return fail(res.error());
    out.rowsAffected = PQntuples(res->get());
    if (PQntuples(res->get()) == 0) return {};
    return eachRow(res->get(), fn, true);
  });
  if (!r) return fail(r.error());
  return out;
}

// A body is one change set. A revert (a tag with an action) reads the trail before it changes
// anything: it takes the trail's order first, so that no change commits between its check for
// later changes and its own.
Result<void> PgEngine::transact(const Context& ctx, const TxnFn& fn, TxnOptions) {
  return withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    const auto limit = statementLimit(ctx);
    const ChangeTag& tag = ctx.changeTag();
    if (auto a = conn.setActor(ctx, tag.actor, limit); !a) return a;
    conn.setChangeSet(0);
    if (auto r = conn.command(ctx, "BEGIN", limit); !r) return r;
    if (!tag.action.empty()) {
      auto r = conn.run(ctx, "SELECT set_config('vantrel.action', ?, true), vantrel_audit_wait()",
                        {tag.action}, limit);
      if (!r) {
        if (conn.healthy()) (void)conn.command(Context{}, "ROLLBACK", Clock::now() + kBusyBudget);
        return fail(r.error());
      }
    }
    Result<TxnEnd> end = TxnEnd::kRollback;
    bool taken = false;
    {
      PgTransaction txn(conn, ctx);
      end = fn(txn);
      taken = txn.triggersTaken();
    }
    if (end && *end == TxnEnd::kCommit && taken) {
      end = fail("audit trail: a commit while a table's entries are left to its caller");
    }
    if (end && *end == TxnEnd::kCommit) {
      auto r = conn.command(ctx, "COMMIT", limit);
      settle(ctx, conn.changeSet(), r.has_value());
      return r;
    }
    // Undone whatever the Context says: the rollback must run.
    if (conn.healthy()) (void)conn.command(Context{}, "ROLLBACK", Clock::now() + kBusyBudget);
    settle(ctx, conn.changeSet(), false);
    if (!end) return fail(end.error());
    return {};
  });
}

Result<void> PgEngine::queryRow(const Context& ctx, std::string_view sql, Args args,
                                const RowFn& fn) {
  return withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    auto res = conn.run(ctx, sql, args, statementLimit(ctx));
    if (!res) return fail(res.error());
    return eachRow(res->get(), fn, true);
  });
}

// The rows are handed on as they arrive (an export of every line holds one at a time).
Result<void> PgEngine::query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  return withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    return conn.stream(ctx, sql, args, statementLimit(ctx), [&](const PGresult* res) {
      PgRow row(res);
      return fn(Row(row));
    });
  });
}

Result<void> PgEngine::queryEach(const Context& ctx, std::span<BatchQuery* const> reads) {
  return withConnection(ctx, [&](PgConnection& conn) -> Result<void> {
    return conn.pipeline(ctx, reads, statementLimit(ctx));
  });
}

Result<std::uint64_t> PgEngine::dataVersion(const Context& ctx) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  // A caller may wait for another's reading: a wait for the server all the same.
  const BlockingRegion waiting;
  return versions_.get(ctx);
}

Result<std::uint64_t> PgEngine::readDataVersion(const Context& ctx) {
  std::int64_t version = 0;
  auto r = queryRow(ctx, "SELECT coalesce(sum(n), 0)::bigint FROM vantrel_changes", {},
                    [&](const Row& row) { return row.scan(0, version); });
  if (!r) return fail(r.error());
  return static_cast<std::uint64_t>(version);
}

Result<void> PgEngine::ping(const Context& ctx) {
  return query(ctx, "SELECT 1", {}, [](const Row&) -> Result<void> { return {}; });
}

void PgEngine::close() {
  closed_.store(true, std::memory_order_release);
  pool_.close();
}

Db::Stats PgEngine::stats() const {
  return Db::Stats{pool_.opened.load(std::memory_order_relaxed),
                   pool_.prepared.load(std::memory_order_relaxed)};
}

}  // namespace vantrel::store
