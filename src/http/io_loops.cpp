// The I/O loops, their elastic threads and the stall monitor.

#include "http/io_loops.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/asio/post.hpp>

#include "core/blocking.hpp"

namespace vantrel::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kWorkerIdleExit{10};
constexpr std::chrono::milliseconds kLoopIdleExit{1000};
constexpr std::chrono::microseconds kSpinTime{50};
constexpr std::chrono::milliseconds kMonitorTick{10};
constexpr int kStallTicks = 5;
constexpr int kMonitorQuietTicks = 100;

// The base thread of a loop. After its last piece of work it goes on looking for new work for
// kSpinTime before it sleeps in the kernel: under load the next request mostly comes within
// that time, and waking a sleeping thread takes longer than serving a small request.
void runBase(asio::io_context& ioc) {
  auto lastWork = Clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      lastWork = Clock::now();
      continue;
    }
    if (Clock::now() - lastWork < kSpinTime) {
      std::this_thread::yield();  // lets other threads of this CPU run meanwhile
      continue;
    }
    ioc.run_one();
    lastWork = Clock::now();
  }
}

// Ties the blocking regions of a loop thread's handlers to its loop.
class LoopHooks final : public BlockingHooks {
 public:
  LoopHooks(IoLoops& loops, Loop& loop) : loops_(loops), loop_(loop) {}
  void enterBlocking() override { loops_.enterBlocking(loop_); }
  void leaveBlocking() override { loops_.leaveBlocking(loop_); }

 private:
  IoLoops& loops_;
  Loop& loop_;
};

}  // namespace

// The CPUs this process may run on (fewer than the machine's when it is pinned).
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

IoLoops::IoLoops(std::size_t count)
    : pool_(std::max<std::size_t>(2, usableCpus()), kWorkerIdleExit) {
  // One loop per usable CPU: each has its own thread and epoll set, so loops do not contend.
  if (count == 0) count = std::max<std::size_t>(2, usableCpus());
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

IoLoops::~IoLoops() {
  stopMonitor();
  stop();
}

bool IoLoops::stopThreads(std::chrono::milliseconds grace) {
  return pool_.stop(grace);
}

void IoLoops::start() {
  for (auto& loop : loops_) addThread(*loop, false);
  std::lock_guard writersLock(writersMu_);  // stop() may run meanwhile, from another thread
  // Each writer on a CPU of its own (the i-th this process may use), when there are as many
  // loops as CPUs: a fan-out wakes every writer at once, and writers left to the scheduler on a
  // busy machine were mostly queued on the same one or two CPUs and wrote one after the other.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &usable)) cpus.push_back(c);
    }
  }
  const bool pinWriters = cpus.size() == loops_.size();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const int cpu = pinWriters ? cpus[i] : -1;
    writers_.emplace_back([&w = loops_[i]->writer, cpu] {
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      for (;;) {
        try {
          w.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: %s\n", e.what());
        }
      }
    });
  }
  {
    std::lock_guard lock(monitorMu_);
    monitorStop_ = false;
  }
  monitorThread_ = std::thread([this] { monitor(); });
}

void IoLoops::addThread(Loop& loop, bool extra) {
  loop.threads.fetch_add(1, std::memory_order_acq_rel);
  liveThreads_.fetch_add(1, std::memory_order_acq_rel);
  pool_.submit([this, &loop, extra] { runLoop(loop, extra); });
}

void IoLoops::runLoop(Loop& loop, bool extra) {
  LoopHooks hooks(*this, loop);
  BlockingHooks* const previousHooks = setThreadBlockingHooks(&hooks);
  bool retired = false;  // retireThread already gave up this thread's place
  for (;;) {
    try {
      if (!extra) {
        runBase(loop.ioc);
        break;
      }
      // An extra thread leaves once its loop has another thread free, or after a quiet while.
      loop.ioc.run_one_for(kLoopIdleExit);
      if (loop.ioc.stopped()) break;
      if (retireThread(loop)) {
        retired = true;
        // A handler this thread ran may have queued its continuation in the thread's private
        // queue, which Asio hands to the loop on return without waking a thread: the base
        // thread could sleep in epoll_wait with that work pending. Posting from outside the
        // loop wakes it.
        asio::post(loop.ioc, [] {});
        break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: %s\n", e.what());
    }
  }
  setThreadBlockingHooks(previousHooks);
  if (!retired) loop.threads.fetch_sub(1, std::memory_order_acq_rel);
  liveThreads_.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(loopMu_);
  loopLeft_.notify_all();
}

bool IoLoops::retireThread(Loop& loop) {
  // Leaving must keep at least one thread of the loop free of handlers.
  int threads = loop.threads.load(std::memory_order_acquire);
  while (threads - loop.inHandler.load(std::memory_order_acquire) > 1) {
    if (loop.threads.compare_exchange_weak(threads, threads - 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

// Watches the loops once per tick: a loop whose every thread is in a handler and that finished
// no handler for kStallTicks ticks is held up by handlers waiting on something unmarked, and
// gets one more thread. (A long handler that computes also qualifies; it gets a thread it may
// not need, never a delay.) After a spell without any handler the monitor gives the memory
// freed meanwhile back to the system and waits until a handler starts.
void IoLoops::monitor() {
  int quietTicks = 0;
  std::unique_lock lock(monitorMu_);
  while (!monitorStop_) {
    if (quietTicks >= kMonitorQuietTicks) {
      monitorAsleep_.store(true, std::memory_order_relaxed);
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      monitorWake_.wait(
          lock, [&] { return monitorStop_ || !monitorAsleep_.load(std::memory_order_relaxed); });
      quietTicks = 0;
      continue;
    }
    monitorWake_.wait_for(lock, kMonitorTick, [&] { return monitorStop_; });
    if (monitorStop_) break;
    bool anyHandler = false;
    for (auto& loop : loops_) {
      const int busy = loop->inHandler.load(std::memory_order_acquire);
      const int threads = loop->threads.load(std::memory_order_acquire);
      const std::uint64_t done = loop->handlersDone.load(std::memory_order_relaxed);
      if (busy > 0) anyHandler = true;
      if (busy > 0 && busy >= threads && done == loop->seenDone) {
        if (++loop->stalledTicks >= kStallTicks && !loop->ioc.stopped()) {
          addThread(*loop, true);
          loop->stalledTicks = 0;
        }
      } else {
        loop->stalledTicks = 0;
      }
      loop->seenDone = done;
    }
    quietTicks = anyHandler ? 0 : quietTicks + 1;
  }
}

void IoLoops::wakeMonitor() {
  std::lock_guard lock(monitorMu_);
  if (monitorAsleep_.exchange(false, std::memory_order_relaxed)) monitorWake_.notify_one();
}

void IoLoops::stopMonitor() {
  {
    std::lock_guard lock(monitorMu_);
    monitorStop_ = true;
    monitorAsleep_.store(false, std::memory_order_relaxed);
  }
  monitorWake_.notify_one();
  if (monitorThread_.joinable()) monitorThread_.join();
}

void IoLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
    loop->writerWork.reset();
    loop->writer.stop();
  }
  // A writer started after this (start() racing with it) finds its loop stopped and returns
  // at once; the destructor's stop() joins it.
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(writersMu_);
    writers.swap(writers_);
  }
  for (auto& t : writers) t.join();
}

// Returns once the I/O has stopped and every loop thread has ended, except those still running
// a handler: they end when it returns (the destructor waits for them).
void IoLoops::waitIdle() {
  auto idle = [&] {
    int running = 0;
    for (auto& loop : loops_) {
      if (!loop->ioc.stopped()) return false;
      running += loop->inHandler.load(std::memory_order_acquire);
    }
    return liveThreads_.load(std::memory_order_acquire) <= running;
  };
  std::unique_lock lock(loopMu_);
  // Polled as well: a handler that starts while the loops stop does not notify.
  while (!idle()) loopLeft_.wait_for(lock, std::chrono::milliseconds(20));
}

}  // namespace vantrel::http
