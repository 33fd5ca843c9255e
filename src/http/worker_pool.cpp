/*
 * Hands submitted tasks to the most recently idled worker or to a new thread, with the bookkeeping
 * under one mutex. submit() puts the task in the worker's own slot and takes that worker off the
 * idle list; run() empties the slot, runs the task with the mutex released and then lists the
 * worker again. The busy count rises in submit() and falls only after the task has run, so stop()
 * can wait for zero before it tells workers to leave. A worker that leaves after idling is only
 * marked, and a later submit() joins and erases it.
 */
#include "http/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace vantrel::http {

WorkerPool::WorkerPool(std::size_t baseCount, std::chrono::milliseconds idleExit)
    : baseCount_(baseCount), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  stop(std::chrono::milliseconds::max());
}

void WorkerPool::submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (exited_ > 0) reapExited();
  ++busy_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  // The list keeps this element's address fixed while others come and go, so the thread and idle_
  // can hold a pointer to it.
  Worker& w = workers_.emplace_back();
  w.task = std::move(task);
  try {
    w.thread = std::thread([this, &w] { run(&w); });
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for the next worker that becomes free.
    std::fprintf(stderr, "http: cannot start a worker thread: %s\n", e.what());
    pending_.push_back(std::move(w.task));
    workers_.pop_back();
  }
}

void WorkerPool::run(Worker* w) {
  std::unique_lock lock(mu_);
  bool listed = false;  // whether `w` is in idle_
  for (;;) {
    if (w->task || !pending_.empty()) {
      if (listed) unlist(w);
      listed = false;
      Task task;
      if (w->task) {
        task = std::move(w->task);
        w->task = nullptr;
      } else {
        task = std::move(pending_.front());
        pending_.pop_front();
      }
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http: task failed\n");
      }
      // Destroys the task's captures with the lock released and before busy_ drops, so stop() does
      // not see zero while they are still being torn down.
      task = nullptr;
      lock.lock();
      if (--busy_ == 0) idleChanged_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (!listed) {
      idle_.push_back(w);
      listed = true;
    }
    const bool woken =
        w->wake.wait_for(lock, idleExit_, [&] { return static_cast<bool>(w->task) || stopping_; });
    if (woken) {
      if (w->task) listed = false;  // the submitter took `w` off idle_
      continue;
    }
    // With a base of 2 and 3 live threads this one leaves; the lock stays held until exited_ is
    // raised, so the next to time out counts 2 and stays.
    if (workers_.size() - exited_ > baseCount_) break;
  }
  if (listed) unlist(w);
  w->exited = true;
  ++exited_;
}

void WorkerPool::unlist(Worker* w) {
  if (auto it = std::find(idle_.begin(), idle_.end(), w); it != idle_.end()) idle_.erase(it);
}

void WorkerPool::reapExited() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      // The thread has set `exited` as its last act under the lock; join only waits for its end.
      it->thread.join();
      it = workers_.erase(it);
      --exited_;
    } else {
      ++it;
    }
  }
}

bool WorkerPool::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  auto allDone = [&] { return busy_ == 0; };
  // wait_for() adds the duration to the current time, which the maximum would overflow, so that
  // value means no limit.
  if (grace == std::chrono::milliseconds::max()) {
    idleChanged_.wait(lock, allDone);
  } else if (!idleChanged_.wait_for(lock, grace, allDone)) {
    return false;
  }
  stopping_ = true;
  for (Worker& w : workers_) w.wake.notify_one();
  lock.unlock();
  // No task runs and submit() refuses new ones, so nobody else touches workers_ now.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  lock.lock();
  workers_.clear();
  idle_.clear();
  exited_ = 0;
  return true;
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size() - exited_;
}

std::size_t WorkerPool::busyCount() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace vantrel::http
