// The checkpointer's thread, and the writer's commit hook that feeds it.
#include "store/checkpointer.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>
#include <utility>

#include "store/connection.hpp"
#include "store/connection_factory.hpp"

namespace vantrel::store {

void Checkpointer::watch(sqlite3* writer) {
  // Replaces the automatic checkpoint, which is a hook of its own.
  sqlite3_wal_hook(writer, &Checkpointer::onCommit, this);
}

// Runs on the writer's thread after each commit, with the pages the log now holds. What it
// does here delays that commit's callers, so it only hands on, unless the log has grown past
// its bound.
int Checkpointer::onCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (pages < checkpointer->limits_.start) return SQLITE_OK;
  if (pages >= checkpointer->limits_.bound || !checkpointer->wake(pages)) {
    // Busy when the thread is copying meanwhile: it will finish the job.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

bool Checkpointer::wake(int pages) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  // A log shorter than at the last hand-off has started over.
  if (pages >= handedAt_ && pages - handedAt_ < limits_.start) return true;
  handedAt_ = pages;
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      pending_ = false;
      return false;
    }
  }
  work_.notify_one();
  return true;
}

void Checkpointer::run() {
  std::unique_ptr<Connection> conn;
  for (;;) {
    {
      MutexLock lock(mu_);
      work_.wait(lock, [&] {
        mu_.assertHeld();
        return pending_ || stopped_;
      });
      if (stopped_) break;
      pending_ = false;
    }
    if (!conn) {
      // Without a connection the writer's bound keeps the log in check; the next commit tries
      // again.
      if (auto opened = factory_.open()) conn = std::move(*opened);
    }
    // Busy when another checkpoint runs meanwhile; the next hand-off tries again.
    if (conn) {
      (void)sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
    }
  }
  // The connection closes here, outside the lock.
}

void Checkpointer::stop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    thread = std::move(thread_);
    work_.notify_all();
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vantrel::store
