#pragma once
// One SQLite connection of the pool with its cache of prepared statements and the hooks that
// tie a running statement to its request: a busy handler that keeps to the statement's budget
// and a progress handler that stops the statement once its Context has ended.
//
// A connection serves one operation at a time; the pool hands it out and takes it back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store {

// How long a statement may wait, in all, for the writer and for a lock held by another
// connection.
inline constexpr std::chrono::milliseconds kBusyBudget{5000};

// The settings every connection runs, in this order, before its first statement.
inline constexpr std::string_view kSettings[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA foreign_keys=ON;",
    "PRAGMA busy_timeout=5000;",
};

class Connection {
 public:
  using Clock = Context::Clock;

  // Opens `path` and runs the settings. Any failure, the open itself included, is reported as
  // the failure of a setting: `pragma "<setting>": <store text>`. Every statement this
  // connection prepares is counted in `prepared`.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      const std::string& path, std::atomic<std::int64_t>& prepared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // The prepared statement for `sql`, prepared on first use and kept for the life of the
  // connection. REQUIRES: the statement is reset before it is asked for again.
  [[nodiscard]] Result<sqlite3_stmt*> statement(std::string_view sql);

  // Binds the statement about to run to `ctx`: the busy handler waits until `busyLimit` at the
  // latest, and both handlers give up once `ctx` has ended. REQUIRES: disarm() before `ctx`
  // goes away.
  void arm(const Context& ctx, Clock::time_point busyLimit) {
    ctx_ = &ctx;
    busyLimit_ = busyLimit;
  }
  void disarm() { ctx_ = nullptr; }
  // The Context of the statement running now (see arm), or null: the writer's triggers read
  // the ChangeTag of the job they run for from it.
  const Context* armed() const { return ctx_; }

  // The "PRAGMA data_version" this connection read last (see Db::dataVersion); -1 before the
  // first reading.
  std::int64_t seenDataVersion = -1;

 private:
  Connection(sqlite3* db, std::atomic<std::int64_t>& prepared) : db_(db), prepared_(prepared) {}

  static int onBusy(void* self, int count);
  static int onProgress(void* self);

  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  sqlite3* db_;
  std::atomic<std::int64_t>& prepared_;
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> statements_;
  const Context* ctx_ = nullptr;
  Clock::time_point busyLimit_{};
};

}  // namespace vantrel::store
