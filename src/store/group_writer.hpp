#pragma once
// The writer of one handle: one thread and connection that run the changing statements of all
// callers, those queued meanwhile together as one transaction (group commit).
//
// Each caller is acknowledged only after the commit of its transaction. A statement that fails
// undoes only itself; when a failure takes the whole transaction with it (a full disk, an
// interrupt), the statements that had succeeded run again in a new one. The wait in the queue
// and the wait for another process's lock share the statement's one budget; a caller whose
// Context ends leaves the queue at once, or has its running statement interrupted.

#include <condition_variable>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "store/connection.hpp"
#include "store/connection_factory.hpp"
#include "store/db.hpp"

namespace vantrel::store {

struct WriteJob;  // one caller's statement, on that caller's stack

class GroupWriter {
 public:
  explicit GroupWriter(ConnectionFactory& factory) : factory_(factory) {}
  ~GroupWriter() { close(); }
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Queues the statement, starting the writer thread on first use, and returns its outcome
  // once its transaction is committed or it has failed. `limit` ends the wait in the queue and
  // for another process's lock.
  Result<ExecResult> write(const Context& ctx, std::string_view sql, Args args,
                           Context::Clock::time_point limit) EXCLUDES(mu_);

  // Fails every queued statement with "sql: database is closed", then waits for the
  // transaction in flight and the thread to finish. Later writes fail the same way.
  void close() EXCLUDES(mu_);

 private:
  enum class JobState { kQueued, kTaken, kDone };
  friend struct WriteJob;

  // A job's state is guarded by mu_; every access goes through here so that it is checked.
  JobState& state(WriteJob& job) REQUIRES(mu_);

  void loop() EXCLUDES(mu_);
  void runBatch(std::unique_ptr<Connection>& conn, std::vector<WriteJob*> jobs) EXCLUDES(mu_);
  bool begin(Connection& conn, std::vector<WriteJob*>& live) EXCLUDES(mu_);
  void commit(Connection& conn, const std::vector<WriteJob*>& ok);
  void publish(const std::vector<WriteJob*>& jobs) EXCLUDES(mu_);

  ConnectionFactory& factory_;

  Mutex mu_;
  std::condition_variable_any wake_;  // wakes the writer thread
  std::deque<WriteJob*> queue_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);  // started by the first write
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vantrel::store
