// The writer of one handle: its jobs and queue, the election of the leader, the group as one
// transaction, the replay of a group after a statement that rolled the transaction back, and
// transaction bodies that run alone.
#include "store/group_writer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>

#include "core/blocking.hpp"
#include "store/sqlite_error.hpp"
#include "store/statement_run.hpp"
#include "store/store_metrics.hpp"

namespace vantrel::store {

using Clock = Context::Clock;

// One caller's work: a statement, or a transaction body. It lives on the caller's stack: the
// caller waits until the job is done, so the Context, the SQL, the arguments and the body it
// refers to stay valid.
struct WriteJob {
  WriteJob(const Context& c, std::string_view s, Args a, const RowFn* r, Clock::time_point l)
      : ctx(&c), sql(s), args(a), row(r), limit(l) {}
  WriteJob(const Context& c, const GroupWriter::Body& b, Clock::time_point l, TxnOptions o)
      : ctx(&c), body(&b), options(o), limit(l) {}

  const Context* ctx;
  std::string_view sql;
  Args args;
  const RowFn* row = nullptr;  // takes the statement's RETURNING row, when given
  const GroupWriter::Body* body = nullptr;
  TxnOptions options;
  Clock::time_point limit;           // the end of the busy budget, before any credit
  Clock::duration credit{};          // the writer's exclusive time when the job was queued
  Result<ExecResult> result;         // written by the leader while the job is taken
  std::condition_variable_any wake;  // done, or its turn to lead

 private:
  // Guarded by the writer's mutex: reached only through GroupWriter::state, which requires it.
  friend GroupWriter::JobState& GroupWriter::state(WriteJob& job);
  GroupWriter::JobState state = GroupWriter::JobState::kQueued;
};

namespace {

// The most statements one transaction takes from the queue.
constexpr std::size_t kMaxBatch = 128;

// A Context that is stopped as soon as any of the jobs' Contexts is stopped: the wait for the
// group's lock then ends, so that the stopped job leaves it at once and the others wait on.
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

// Counts a caller in while it writes; `others` tells whether any other caller was in already.
class Caller {
 public:
  explicit Caller(std::atomic<int>& count)
      : count_(count), others(count.fetch_add(1, std::memory_order_acq_rel) > 0) {}
  ~Caller() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

 private:
  std::atomic<int>& count_;

 public:
  const bool others;
};

}  // namespace

GroupWriter::JobState& GroupWriter::state(WriteJob& job) {
  return job.state;
}

Result<ExecResult> GroupWriter::write(const Context& ctx, std::string_view sql, Args args,
                                      Clock::time_point limit, const RowFn* row) {
  WriteJob job(ctx, sql, args, row, limit);
  const Caller caller(callers_);
  // A writer with others about waits in the queue or leads a group: its thread waits, so an
  // I/O loop's thread hands its loop on. A lone writer commits its own statement at once and
  // keeps its thread: handing the loop to another thread and back would cost it more than the
  // loop's other connections (none, mostly, when no one else writes) wait meanwhile. Its waits
  // for another process's lock are marked where they sleep.
  std::optional<BlockingRegion> waiting;
  if (caller.others) waiting.emplace();
  MutexLock lock(mu_);
  if (closed_) return fail(closedError());
  if (enqueue(lock, job)) lead(waiting);
  return std::move(job.result);
}

Result<void> GroupWriter::transact(const Context& ctx, const Body& body, Clock::time_point limit,
                                   TxnOptions options) {
  WriteJob job(ctx, body, limit, options);
  const Caller caller(callers_);
  std::optional<BlockingRegion> waiting(std::in_place);  // a body runs for a while
  MutexLock lock(mu_);
  if (closed_) return fail(closedError());
  if (enqueue(lock, job)) lead(waiting);
  if (!job.result) return fail(std::move(job.result.error()));
  return {};
}

bool GroupWriter::enqueue(MutexLock& lock, WriteJob& job) {
  const auto now = Clock::now();
  job.credit = exclusiveTotal_ + (exclusiveSince_ ? now - *exclusiveSince_ : Clock::duration{});
  queue_.push_back(&job);

  // While the job is queued its caller may still give up, as it would waiting for a lock.
  auto turn = [&] {
    mu_.assertHeld();
    return state(job) != JobState::kQueued || (!leading_ && queue_.front() == &job);
  };
  const std::stop_token& token = job.ctx->token();
  bool ready = turn();
  while (!ready) {
    const auto end = budgetEnd(job);
    ready = token.stop_possible() ? job.wake.wait_until(lock, token, end, turn)
                                  : job.wake.wait_until(lock, end, turn);
    // A body that held the write lock meanwhile has moved the end on: wait again.
    if (!ready && (job.ctx->err() || Clock::now() >= budgetEnd(job))) break;
  }
  if (!ready) {
    std::erase(queue_, &job);
    if (auto e = job.ctx->err()) {
      job.result = fail(*e);
    } else {
      job.result = fail(busyError());
    }
    return false;
  }
  if (state(job) == JobState::kQueued) return true;  // first in the queue, and no one leads
  // Taken: the statement may be running on the caller's arguments, so wait for its end (a
  // stop interrupts it).
  job.wake.wait(lock, [&] {
    mu_.assertHeld();
    return state(job) == JobState::kDone;
  });
  return false;
}

Clock::time_point GroupWriter::budgetEnd(const WriteJob& job) const {
  auto credit = exclusiveTotal_ - job.credit;
  if (exclusiveSince_) credit += Clock::now() - *exclusiveSince_;
  auto end = job.limit + credit;
  if (const auto& deadline = job.ctx->deadline(); deadline && *deadline < end) end = *deadline;
  return end;
}

std::vector<WriteJob*> GroupWriter::takeGroup() {
  std::vector<WriteJob*> group;
  while (!queue_.empty() && group.size() < kMaxBatch) {
    WriteJob* job = queue_.front();
    // A body runs alone; the statements behind it wait for it.
    if (job->body != nullptr && !group.empty()) break;
    queue_.pop_front();
    job->limit = budgetEnd(*job);
    state(*job) = JobState::kTaken;
    group.push_back(job);
    if (job->body != nullptr) break;
  }
  return group;
}

void GroupWriter::lead(std::optional<BlockingRegion>& waiting) {
  leading_ = true;
  std::vector<WriteJob*> group = takeGroup();
  const bool others = group.size() > 1 || !queue_.empty();
  // The caller's scoped lock holds mu_ again when this returns.
  mu_.unlock();
  // Others write meanwhile: their connections' loop-mates may have statements for the next group.
  if (others && !waiting) waiting.emplace();
  role_.acquire();
  if (group.front()->body != nullptr) {
    runBody(*group.front());
  } else {
    group = runGroup(std::move(group));
  }
  role_.release();
  mu_.lock();
  leading_ = false;
  // The next leader first, so that its group starts while this one's callers wake up.
  if (!queue_.empty()) queue_.front()->wake.notify_one();
  if (closed_) idle_.notify_all();
  publishLocked(group);
}

// Runs the statements in their order in one transaction. Answers the jobs whose results are
// not yet handed back; the caller hands them back once the outcome of that transaction is
// known: a success only after its commit.
std::vector<WriteJob*> GroupWriter::runGroup(std::vector<WriteJob*> jobs) {
  if (!openConnection(jobs)) return jobs;
  std::vector<WriteJob*> failed;  // finished with an error; begin() hands back its own
  std::vector<WriteJob*> ok;      // succeeded inside the open transaction
  Connection& conn = *conn_;
  sqlite3* db = conn.handle();
  std::vector<WriteJob*> live = std::move(jobs);
  // Every round after the first follows a statement that took the transaction with it, and
  // that statement's job is finished: at most one round per job.
  for (;;) {
    if (!begin(live)) break;
    std::size_t next = 0;
    bool lost = false;
    while (next < live.size() && !lost) {
      WriteJob* job = live[next++];
      if (auto e = job->ctx->err()) {
        job->result = fail(*e);
        failed.push_back(job);
        continue;
      }
      job->result = runChange(conn, *job->ctx, job->sql, job->args, job->limit, job->row);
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
      commit(ok);
      break;
    }
    // The jobs that had succeeded were never acknowledged: they run again, then the rest.
    ok.insert(ok.end(), live.begin() + static_cast<std::ptrdiff_t>(next), live.end());
    live = std::move(ok);
    ok.clear();
  }
  // Never leave a transaction open for the next group: closing the connection rolls it back.
  if (!sqlite3_get_autocommit(db)) conn_.reset();
  failed.insert(failed.end(), ok.begin(), ok.end());
  return failed;
}

void GroupWriter::runBody(WriteJob& job) {
  std::vector<WriteJob*> live{&job};
  if (!openConnection(live)) return;
  Connection& conn = *conn_;
  // The settings cannot change inside a transaction; they are back before the next job.
  const TxnOptions& options = job.options;
  auto checks = [&](bool on) -> Result<void> {
    if (options.referencesResolved) {
      if (auto r = runAlone(conn, on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"); !r) {
        return r;
      }
    }
    return {};
  };
  // The cache as it was, given back after the body (a smaller size frees the pages past it).
  int cacheBefore = 0;
  if (options.pageCacheKiB > 0) {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "PRAGMA cache_size", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
      cacheBefore = sqlite3_column_int(read, 0);
    }
    sqlite3_finalize(read);
    if (cacheBefore != 0) {
      (void)runAlone(conn, "PRAGMA cache_size=-" + std::to_string(options.pageCacheKiB));
    }
  }
  if (auto off = checks(false); !off) {
    job.result = fail(off.error());
  } else {
    runInTransaction(job, live);
  }
  if (cacheBefore != 0) {
    (void)runAlone(conn, "PRAGMA cache_size=" + std::to_string(cacheBefore));
  }
  // Never leave a transaction open, or a check or the triggers off (Transaction), for the next
  // job: closing the connection undoes all of them.
  int triggers = 0;
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers);
  if (!sqlite3_get_autocommit(conn.handle()) || !checks(true) || triggers == 0) conn_.reset();
}

void GroupWriter::runInTransaction(WriteJob& job, std::vector<WriteJob*>& live) {
  if (!begin(live)) return;
  Connection& conn = *conn_;
  exclusive(true);
  Result<TxnEnd> end = TxnEnd::kRollback;
  try {
    end = (*job.body)(conn);
  } catch (const std::exception& e) {
    // A body that throws (out of memory, say) must not leave the writer without a leader.
    end = fail(std::string("sql: transaction body failed: ") + e.what());
  }
  if (end && *end == TxnEnd::kCommit) {
    commit(live);
  } else if (!sqlite3_get_autocommit(conn.handle())) {
    (void)runAlone(conn, "ROLLBACK");
  }
  exclusive(false);
  if (!end) {
    job.result = fail(std::move(end.error()));
  } else if (job.result) {
    job.result = ExecResult{};
  }
}

// Opens the connection for the first group; when that fails every job gets the error.
bool GroupWriter::openConnection(const std::vector<WriteJob*>& jobs) {
  if (conn_) return true;
  auto opened = factory_.openWriter();
  if (!opened) {
    for (WriteJob* job : jobs) job->result = fail(opened.error());
    return false;
  }
  conn_ = std::move(*opened);
  return true;
}

// Starts the group's transaction. Each job waits for another process's lock as it would alone:
// it leaves the wait when its Context ends or its own budget runs out (and is handed back at
// once), while the others wait on. Returns false when no job is left to run.
bool GroupWriter::begin(std::vector<WriteJob*>& live) {
  Connection& conn = *conn_;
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
void GroupWriter::commit(const std::vector<WriteJob*>& ok) {
  Connection& conn = *conn_;
  if (ok.empty()) {
    (void)runAlone(conn, "ROLLBACK");
    return;
  }
  const metrics::CommitTiming timing(ok.size());
  auto committed = runAlone(conn, "COMMIT");
  if (committed) return;
  if (!sqlite3_get_autocommit(conn.handle())) (void)runAlone(conn, "ROLLBACK");
  for (WriteJob* job : ok) job->result = fail(committed.error());
}

// A body holds the write lock from here to its end: the jobs queued meanwhile are credited.
void GroupWriter::exclusive(bool start) {
  MutexLock lock(mu_);
  const auto now = Clock::now();
  if (start) {
    exclusiveSince_ = now;
  } else if (exclusiveSince_) {
    exclusiveTotal_ += now - *exclusiveSince_;
    exclusiveSince_.reset();
  }
}

// Hands the jobs' results to their callers. The callers may return at once: nothing may touch
// these jobs afterwards.
void GroupWriter::publish(const std::vector<WriteJob*>& jobs) {
  if (jobs.empty()) return;
  MutexLock lock(mu_);
  publishLocked(jobs);
}

void GroupWriter::publishLocked(const std::vector<WriteJob*>& jobs) {
  for (WriteJob* job : jobs) {
    state(*job) = JobState::kDone;
    // Under the lock: the caller cannot see kDone and destroy the job before this returns.
    job->wake.notify_one();
  }
}

void GroupWriter::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (WriteJob* job : queue_) {
    job->result = fail(closedError());
    state(*job) = JobState::kDone;
    job->wake.notify_one();
  }
  queue_.clear();
  // The group in flight finishes first. No one leads after it: the queue is empty and closed.
  idle_.wait(lock, [&] {
    mu_.assertHeld();
    return !leading_;
  });
  leading_ = true;
  lock.unlock();
  role_.acquire();
  conn_.reset();
  role_.release();
  lock.lock();
  leading_ = false;
  idle_.notify_all();
}

}  // namespace vantrel::store
