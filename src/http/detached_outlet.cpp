// The outlet of a detached answer and its loop's queue of parts.

#include "http/detached_outlet.hpp"

#include <unordered_map>

#include <boost/asio/post.hpp>

namespace vantrel::http {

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
  std::lock_guard lock(mu_);
  due_.push_back(Item{std::move(to), std::move(part)});
  if (posted_) return;
  posted_ = true;
  boost::asio::post(loop_.ioc, [self = shared_from_this()] { self->drain(); });
}

void LoopDeliveries::drain() {
  std::vector<Item> due;
  {
    std::lock_guard lock(mu_);
    due.swap(spare_);
    due.swap(due_);
    posted_ = false;
  }
  for (const Item& item : due) {
    if (auto to = item.to.lock()) to->deliver(item.part);
  }
  due.clear();  // the parts are given back here, not under the lock
  std::lock_guard lock(mu_);
  if (spare_.capacity() < due.capacity()) spare_.swap(due);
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
