// The readers of one handle: borrowing and giving back connections, and waiting for a lent one.
#include "store/reader_pool.hpp"

#include <utility>

#include "core/blocking.hpp"
#include "store/sqlite_error.hpp"
#include "store/store_metrics.hpp"

namespace vantrel::store {

Result<std::unique_ptr<Connection>> ReaderPool::borrow(const Context* ctx,
                                                       Context::Clock::time_point limit) {
  {
    MutexLock lock(mu_);
    if (closed_) return fail(closedError());
    if (!idle_.empty()) return takeIdle();
  }
  auto conn = factory_.open();
  MutexLock lock(mu_);
  if (conn) {
    ++lent_;
    metrics::readersOpened();
    return conn;
  }
  if (ctx == nullptr) return conn;
  const BlockingRegion waiting;  // for a lent connection to come back
  auto ready = [&] {
    mu_.assertHeld();
    return !idle_.empty() || lent_ == 0 || closed_;
  };
  if (ctx->token().stop_possible()) {
    idleBack_.wait_until(lock, ctx->token(), limit, ready);
  } else {
    idleBack_.wait_until(lock, limit, ready);
  }
  if (closed_) return fail(closedError());
  if (auto e = ctx->err()) return fail(*e);
  if (!idle_.empty()) return takeIdle();
  return conn;
}

std::unique_ptr<Connection> ReaderPool::takeIdle() {
  std::unique_ptr<Connection> conn = std::move(idle_.back());
  idle_.pop_back();
  ++lent_;
  return conn;
}

void ReaderPool::giveBack(std::unique_ptr<Connection> conn) {
  {
    MutexLock lock(mu_);
    --lent_;
    if (!closed_ && idle_.size() < maxIdle_) {
      idle_.push_back(std::move(conn));
      idleBack_.notify_one();
      return;
    }
    if (lent_ == 0) idleBack_.notify_all();  // waiters give up: nothing will come back
  }
  metrics::readersClosed();
  conn.reset();  // closes outside the lock: closing may checkpoint the log
}

Result<void> ReaderPool::openFirst() {
  auto conn = borrow();
  if (!conn) return fail(conn.error());
  giveBack(std::move(*conn));
  return {};
}

std::vector<std::unique_ptr<Connection>> ReaderPool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  MutexLock lock(mu_);
  closed_ = true;
  idle.swap(idle_);
  idleBack_.notify_all();
  metrics::readersClosed(static_cast<std::ptrdiff_t>(idle.size()));
  return idle;
}

}  // namespace vantrel::store
