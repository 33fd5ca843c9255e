#pragma once
// A transaction of its own on the writer connection (Db::transact), for work that must be all
// or nothing, such as a batch import: statements prepared once and run many times with fresh
// arguments, on the caller's Context.
//
// A stop of the Context interrupts the running statement and fails every later one. A failure
// that takes the whole transaction with it (an interrupt, a full disk) fails every later
// statement too, so that nothing of the body can run outside the transaction.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/audit_trail.hpp"
#include "store/db.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store {

class Connection;

class Transaction {
 public:
  // A statement prepared on the transaction's connection; valid until the transaction ends.
  class Statement {
   public:
    // Binds `args` to the parameters in order and runs the statement to its end; reports
    // what it changed (see ExecResult).
    Result<ExecResult> exec(Args args) {
      if (auto r = txn_->bindAll(handle_, args); !r) return fail(r.error());
      return run();
    }
    // Binds one value to parameter `index` (from 1) for the next run; text is not copied and
    // must stay until the transaction ends.
    Result<void> bind(int index, const Arg& value) { return txn_->bindOne(handle_, index, value); }
    // Binds `args` to the parameters from `first` on.
    Result<void> bind(int first, Args args) {
      for (const Arg& arg : args) {
        if (auto r = bind(first++, arg); !r) return r;
      }
      return {};
    }
    // Runs the statement to its end with the values bound to it.
    Result<ExecResult> run() { return txn_->runStatement(handle_); }
    // Runs the query and hands every row to `fn`, in order.
    Result<void> query(Args args, const RowFn& fn) {
      return txn_->queryStatement(handle_, args, fn);
    }

   private:
    friend class Transaction;
    Statement(Transaction& txn, void* handle) : txn_(&txn), handle_(handle) {}
    Transaction* txn_;
    void* handle_;  // the engine's statement
  };

  Transaction() = default;
  virtual ~Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The prepared statement for `sql` (kept by the connection, prepared once).
  virtual Result<Statement> prepare(std::string_view sql) = 0;
  // Prepares and runs one statement.
  Result<ExecResult> exec(std::string_view sql, Args args = {});
  Result<void> query(std::string_view sql, Args args, const RowFn& fn);

  // Switches the file's triggers off for the rest of the transaction when every one of them on
  // `tables` is one of `replaced`, whose work the caller then does itself, set by set; answers
  // whether it did. Any other trigger of the file keeps them all on: nothing it guards may go
  // unseen. This connection's TEMP triggers (the audit trail, the period locks) fire all the
  // same, as SQLite keeps them on (since 3.35), so they do not count. An engine that cannot
  // answers false: the triggers do the work.
  virtual Result<bool> suspendTriggers(std::span<const std::string_view> tables,
                                       std::span<const std::string_view> replaced) = 0;

  // Takes the connection's own row triggers on `table` (the audit trail's, the period locks')
  // off until restoreRowTriggers, for a caller that records its changes (AuditLog) and checks
  // the locks of its months itself; answers which kinds were on. A commit while they are off
  // is refused. An engine without such triggers answers none: its own rules do the work.
  // The engine the transaction runs on, for the few statements whose text differs.
  virtual EngineKind engine() const { return EngineKind::kSqlite; }

  virtual Result<RowTriggers> takeRowTriggers(std::string_view table) {
    (void)table;
    return RowTriggers{};
  }
  virtual Result<void> restoreRowTriggers() { return {}; }

 protected:
  Statement statement(void* handle) { return Statement(*this, handle); }

  // The engine's side of Statement.
  virtual Result<void> bindAll(void* handle, Args args) = 0;
  virtual Result<void> bindOne(void* handle, int index, const Arg& value) = 0;
  virtual Result<ExecResult> runStatement(void* handle) = 0;
  virtual Result<void> queryStatement(void* handle, Args args, const RowFn& fn) = 0;
};

// A transaction of the SQLite writer connection.
class SqliteTransaction final : public Transaction {
 public:
  // REQUIRES: `conn` is inside an open transaction, and `ctx` outlives this object. The busy
  // handler waits until `limit` at the latest.
  SqliteTransaction(Connection& conn, const Context& ctx, Context::Clock::time_point limit);
  ~SqliteTransaction() override;

  Result<Statement> prepare(std::string_view sql) override;
  Result<bool> suspendTriggers(std::span<const std::string_view> tables,
                               std::span<const std::string_view> replaced) override;
  Result<RowTriggers> takeRowTriggers(std::string_view table) override;
  Result<void> restoreRowTriggers() override;

 private:
  struct Interrupt {
    sqlite3* db;
    void operator()() const noexcept;
  };

  Result<void> bindAll(void* handle, Args args) override;
  Result<void> bindOne(void* handle, int index, const Arg& value) override;
  Result<ExecResult> runStatement(void* handle) override;
  Result<void> queryStatement(void* handle, Args args, const RowFn& fn) override;

  // The reason no statement may run now, if any.
  Result<void> usable() const;
  // The error of the step that just failed, and whether it ended the transaction.
  Error failed();

  Connection& conn_;
  const Context& ctx_;
  std::stop_callback<Interrupt> interrupt_;
  bool lost_ = false;
  bool triggersSuspended_ = false;          // switched back on when the transaction ends
  std::vector<sqlite3_stmt*> used_;         // reset and cleared when the transaction ends
  std::vector<std::string> takenTriggers_;  // see takeRowTriggers
};

}  // namespace vantrel::store
