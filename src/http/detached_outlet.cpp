// The outlet of a detached answer and its loop's queue of parts.

#include "http/detached_outlet.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "http/outlet_batch.hpp"

#include <boost/asio/post.hpp>

namespace vantrel::http {

namespace {

// The parts held by this thread's open batches, per queue in the order sent.
struct HeldParts {
  int depth = 0;
  std::vector<std::pair<std::shared_ptr<LoopDeliveries>, std::vector<LoopDeliveries::Item>>> queues;
};

thread_local HeldParts held;

}  // namespace

OutletBatch::OutletBatch() {
  ++held.depth;
}

OutletBatch::~OutletBatch() {
  if (--held.depth > 0) return;
  // Taken out first, so the thread's next batch starts empty.
  auto queues = std::move(held.queues);
  held.queues.clear();
  for (auto& [queue, items] : queues) queue->addAll(items);
  // Writers that have not woken yet (on a busy machine that can take milliseconds) get help:
  // this thread is running already, and writes out what no writer has taken yet.
  for (auto& [queue, items] : queues) queue->help();
}

std::shared_ptr<LoopDeliveries> LoopDeliveries::of(Loop& loop) {
  static std::mutex mu;
  static std::unordered_map<const Loop*, std::weak_ptr<LoopDeliveries>> queues;
  std::lock_guard lock(mu);
  auto& weak = queues[&loop];
  auto q = weak.lock();
  if (!q) {
    q = std::make_shared<LoopDeliveries>(loop);
    weak = q;
  }
  return q;
}

void LoopDeliveries::add(std::weak_ptr<DetachedStream> to, SharedBytes part) {
  if (held.depth > 0) {
    auto it = std::find_if(held.queues.begin(), held.queues.end(),
                           [&](const auto& q) { return q.first.get() == this; });
    if (it == held.queues.end()) {
      it = held.queues.emplace(held.queues.end(), shared_from_this(), std::vector<Item>());
    }
    it->second.push_back(Item{std::move(to), std::move(part)});
    return;
  }
  std::lock_guard lock(mu_);
  due_.push_back(Item{std::move(to), std::move(part)});
  wakeWriter();
}

void LoopDeliveries::wakeWriter() {
  if (posted_ || draining_) return;  // a drain will see the new parts
  posted_ = true;
  boost::asio::post(loop_.writer, [self = shared_from_this()] {
    std::unique_lock lock(self->mu_);
    self->posted_ = false;
    self->drain(lock);
  });
}

void LoopDeliveries::help() {
  std::unique_lock lock(mu_);
  drain(lock);
}

void LoopDeliveries::addAll(std::vector<Item>& items) {
  if (items.empty()) return;
  std::lock_guard lock(mu_);
  if (due_.empty()) {
    due_.swap(items);
  } else {
    due_.insert(due_.end(), std::make_move_iterator(items.begin()),
                std::make_move_iterator(items.end()));
  }
  items.clear();
  wakeWriter();
}

void LoopDeliveries::drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;  // one drain at a time keeps each connection's parts in order
  draining_ = true;
  std::vector<Item> due;
  // Until the queue is empty: parts added meanwhile (a fan-out still under way) need no
  // further wake-up.
  while (!due_.empty()) {
    due.swap(due_);
    lock.unlock();
    for (const Item& item : due) {
      if (auto to = item.to.lock()) to->deliver(item.part);
    }
    due.clear();  // the parts are given back here, not under the lock
    lock.lock();
  }
  draining_ = false;
  if (due_.capacity() < due.capacity()) due_.swap(due);
}

bool DetachedOutlet::send(SharedBytes bytes) {
  if (ended_.load(std::memory_order_acquire)) return false;
  auto s = stream_.lock();
  if (!s || s->shut()) return false;
  if (!bytes || bytes->empty()) return true;
  queue_->add(std::move(s), std::move(bytes));
  return true;
}

void DetachedOutlet::end() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  // Behind the parts queued before it.
  if (auto s = stream_.lock()) queue_->add(std::move(s), nullptr);
}

void DetachedOutlet::onClose(std::function<void()> fn) {
  if (auto s = stream_.lock()) {
    s->onClose(std::move(fn));
  } else {
    fn();  // the connection (and its loop) is gone; the caller holds no lock of ours
  }
}

}  // namespace vantrel::http
