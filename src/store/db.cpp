#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/sqlite_error.hpp"

namespace vantrel::store {

using Clock = Context::Clock;

// Readers share a stack of idle connections; every changing statement runs on the one writer.
// The writer is taken through `writerBusy` rather than by holding `writerMu` for the whole
// statement, so that waiting for it can end on the statement's budget or on its Context.
struct Db::Impl {
  std::string path;
  std::size_t maxIdle = 2;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> prepared{0};

  std::mutex idleMu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by idleMu

  std::mutex writerMu;
  std::condition_variable_any writerCv;
  bool writerBusy = false;             // guarded by writerMu
  int writerWaiters = 0;               // guarded by writerMu
  std::unique_ptr<Connection> writer;  // used by the holder of writerBusy; swapped under writerMu

  Result<std::unique_ptr<Connection>> openConnection() {
    auto conn = Connection::open(path, prepared);
    if (conn) opened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  Result<std::unique_ptr<Connection>> borrowReader() {
    {
      std::lock_guard lock(idleMu);
      if (closed.load(std::memory_order_relaxed)) return fail(closedError());
      if (!idle.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle.back());
        idle.pop_back();
        return conn;
      }
    }
    return openConnection();
  }

  void giveBack(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(idleMu);
      if (!closed.load(std::memory_order_relaxed) && idle.size() < maxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    conn.reset();  // closes outside the lock: closing may checkpoint the log
  }

  Result<void> acquireWriter(const Context& ctx, Clock::time_point limit) {
    std::unique_lock lock(writerMu);
    auto ready = [&] { return !writerBusy || closed.load(std::memory_order_relaxed); };
    if (!ready()) {
      ++writerWaiters;
      const bool got = ctx.token().stop_possible()
                           ? writerCv.wait_until(lock, ctx.token(), limit, ready)
                           : writerCv.wait_until(lock, limit, ready);
      --writerWaiters;
      if (!got) {
        if (auto e = ctx.err()) return fail(*e);
        return fail(busyError());
      }
    }
    if (closed.load(std::memory_order_relaxed)) return fail(closedError());
    if (auto e = ctx.err()) {
      // The wake-up this waiter may have taken belongs to the next one.
      if (writerWaiters > 0) writerCv.notify_one();
      return fail(*e);
    }
    writerBusy = true;
    return {};
  }

  void releaseWriter() {
    std::unique_ptr<Connection> drop;
    {
      std::lock_guard lock(writerMu);
      writerBusy = false;
      if (closed.load(std::memory_order_relaxed)) drop = std::move(writer);
      if (writerWaiters > 0) writerCv.notify_one();
    }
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

class WriterLease {
 public:
  explicit WriterLease(Db::Impl& pool) : pool_(pool) {}
  ~WriterLease() { pool_.releaseWriter(); }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;

 private:
  Db::Impl& pool_;
};

}  // namespace

template <class Body>
Result<void> Db::Impl::read(const Context& ctx, std::string_view sql, Args args, Body&& body) {
  if (closed.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  const auto limit = busyLimit(ctx);
  auto borrowed = borrowReader();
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
  Impl& pool = *impl_;
  if (pool.closed.load(std::memory_order_acquire)) return fail(closedError());
  if (auto e = ctx.err()) return fail(*e);
  const auto limit = busyLimit(ctx);
  if (auto r = pool.acquireWriter(ctx, limit); !r) return fail(r.error());
  WriterLease lease(pool);
  if (!pool.writer) {
    auto conn = pool.openConnection();
    if (!conn) return fail(conn.error());
    pool.writer = std::move(*conn);
  }
  Connection& conn = *pool.writer;
  auto stmt = conn.statement(sql);
  if (!stmt) return fail(stmt.error());
  Run run(conn, *stmt, ctx, limit);
  if (auto r = run.bind(args); !r) return fail(r.error());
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

void Db::close() {
  Impl& pool = *impl_;
  std::vector<std::unique_ptr<Connection>> idle;
  std::unique_ptr<Connection> writer;
  {
    std::lock_guard lock(pool.idleMu);
    pool.closed.store(true, std::memory_order_release);
    idle.swap(pool.idle);
  }
  {
    std::lock_guard lock(pool.writerMu);
    if (!pool.writerBusy) writer = std::move(pool.writer);
    pool.writerCv.notify_all();
  }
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
