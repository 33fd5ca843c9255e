#pragma once
// Copies the write-ahead log back into the database file on a thread and connection of its
// own, so that a commit does not pay for it.
//
// SQLite's automatic checkpoint runs inside the commit that takes the log past 1000 pages: that
// caller waits for the copy and for a sync of the database file, several times a commit's own
// sync. Here the writer connection's commits only report the log's size (watch); every `start`
// pages, the checkpointer thread copies what it can without waiting for anyone (a passive
// checkpoint), while the writer goes on appending.
//
// The log starts over from its beginning only when a write transaction begins while the whole
// log is copied; under a steady stream of commits the thread seldom wins that race, so the log
// grows to `bound` pages. A commit that leaves that many checkpoints on the writer itself, as
// the automatic checkpoint does at 1000: little is left to copy by then, and the next
// transaction starts the log over. The log's file then keeps that size and is overwritten in
// place. The same bound holds when the thread falls behind or cannot open its connection.
// Readers that hold an old snapshot keep any checkpoint from copying past it, as before.

#include <condition_variable>
#include <thread>

#include "core/mutex.hpp"

struct sqlite3;

namespace vantrel::store {

struct ConnectionFactory;

class Checkpointer {
 public:
  struct Limits {
    int start = 1000;  // the thread copies each time the log has grown by this many pages
    int bound = 8000;  // log pages from which the writer copies itself
  };

  explicit Checkpointer(ConnectionFactory& factory) : Checkpointer(factory, Limits{}) {}
  Checkpointer(ConnectionFactory& factory, Limits limits) : factory_(factory), limits_(limits) {}
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the checkpoints after `writer`'s commits (replacing the automatic ones).
  // REQUIRES: this outlives the connection.
  void watch(sqlite3* writer);

  // Ends the thread and closes its connection; later commits checkpoint on the writer from
  // `start` pages on, as the automatic checkpoint does.
  void stop() EXCLUDES(mu_);

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  // Hands a checkpoint to the thread when the log, now `pages` long, has grown by `start` since
  // the last; false when there is no thread (stopped, or it cannot start).
  bool wake(int pages) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  ConnectionFactory& factory_;
  const Limits limits_;

  Mutex mu_;
  std::condition_variable_any work_;
  bool pending_ GUARDED_BY(mu_) = false;  // a checkpoint is handed to the thread
  int handedAt_ GUARDED_BY(mu_) = 0;      // the log's pages when the last one was
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first wake
};

}  // namespace vantrel::store
