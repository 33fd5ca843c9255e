#pragma once
// The writer of one handle: one connection that runs the changing work of all callers, the
// statements queued meanwhile together as one transaction (group commit).
//
// There is no writer thread. Callers queue up; the first in the queue, when no one else is
// writing, becomes the leader: it takes the statements queued behind it, runs them on its own
// thread in one transaction, commits, hands every result back and passes the lead to the next
// in the queue. A lone writer therefore commits its own statement without any hand-off, and
// writers that arrive while a commit is in flight share the next one. Waits in the queue and
// groups of several are blocking regions (core/blocking.hpp); a lone writer's commit is not,
// so an I/O loop's thread that writes alone keeps its loop.
//
// Each caller is acknowledged only after the commit of its transaction. A statement that fails
// undoes only itself; when a failure takes the whole transaction with it (a full disk, an
// interrupt), the statements that had succeeded run again in a new one. The wait in the queue
// and the wait for another process's lock share the statement's one budget; a caller whose
// Context ends leaves the queue at once, or has its running statement interrupted.
//
// A transaction body (transact) runs alone, in a transaction of its own, led by its own caller;
// the writes queued behind it wait, and the time it holds the write lock is not counted
// against their budgets: that budget is for other processes' locks.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/blocking.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "store/connection.hpp"
#include "store/connection_factory.hpp"
#include "store/db.hpp"

namespace vantrel::store {

struct WriteJob;  // one caller's work, on that caller's stack

// The right to use the writer connection, held by the leader alone. It guards no memory by a
// lock: it is handed from caller to caller under the writer's mutex, and the analysis checks
// that the connection is touched only by code that holds it.
class CAPABILITY("role") WriterRole {
 public:
  void acquire() ACQUIRE() {}
  void release() RELEASE() {}
};

class GroupWriter {
 public:
  // What a transaction body gets: the writer connection, inside the open transaction.
  using Body = std::function<Result<TxnEnd>(Connection&)>;

  explicit GroupWriter(ConnectionFactory& factory) : factory_(factory) {}
  ~GroupWriter() { close(); }
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Queues the statement and returns its outcome once its transaction is committed or it has
  // failed. `limit` ends the wait in the queue and for another process's lock. `row`, when
  // given, gets the first row of the statement's RETURNING clause on the leader's thread while
  // the caller waits; it may be called again when the transaction is run again, and what it
  // kept counts only when the write succeeds.
  Result<ExecResult> write(const Context& ctx, std::string_view sql, Args args,
                           Context::Clock::time_point limit, const RowFn* row = nullptr)
      EXCLUDES(mu_);

  // Queues `body` and runs it alone on the writer connection inside a transaction of its own,
  // which commits when the body answers kCommit and rolls back when it answers kRollback or an
  // error (the error is returned). `limit` ends the wait in the queue and for another process's
  // lock; the body itself has no budget, but a stop of `ctx` interrupts it.
  Result<void> transact(const Context& ctx, const Body& body, Context::Clock::time_point limit,
                        TxnOptions options) EXCLUDES(mu_);

  // Fails every queued job with "sql: database is closed", then waits for the transaction in
  // flight and closes the connection. Later writes fail the same way.
  void close() EXCLUDES(mu_);

 private:
  enum class JobState { kQueued, kTaken, kDone };
  friend struct WriteJob;

  // A job's state is guarded by mu_; every access goes through here so that it is checked.
  JobState& state(WriteJob& job) REQUIRES(mu_);

  // Queues the job and waits until it is done or its turn to lead has come; true for the lead.
  bool enqueue(MutexLock& lock, WriteJob& job) REQUIRES(mu_);
  // The end of the job's budget, moved on by the time a body held the write lock meanwhile.
  Context::Clock::time_point budgetEnd(const WriteJob& job) const REQUIRES(mu_);
  // Takes the leader's group off the queue: a body alone, or the statements up to the next body.
  std::vector<WriteJob*> takeGroup() REQUIRES(mu_);
  // Leads one group and passes the lead on; mu_ is released while the group runs. Enters
  // `waiting` when the group is not the caller's statement alone. REQUIRES: the caller was
  // elected by enqueue.
  void lead(std::optional<BlockingRegion>& waiting) REQUIRES(mu_);

  std::vector<WriteJob*> runGroup(std::vector<WriteJob*> jobs) REQUIRES(role_) EXCLUDES(mu_);
  void runBody(WriteJob& job) REQUIRES(role_) EXCLUDES(mu_);
  void runInTransaction(WriteJob& job, std::vector<WriteJob*>& live) REQUIRES(role_) EXCLUDES(mu_);
  bool openConnection(const std::vector<WriteJob*>& jobs) REQUIRES(role_);
  bool begin(std::vector<WriteJob*>& live) REQUIRES(role_) EXCLUDES(mu_);
  void commit(const std::vector<WriteJob*>& ok) REQUIRES(role_);
  void publish(const std::vector<WriteJob*>& jobs) EXCLUDES(mu_);
  void publishLocked(const std::vector<WriteJob*>& jobs) REQUIRES(mu_);
  void exclusive(bool start) EXCLUDES(mu_);

  ConnectionFactory& factory_;
  std::atomic<int> callers_{0};  // inside write or transact

  Mutex mu_;
  std::deque<WriteJob*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;  // someone holds role_ (a leader, or close)
  bool closed_ GUARDED_BY(mu_) = false;
  std::condition_variable_any idle_;  // leading_ went false: for close
  // Time bodies have held the write lock, in all and in the one running now; queued jobs are
  // credited with what accrued while they waited.
  Context::Clock::duration exclusiveTotal_ GUARDED_BY(mu_){};
  std::optional<Context::Clock::time_point> exclusiveSince_ GUARDED_BY(mu_);

  WriterRole role_;
  std::unique_ptr<Connection> conn_ GUARDED_BY(role_);  // opened by the first leader
};

}  // namespace vantrel::store
