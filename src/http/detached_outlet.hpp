#pragma once
// The outlet of a detached answer (Response::detach) and the queue that carries its parts to
// the connection's I/O loop. Parts are shared, never copied per connection: a sender feeding
// many streams queues the same bytes for each, and each loop's writer thread (io_loops.hpp) gets
// one task for all of the loop's connections' parts, which it writes straight to their sockets
// in the order queued, under each connection's lock, so the loop's own threads stay free for
// the requests it serves.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http/io_loops.hpp"
#include "http/request.hpp"

namespace vantrel::http {

// The connection behind a detached answer, as its outlet sees it.
class DetachedStream {
 public:
  // Any thread: the answer takes no more parts (it is ending, or the connection has gone).
  bool shut() const { return shut_.load(std::memory_order_acquire); }
  // On the loop's writer, in the order queued: the next part, or the end when null.
  virtual void deliver(const SharedBytes& part) = 0;
  // See Outlet::onClose.
  virtual void onClose(std::function<void()> fn) = 0;

 protected:
  ~DetachedStream() = default;
  void markShut() { shut_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> shut_{false};
};

// The parts queued for the detached answers of one loop, drained by one task on its writer.
// Held by the outlets that use it and by its pending task, so a queue outlives no server it
// served (a later loop at the same address gets a new one).
class LoopDeliveries : public std::enable_shared_from_this<LoopDeliveries> {
 public:
  static std::shared_ptr<LoopDeliveries> of(Loop& loop);
  explicit LoopDeliveries(Loop& loop) : loop_(loop) {}
  struct Item {
    std::weak_ptr<DetachedStream> to;  // weak: a connection that ended is skipped
    SharedBytes part;
  };
  // Any thread. A null part is the end of the answer. Inside an OutletBatch the part is held
  // until the batch closes.
  void add(std::weak_ptr<DetachedStream> to, SharedBytes part);
  // Queues `items` in their order, behind those queued before; empties `items`.
  void addAll(std::vector<Item>& items);
  // Delivers what is queued on the calling thread, unless a drain is under way already.
  void help();

 private:
  // REQUIRES: `lock` holds mu_. Delivers until the queue is empty, without the lock meanwhile.
  void drain(std::unique_lock<std::mutex>& lock);
  void wakeWriter();  // REQUIRES: mu_ is held

  Loop& loop_;
  std::mutex mu_;
  std::vector<Item> due_;
  bool posted_ = false;    // a drain task is queued on the writer
  bool draining_ = false;  // a thread is delivering the queue's parts
};

// The outlet: it holds the connection weakly, so a closed connection is freed at once whoever
// still holds the outlet.
class DetachedOutlet final : public Outlet {
 public:
  DetachedOutlet(std::weak_ptr<DetachedStream> stream, std::shared_ptr<LoopDeliveries> queue)
      : stream_(std::move(stream)), queue_(std::move(queue)) {}
  bool send(SharedBytes bytes) override;
  void end() override;
  void onClose(std::function<void()> fn) override;

 private:
  std::weak_ptr<DetachedStream> stream_;
  std::shared_ptr<LoopDeliveries> queue_;
  std::atomic<bool> ended_{false};
};

}  // namespace vantrel::http
