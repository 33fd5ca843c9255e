#include "store/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "store/sqlite_error.hpp"
#include "store/store_metrics.hpp"

namespace vantrel::store {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = static_cast<int>(kBusyBudget.count());
// Virtual machine steps between two looks at the Context of a running statement.
constexpr int kProgressSteps = 1000;

Error settingError(std::string_view setting, Error cause) {
  return wrap("pragma " + quote(setting) + ": ", std::move(cause));
}

bool onlyBlanks(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v;") == std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path,
                                                     std::atomic<std::int64_t>& prepared) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr) != SQLITE_OK) {
    Error e = sqliteError(db);
    sqlite3_close_v2(db);
    return fail(settingError(kSettings[0], std::move(e)));
  }
  sqlite3_extended_result_codes(db, 1);
  // In force before the settings: a new connection can meet another one's checkpoint or
  // recovery while it switches the journal mode, and must wait rather than fail as busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  for (std::string_view setting : kSettings) {
    if (sqlite3_exec(db, setting.data(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e = sqliteError(db);
      sqlite3_close_v2(db);
      return fail(settingError(setting, std::move(e)));
    }
  }
  std::unique_ptr<Connection> conn(new Connection(db, prepared));
  // Replaces SQLite's own busy handler: the budget is per statement and shared with the wait
  // for the writer, and a cancelled request must stop waiting.
  sqlite3_busy_handler(db, &Connection::onBusy, conn.get());
  sqlite3_progress_handler(db, kProgressSteps, &Connection::onProgress, conn.get());
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Connection::statement(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK) {
    return fail(sqliteError(db_));
  }
  if (stmt == nullptr) return fail("sql: empty statement");
  // The rest of a text with several statements would be dropped without a word.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!onlyBlanks(rest)) {
    sqlite3_finalize(stmt);
    return fail("sql: more than one statement in " + quote(sql));
  }
  prepared_.fetch_add(1, std::memory_order_relaxed);
  statements_.emplace(sql, stmt);
  return stmt;
}

int Connection::onBusy(void* self, int count) {
  auto* conn = static_cast<Connection*>(self);
  const Context* ctx = conn->ctx_;
  if (ctx == nullptr || ctx->stopRequested()) return 0;
  const auto now = Clock::now();
  if (now >= conn->busyLimit_) return 0;
  // SQLite's own back-off: short sleeps first, so a lock released soon is taken soon.
  static constexpr std::array<int, 12> kDelaysMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto delay =
      std::chrono::milliseconds(kDelaysMs[std::min<std::size_t>(count, kDelaysMs.size() - 1)]);
  const auto wake = std::min(now + delay, conn->busyLimit_);
  const BlockingRegion sleeping;
  const metrics::BusySleep timing(count == 0);
  if (ctx->token().stop_possible()) {
    // Sleeps on the stop token, so a cancelled request stops waiting at once.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx->token(), wake, [] { return false; });
    if (ctx->stopRequested()) return 0;
  } else {
    std::this_thread::sleep_until(wake);
  }
  return 1;
}

int Connection::onProgress(void* self) {
  const Context* ctx = static_cast<Connection*>(self)->ctx_;
  if (ctx == nullptr) return 0;
  if (ctx->stopRequested()) return 1;
  return ctx->deadline() && Clock::now() >= *ctx->deadline() ? 1 : 0;
}

}  // namespace vantrel::store
