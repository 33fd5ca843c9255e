#include "store/db.hpp"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/sqlite_error.hpp"

namespace vantrel::store {

using Clock = Context::Clock;

namespace {

// The most statements one transaction of the writer takes from the queue.
constexpr std::size_t kMaxBatch = 128;

}  // namespace

// One exec waiting for the writer thread. It lives on the caller's stack: the caller blocks
// until the job is done, so the Context, the SQL and the arguments it refers to stay valid.
struct WriteJob {
  enum class State { kQueued, kTaken, kDone };

  WriteJob(const Context& c, std::string_view s, Args a, Clock::time_point l)
      : ctx(&c), sql(s), args(a), limit(l) {}

  const Context* ctx;
  std::string_view sql;
  Args args;
  Clock::time_point limit;       // the end of the busy budget, taken when exec was called
  State state = State::kQueued;  // guarded by Db::Impl::writeMu
  Result<ExecResult> result;     // written by the writer thread while the job is taken
  std::condition_variable_any done;
};

// Readers share a stack of idle connections. Changing statements go through a queue to one
// writer thread, which owns the writer connection and runs whatever has queued up as one
// transaction, so concurrent writes share one commit.
struct Db::Impl {
  std::string path;
  std::size_t maxIdle = 2;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> prepared{0};
  std::atomic<std::uint64_t> dataGeneration{0};  // see dataVersion

  std::mutex idleMu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by idleMu
  std::size_t lent = 0;                           // readers borrowed; guarded by idleMu
  std::condition_variable_any idleBack;           // a reader came back

  std::mutex writeMu;
  std::condition_variable writeCv;   // wakes the writer thread
  std::deque<WriteJob*> writeQueue;  // guarded by writeMu
  std::thread writerThread;          // started by the first exec; guarded by writeMu

  Result<std::unique_ptr<Connection>> openConnection() {
    auto conn = Connection::open(path, prepared);
    if (conn) opened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  // An idle connection, else a new one. When no new one can be opened (the process is out of
  // descriptors, say) while others are lent out, waits for one of those to come back, until
  // `limit` or the end of `ctx`: a passing shortage then delays a read instead of failing it.
  Result<std::unique_ptr<Connection>> borrowReader(const Context* ctx = nullptr,
                                                   Clock::time_point limit = {}) {
    {
      std::lock_guard lock(idleMu);
      if (closed.load(std::memory_order_relaxed)) return fail(closedError());
      if (!idle.empty()) return takeIdle();
    }
    auto conn = openConnection();
    std::unique_lock lock(idleMu);
    if (conn) {
      ++lent;
      return conn;
    }
    if (ctx == nullptr) return conn;
    auto ready = [&] {
      return !idle.empty() || lent == 0 || closed.load(std::memory_order_relaxed);
    };
    if (ctx->token().stop_possible()) {
      idleBack.wait_until(lock, ctx->token(), limit, ready);
    } else {
      idleBack.wait_until(lock, limit, ready);
    }
    if (closed.load(std::memory_order_relaxed)) return fail(closedError());
    if (auto e = ctx->err()) return fail(*e);
    if (!idle.empty()) return takeIdle();
    return conn;
  }

  // REQUIRES: idleMu held, idle not empty.
  std::unique_ptr<Connection> takeIdle() {
    std::unique_ptr<Connection> conn = std::move(idle.back());
    idle.pop_back();
    ++lent;
    return conn;
  }

  void giveBack(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(idleMu);
      --lent;
      if (!closed.load(std::memory_order_relaxed) && idle.size() < maxIdle) {
        idle.push_back(std::move(conn));
        idleBack.notify_one();
        return;
      }
      if (lent == 0) idleBack.notify_all();  // waiters give up: nothing will come back
    }
    conn.reset();  // closes outside the lock: closing may checkpoint the log
  }

  // Opens the first connection, so that a file that cannot be opened or set up fails now.
  Result<void> openFirst() {
    auto conn = borrowReader();
    if (!conn) return fail(conn.error());
    giveBack(std::move(*conn));
    return {};
  }

  template <class Body>
  Result<void> read(const Context& ctx, std::string_view sql, Args args, Body&& body);

  Result<ExecResult> write(WriteJob& job);
  void writerLoop();
  void runBatch(std::unique_ptr<Connection>& conn, std::vector<WriteJob*> jobs);
  bool begin(Connection& conn, std::vector<WriteJob*>& live);
  void commit(Connection& conn, const std::vector<WriteJob*>& ok);

  // Hands the jobs' results to their callers. The callers may return at once: nothing may
  // touch these jobs afterwards.
  void publish(const std::vector<WriteJob*>& jobs) {
    if (jobs.empty()) return;
    std::lock_guard lock(writeMu);
    for (WriteJob* job : jobs) {
      job->state = WriteJob::State::kDone;
      // Under the lock: the caller cannot see kDone and destroy the job before this returns.
      job->done.notify_one();
    }
  }
};

namespace {

// The latest moment a statement started now may still wait for a lock.
Clock::time_point busyLimit(const Context& ctx) {
  const auto limit = Clock::now() + kBusyBudget;
  return ctx.deadline() ? std::min(limit, *ctx.deadline()) : limit;
}

struct Interrupt {
  sqlite3* db;
  void operator()() const noexcept { sqlite3_interrupt(db); }
};

// One run of a cached statement on a borrowed connection. While it lives, a stop of the
// Context interrupts the statement and the connection's handlers watch the Context; on every
// way out the statement is reset and its bindings cleared, and the stop callback is gone
// before the connection can go back to the pool.
class Run {
 public:
  Run(Connection& conn, sqlite3_stmt* stmt, const Context& ctx, Clock::time_point limit)
      : conn_(conn), stmt_(stmt), ctx_(ctx), interrupt_(ctx.token(), Interrupt{conn.handle()}) {
    conn.arm(ctx, limit);
  }
  // The stop callback goes last, after the reset: an interrupt that lands in between finds no
  // statement running, and SQLite clears it when the next statement starts.
  ~Run() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_.disarm();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  sqlite3_stmt* stmt() const { return stmt_; }
  sqlite3* db() const { return conn_.handle(); }
  Connection& connection() const { return conn_; }

  Result<void> bind(Args args) {
    const int want = sqlite3_bind_parameter_count(stmt_);
    if (want != static_cast<int>(args.size())) {
      return fail("sql: expected " + std::to_string(want) + " arguments, got " +
                  std::to_string(args.size()));
    }
    int index = 1;
    for (const Arg& arg : args) {
      const int rc = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
              return sqlite3_bind_int64(stmt_, index, v);
            } else if constexpr (std::is_same_v<V, double>) {
              return sqlite3_bind_double(stmt_, index, v);
            } else {
              // A null pointer would bind NULL, not the empty text. The bytes outlive the
              // binding: it is cleared before the call returns.
              return sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(),
                                         SQLITE_STATIC, SQLITE_UTF8);
            }
          },
          arg.value());
      if (rc != SQLITE_OK) return fail(sqliteError(db()));
      ++index;
    }
    return {};
  }

  // The Context's end when it has ended; the stop callback alone would miss a stop that lands
  // before the statement starts, as SQLite clears a pending interrupt then.
  std::optional<Error> ended() const { return ctx_.err(); }

  int step() { return sqlite3_step(stmt_); }

  // The error of the step that just failed. A statement stopped for its Context reports the
  // Context's text, never SQLite's "interrupted".
  Error failure() const {
    Error e = sqliteError(db());
    if (auto ce = ctx_.err()) return *ce;
    return e;
  }

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_;
  const Context& ctx_;
  std::stop_callback<Interrupt> interrupt_;  // registers nothing for a Context that never ends
};

class ReaderLease {
 public:
  ReaderLease(Db::Impl& pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  ~ReaderLease() { pool_.giveBack(std::move(conn_)); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Connection& operator*() const { return *conn_; }

 private:
  Db::Impl& pool_;
  std::unique_ptr<Connection> conn_;
};

// Runs a statement that takes no arguments and returns no rows (the writer's BEGIN, COMMIT and
// ROLLBACK), waiting for another connection's lock until `limit` at the latest.
Result<void> runAlone(Connection& conn, sqlite3_stmt* stmt, const Context& ctx,
                      Clock::time_point limit) {
  conn.arm(ctx, limit);
  const int rc = sqlite3_step(stmt);
  // Read before the reset, which may replace the connection's message.
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = sqliteError(conn.handle());
  sqlite3_reset(stmt);
  conn.disarm();
  if (err) return fail(*err);
  return {};
}

Result<void> runAlone(Connection& conn, std::string_view sql) {
  static const Context kNeverEnds;
  auto stmt = conn.statement(sql);
  if (!stmt) return fail(stmt.error());
  return runAlone(conn, *stmt, kNeverEnds, Clock::now() + kBusyBudget);
}

// One job's statement on the writer connection, inside the open transaction.
Result<ExecResult> runStatement(Connection& conn, const WriteJob& job) {
  auto stmt = conn.statement(job.sql);
  if (!stmt) return fail(stmt.error());
  Run run(conn, *stmt, *job.ctx, job.limit);
  if (auto r = run.bind(job.args); !r) return fail(r.error());
  if (auto e = run.ended()) return fail(*e);

  sqlite3* db = conn.handle();
  const std::int64_t totalBefore = sqlite3_total_changes(db);
  // Otherwise a statement that inserts nothing would report the id of an earlier insert.
  sqlite3_set_last_insert_rowid(db, 0);
  int rc;
  while ((rc = run.step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(run.failure());
  ExecResult result;
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so a statement of
  // another kind would report a stale count.
  result.rowsAffected = sqlite3_total_changes(db) == totalBefore ? 0 : sqlite3_changes(db);
  result.lastInsertId = sqlite3_last_insert_rowid(db);
  return result;
}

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

template <class Body>
Result<void> Db::Impl::read(const Context& ctx, std::string_view sql, Args args, Body&& body) {
  if (closed.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  const auto limit = busyLimit(ctx);
  auto borrowed = borrowReader(&ctx, limit);
  if (!borrowed) return fail(borrowed.error());
  ReaderLease lease(*this, std::move(*borrowed));
  auto stmt = (*lease).statement(sql);
  if (!stmt) return fail(stmt.error());
  Run run(*lease, *stmt, ctx, limit);
  if (auto r = run.bind(args); !r) return r;
  if (auto e = run.ended()) return fail(*e);
  return body(run);
}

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

Result<std::unique_ptr<Db>> Db::Open(std::string path) {
  // SQLite would read the name only up to the first NUL and open another file.
  if (path.find('\0') != std::string::npos) return fail("database path contains a NUL byte");
  configureSqlite();
  auto impl = std::make_unique<Impl>();
  // In a plain path (not a "file:" URI) a "?" after the first character ends the file name;
  // the options after it are not used.
  if (!path.starts_with("file:")) {
    if (const auto q = path.find('?', 1); q != std::string::npos) path.resize(q);
  }
  impl->path = std::move(path);
  // About one idle connection per core: under load every worker finds a warm connection with
  // its statements prepared, instead of opening and preparing again.
  impl->maxIdle = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return std::unique_ptr<Db>(new Db(std::move(impl)));
}

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Db::~Db() {
  close();
}

Result<ExecResult> Db::exec(const Context& ctx, std::string_view sql, Args args) {
  if (impl_->closed.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  WriteJob job(ctx, sql, args, busyLimit(ctx));
  return impl_->write(job);
}

Result<ExecResult> Db::Impl::write(WriteJob& job) {
  const BlockingRegion waiting;  // for the writer thread and the commit
  std::unique_lock lock(writeMu);
  if (closed.load(std::memory_order_relaxed)) return fail(closedError());
  if (!writerThread.joinable()) {
    // The thread starts with every signal blocked: the process's signals belong to the thread
    // that waits for them, and the first write may come before that thread has blocked them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      writerThread = std::thread([this] { writerLoop(); });
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return fail(std::string("sql: cannot start the writer thread: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  writeQueue.push_back(&job);
  writeCv.notify_one();

  // While the job is queued its caller may still give up, as it would waiting for a lock.
  auto taken = [&] { return job.state != WriteJob::State::kQueued; };
  const std::stop_token& token = job.ctx->token();
  const bool got = token.stop_possible() ? job.done.wait_until(lock, token, job.limit, taken)
                                         : job.done.wait_until(lock, job.limit, taken);
  if (!got) {
    std::erase(writeQueue, &job);
    if (auto e = job.ctx->err()) return fail(*e);
    return fail(busyError());
  }
  // Taken: the statement may be running on the caller's arguments, so wait for its end (a
  // stop interrupts it).
  job.done.wait(lock, [&] { return job.state == WriteJob::State::kDone; });
  return std::move(job.result);
}

void Db::Impl::writerLoop() {
  std::unique_ptr<Connection> conn;  // opened by the first batch, closed on this thread
  for (;;) {
    std::vector<WriteJob*> batch;
    {
      std::unique_lock lock(writeMu);
      writeCv.wait(lock,
                   [&] { return !writeQueue.empty() || closed.load(std::memory_order_relaxed); });
      // close() fails every queued job itself; what is left is nothing.
      if (writeQueue.empty()) break;
      const std::size_t n = std::min(writeQueue.size(), kMaxBatch);
      batch.assign(writeQueue.begin(), writeQueue.begin() + static_cast<std::ptrdiff_t>(n));
      writeQueue.erase(writeQueue.begin(), writeQueue.begin() + static_cast<std::ptrdiff_t>(n));
      for (WriteJob* job : batch) job->state = WriteJob::State::kTaken;
    }
    runBatch(conn, std::move(batch));
  }
}

// Runs the jobs in their order in one transaction and publishes every result once the outcome
// of that transaction is known: a success only after its commit.
void Db::Impl::runBatch(std::unique_ptr<Connection>& conn, std::vector<WriteJob*> jobs) {
  std::vector<WriteJob*> failed;  // finished with an error; begin() publishes its own
  std::vector<WriteJob*> ok;      // succeeded inside the open transaction
  if (!conn) {
    auto opened = openConnection();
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
      job->result = runStatement(*conn, *job);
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
bool Db::Impl::begin(Connection& conn, std::vector<WriteJob*>& live) {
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
void Db::Impl::commit(Connection& conn, const std::vector<WriteJob*>& ok) {
  if (ok.empty()) {
    (void)runAlone(conn, "ROLLBACK");
    return;
  }
  auto committed = runAlone(conn, "COMMIT");
  if (committed) return;
  if (!sqlite3_get_autocommit(conn.handle())) (void)runAlone(conn, "ROLLBACK");
  for (WriteJob* job : ok) job->result = fail(committed.error());
}

Result<void> Db::queryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  return impl_->read(ctx, sql, args, [&](Run& run) -> Result<void> {
    const int rc = run.step();
    if (rc == SQLITE_ROW) return fn(Row(run.stmt()));
    if (rc == SQLITE_DONE) return fail(noRowsError());
    return fail(run.failure());
  });
}

Result<void> Db::query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  return impl_->read(ctx, sql, args, [&](Run& run) -> Result<void> {
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      if (auto r = fn(Row(run.stmt())); !r) return r;
    }
    if (rc != SQLITE_DONE) return fail(run.failure());
    return {};
  });
}

Result<void> Db::ping(const Context& ctx) {
  return impl_->read(ctx, "SELECT 1", {}, [](Run& run) -> Result<void> {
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
Result<std::uint64_t> Db::dataVersion(const Context& ctx) {
  Impl& pool = *impl_;
  auto r = pool.read(ctx, "PRAGMA data_version", {}, [&](Run& run) -> Result<void> {
    if (run.step() != SQLITE_ROW) return fail(run.failure());
    const std::int64_t version = sqlite3_column_int64(run.stmt(), 0);
    Connection& conn = run.connection();
    if (version != conn.seenDataVersion) {
      conn.seenDataVersion = version;
      pool.dataGeneration.fetch_add(1, std::memory_order_seq_cst);
    }
    return {};
  });
  if (!r) return fail(r.error());
  return pool.dataGeneration.load(std::memory_order_seq_cst);
}

void Db::close() {
  Impl& pool = *impl_;
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool.idleMu);
    pool.closed.store(true, std::memory_order_release);
    idle.swap(pool.idle);
    pool.idleBack.notify_all();
  }
  std::thread writer;
  {
    std::lock_guard lock(pool.writeMu);
    for (WriteJob* job : pool.writeQueue) {
      job->result = fail(closedError());
      job->state = WriteJob::State::kDone;
      job->done.notify_one();
    }
    pool.writeQueue.clear();
    writer.swap(pool.writerThread);
    pool.writeCv.notify_all();
  }
  // The batch in flight finishes first; the writer connection is closed on its thread.
  if (writer.joinable()) writer.join();
}

Db::Stats Db::stats() const {
  return Stats{impl_->opened.load(std::memory_order_relaxed),
               impl_->prepared.load(std::memory_order_relaxed)};
}

Result<std::unique_ptr<Db>> Connect(const Context&, const std::string& path) {
  auto db = Db::Open(path);
  if (!db) return fail(wrap("open sqlite: ", db.error()));
  // Its failures already name the setting that failed.
  if (auto r = (*db)->impl_->openFirst(); !r) return fail(r.error());
  // The caller's context never ends; start-up is not cancelled.
  if (auto r = (*db)->ping(Context{}); !r) return fail(wrap("ping sqlite: ", r.error()));
  return db;
}

// ---- Row ----

namespace {

Error scanError(sqlite3_stmt* stmt, int col, const std::string& detail) {
  const char* name = sqlite3_column_name(stmt, col);
  return Error("sql: Scan error on column index " + std::to_string(col) + ", name " +
               quote(name ? name : "") + ": " + detail);
}

Result<void> checkColumn(sqlite3_stmt* stmt, int col) {
  const int count = sqlite3_column_count(stmt);
  if (col >= 0 && col < count) return {};
  return fail("sql: Scan error on column index " + std::to_string(col) + ": the row has " +
              std::to_string(count) + " columns");
}

// The stored bytes of a TEXT or BLOB value; `type` is the column's type, read once by the caller
// (every column call takes the connection's mutex).
std::string_view columnBytes(sqlite3_stmt* stmt, int col, int type) {
  const void* p =
      type == SQLITE_BLOB ? sqlite3_column_blob(stmt, col) : sqlite3_column_text(stmt, col);
  const int n = sqlite3_column_bytes(stmt, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

std::string formatDouble(double d) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

// Parses the whole of `t`; a leading "+" is allowed, blanks are not.
template <class T>
std::errc parseNumber(std::string_view t, T& out) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::errc::invalid_argument;
  }
  const char* end = t.data() + t.size();
  std::from_chars_result r;
  if constexpr (std::is_same_v<T, double>) {
    r = std::from_chars(t.data(), end, out, std::chars_format::general);
  } else {
    r = std::from_chars(t.data(), end, out);
  }
  if (r.ec == std::errc{} && r.ptr != end) return std::errc::invalid_argument;
  return r.ec;
}

template <class T>
Result<void> scanText(sqlite3_stmt* stmt, int col, int type, const char* typeName, T& out) {
  const std::string_view text = columnBytes(stmt, col, type);
  T v{};
  const std::errc ec = parseNumber(text, v);
  if (ec == std::errc{}) {
    out = v;
    return {};
  }
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return fail(scanError(stmt, col, "converting " + quote(text) + " to " + typeName + ": " + why));
}

Error nullError(sqlite3_stmt* stmt, int col, const char* typeName) {
  return scanError(stmt, col, std::string("converting NULL to ") + typeName + " is unsupported");
}

}  // namespace

int Row::columnCount() const {
  return sqlite3_column_count(stmt_);
}

Result<void> Row::scan(int col, std::int64_t& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, col);
      return {};
    case SQLITE_FLOAT: {
      // Only a whole number in range converts; SQLite itself would truncate or saturate.
      const double d = sqlite3_column_double(stmt_, col);
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (std::trunc(d) != d) {
        return fail(
            scanError(stmt_, col, "converting " + formatDouble(d) + " to int64: not an integer"));
      }
      if (d < -kLimit || d >= kLimit) {
        return fail(scanError(stmt_, col,
                              "converting " + formatDouble(d) + " to int64: value out of range"));
      }
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "int64"));
    default:
      return scanText(stmt_, col, type, "int64", out);
  }
}

Result<void> Row::scan(int col, double& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = static_cast<double>(sqlite3_column_int64(stmt_, col));
      return {};
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt_, col);
      return {};
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "double"));
    default:
      return scanText(stmt_, col, type, "double", out);
  }
}

Result<void> Row::scan(int col, std::string& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_column_int64(stmt_, col));
      return {};
    case SQLITE_FLOAT:
      out = formatDouble(sqlite3_column_double(stmt_, col));
      return {};
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "string"));
    default:
      out.assign(columnBytes(stmt_, col, type));
      return {};
  }
}

}  // namespace vantrel::store
