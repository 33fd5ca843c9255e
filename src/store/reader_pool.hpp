#pragma once
// The readers of one handle: a stack of idle connections that reads borrow and give back.
//
// A read takes an idle connection, else opens a new one. When none can be opened (the process
// is out of descriptors, say) while others are lent out, it waits for one of those to come
// back: a passing shortage then delays a read instead of failing it. At most `maxIdle`
// connections are kept; one given back beyond that is closed.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "store/connection.hpp"
#include "store/connection_factory.hpp"

namespace vantrel::store {

class ReaderPool {
 public:
  ReaderPool(ConnectionFactory& factory, std::size_t maxIdle)
      : factory_(factory), maxIdle_(maxIdle) {}
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // An idle connection, else a new one. Without `ctx` a failure to open is returned at once;
  // with it, the borrow waits for a lent connection until `limit` or the end of `ctx`.
  // Fails with "sql: database is closed" once the pool is closed.
  Result<std::unique_ptr<Connection>> borrow(const Context* ctx = nullptr,
                                             Context::Clock::time_point limit = {}) EXCLUDES(mu_);

  // Takes back a borrowed connection: kept idle while there is room, closed otherwise.
  void giveBack(std::unique_ptr<Connection> conn) EXCLUDES(mu_);

  // Opens the first connection, so that a file that cannot be opened or set up fails now.
  Result<void> openFirst();

  // Refuses every later borrow, closes the lent connections as they come back and wakes every
  // waiter. Hands over the idle connections for the caller to close, outside the lock and when
  // it chooses.
  [[nodiscard]] std::vector<std::unique_ptr<Connection>> close() EXCLUDES(mu_);

 private:
  std::unique_ptr<Connection> takeIdle() REQUIRES(mu_);

  ConnectionFactory& factory_;
  const std::size_t maxIdle_;

  Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  std::size_t lent_ GUARDED_BY(mu_) = 0;  // connections borrowed and not given back
  bool closed_ GUARDED_BY(mu_) = false;
  std::condition_variable_any idleBack_;  // a connection came back, or none will
};

// A borrowed reader, given back to its pool on every way out.
class ReaderLease {
 public:
  ReaderLease(ReaderPool& pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  ~ReaderLease() { pool_.giveBack(std::move(conn_)); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Connection& operator*() const { return *conn_; }

 private:
  ReaderPool& pool_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace vantrel::store
