// The writer of one handle: its jobs, queue and thread, the batch as one transaction, and the
// replay of a batch after a statement that rolled the transaction back.
#include "store/group_writer.hpp"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <stop_token>
#include <system_error>

#include "core/blocking.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"

namespace vantrel::store {

using Clock = Context::Clock;

// One write waiting for the writer thread. It lives on the caller's stack: the caller blocks
// until the job is done, so the Context, the SQL and the arguments it refers to stay valid.
struct WriteJob {
  WriteJob(const Context& c, std::string_view s, Args a, Clock::time_point l)
      : ctx(&c), sql(s), args(a), limit(l) {}

  const Context* ctx;
  std::string_view sql;
  Args args;
  Clock::time_point limit;    // the end of the busy budget, taken when exec was called
  Result<ExecResult> result;  // written by the writer thread while the job is taken
  std::condition_variable_any done;

 private:
  // Guarded by the writer's mutex: reached only through GroupWriter::state, which requires it.
  friend GroupWriter::JobState& GroupWriter::state(WriteJob& job);
  GroupWriter::JobState state = GroupWriter::JobState::kQueued;
};

namespace {

// The most statements one transaction of the writer takes from the queue.
constexpr std::size_t kMaxBatch = 128;

// A Context that is stopped as soon as any of the jobs' Contexts is stopped: the wait for the
// batch's lock then ends, so that the stopped job leaves it at once and the others wait on.
class AnyStop {
 public:
  explicit AnyStop(const std::vector<WriteJob*>& jobs) {
    for (const WriteJob* job : jobs) {
      if (job->ctx->token().stop_possible())
        callbacks_.emplace_back(job->ctx->token(), Stop{&source_});
    }
  }
  const Context& context() const { return ctx_; }
  bool stopped() const { return source_.stop_requested(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  Context ctx_{source_.get_token()};
  std::deque<std::stop_callback<Stop>> callbacks_;  // a deque never moves its elements
};

}  // namespace

GroupWriter::JobState& GroupWriter::state(WriteJob& job) {
  return job.state;
}

Result<ExecResult> GroupWriter::write(const Context& ctx, std::string_view sql, Args args,
                                      Clock::time_point limit) {
  WriteJob job(ctx, sql, args, limit);
  const BlockingRegion waiting;  // for the writer thread and the commit
  MutexLock lock(mu_);
  if (closed_) return fail(closedError());
  if (!thread_.joinable()) {
    // The thread starts with every signal blocked: the process's signals belong to the thread
    // that waits for them, and the first write may come before that thread has blocked them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return fail(std::string("sql: cannot start the writer thread: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  queue_.push_back(&job);
  wake_.notify_one();

  // While the job is queued its caller may still give up, as it would waiting for a lock.
  auto taken = [&] {
    mu_.assertHeld();
    return state(job) != JobState::kQueued;
  };
  const std::stop_token& token = job.ctx->token();
  const bool got = token.stop_possible() ? job.done.wait_until(lock, token, job.limit, taken)
                                         : job.done.wait_until(lock, job.limit, taken);
  if (!got) {
    std::erase(queue_, &job);
    if (auto e = job.ctx->err()) return fail(*e);
    return fail(busyError());
  }
  // Taken: the statement may be running on the caller's arguments, so wait for its end (a
  // stop interrupts it).
  job.done.wait(lock, [&] {
    mu_.assertHeld();
    return state(job) == JobState::kDone;
  });
  return std::move(job.result);
}

void GroupWriter::close() {
  std::thread writer;
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (WriteJob* job : queue_) {
      job->result = fail(closedError());
      state(*job) = JobState::kDone;
      job->done.notify_one();
    }
    queue_.clear();
    writer.swap(thread_);
    wake_.notify_all();
  }
  // The batch in flight finishes first; the writer connection is closed on its thread.
  if (writer.joinable()) writer.join();
}

void GroupWriter::loop() {
  std::unique_ptr<Connection> conn;  // opened by the first batch, closed on this thread
  for (;;) {
    std::vector<WriteJob*> batch;
    {
      MutexLock lock(mu_);
      wake_.wait(lock, [&] {
        mu_.assertHeld();
        return !queue_.empty() || closed_;
      });
      // close() fails every queued job itself; what is left is nothing.
      if (queue_.empty()) break;
      const std::size_t n = std::min(queue_.size(), kMaxBatch);
      batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      for (WriteJob* job : batch) state(*job) = JobState::kTaken;
    }
    runBatch(conn, std::move(batch));
  }
}

// Runs the jobs in their order in one transaction and publishes every result once the outcome
// of that transaction is known: a success only after its commit.
void GroupWriter::runBatch(std::unique_ptr<Connection>& conn, std::vector<WriteJob*> jobs) {
  std::vector<WriteJob*> failed;  // finished with an error; begin() publishes its own
  std::vector<WriteJob*> ok;      // succeeded inside the open transaction
  if (!conn) {
    auto opened = factory_.open();
    if (!opened) {
      for (WriteJob* job : jobs) job->result = fail(opened.error());
      publish(jobs);
      return;
    }
    conn = std::move(*opened);
  }
  sqlite3* db = conn->handle();
  std::vector<WriteJob*> live = std::move(jobs);
  // Every round after the first follows a statement that took the transaction with it, and
  // that statement's job is finished: at most one round per job.
  for (;;) {
    if (!begin(*conn, live)) break;
    std::size_t next = 0;
    bool lost = false;
    while (next < live.size() && !lost) {
      WriteJob* job = live[next++];
      if (auto e = job->ctx->err()) {
        job->result = fail(*e);
        failed.push_back(job);
        continue;
      }
      job->result = runChange(*conn, *job->ctx, job->sql, job->args, job->limit);
      if (job->result) {
        ok.push_back(job);
        continue;
      }
      failed.push_back(job);
      // A failing statement normally undoes only itself; some failures (a full disk, an I/O
      // error, an interrupt) roll back the whole transaction.
      lost = sqlite3_get_autocommit(db) != 0;
    }
    if (!lost) {
      commit(*conn, ok);
      break;
    }
    // The jobs that had succeeded were never acknowledged: they run again, then the rest.
    ok.insert(ok.end(), live.begin() + static_cast<std::ptrdiff_t>(next), live.end());
    live = std::move(ok);
    ok.clear();
  }
  publish(failed);
  publish(ok);
  // Never leave a transaction open for the next batch: closing the connection rolls it back.
  if (!sqlite3_get_autocommit(db)) conn.reset();
}

// Starts the batch's transaction. Each job waits for another process's lock as it would alone:
// it leaves the wait when its Context ends or its own budget runs out (and is published at
// once), while the others wait on. Returns false when no job is left to run.
bool GroupWriter::begin(Connection& conn, std::vector<WriteJob*>& live) {
  auto stmt = conn.statement("BEGIN IMMEDIATE");
  // Every round that does not return finishes at least one job.
  for (;;) {
    std::vector<WriteJob*> gone;
    const auto now = Clock::now();
    std::erase_if(live, [&](WriteJob* job) {
      if (auto e = job->ctx->err()) {
        job->result = fail(*e);
      } else if (job->limit <= now) {
        job->result = fail(busyError());
      } else {
        return false;
      }
      gone.push_back(job);
      return true;
    });
    publish(gone);
    if (live.empty()) return false;

    Result<void> started;
    bool waitEnded = false;
    if (stmt) {
      const auto earliest =
          (*std::min_element(live.begin(), live.end(), [](const WriteJob* a, const WriteJob* b) {
            return a->limit < b->limit;
          }))->limit;
      AnyStop stop(live);
      started = runAlone(conn, *stmt, stop.context(), earliest);
      waitEnded = stop.stopped() || Clock::now() >= earliest;
    } else {
      started = fail(stmt.error());
    }
    if (started) return true;
    const int code = started.error().storeCode & 0xff;
    if (waitEnded && (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_INTERRUPT)) {
      continue;  // the next round finishes the jobs whose wait is over
    }
    for (WriteJob* job : live) {
      if (auto e = job->ctx->err()) {
        job->result = fail(*e);
      } else {
        job->result = fail(started.error());
      }
    }
    publish(live);
    live.clear();
    return false;
  }
}

// Commits the transaction; when that fails it is rolled back and every job that had succeeded
// gets the commit's error.
void GroupWriter::commit(Connection& conn, const std::vector<WriteJob*>& ok) {
  if (ok.empty()) {
    (void)runAlone(conn, "ROLLBACK");
    return;
  }
  auto committed = runAlone(conn, "COMMIT");
  if (committed) return;
  if (!sqlite3_get_autocommit(conn.handle())) (void)runAlone(conn, "ROLLBACK");
  for (WriteJob* job : ok) job->result = fail(committed.error());
}

// Hands the jobs' results to their callers. The callers may return at once: nothing may touch
// these jobs afterwards.
void GroupWriter::publish(const std::vector<WriteJob*>& jobs) {
  if (jobs.empty()) return;
  MutexLock lock(mu_);
  for (WriteJob* job : jobs) {
    state(*job) = JobState::kDone;
    // Under the lock: the caller cannot see kDone and destroy the job before this returns.
    job->done.notify_one();
  }
}

}  // namespace vantrel::store
