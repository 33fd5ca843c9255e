#pragma once
// The I/O loops: one per CPU, each an io_context with its own epoll set and base thread, with
// extra threads for loops whose handlers wait (blocking regions) or stall, and the monitor that
// watches for stalls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/worker_pool.hpp"

namespace vantrel::http {

// One I/O loop. Its connections' reads, writes and handlers all run on its threads, normally
// one, so an answer needs no hand-off between threads. A handler that waits (inside a
// BlockingRegion, as the store's waits are) first makes sure its loop has another thread free,
// adding one when none is, so the loop's other connections are served meanwhile. For waits
// nobody marked, the monitor gives a loop another thread when all of its threads have sat in
// handlers without one finishing for a while.
//
// The parts of the loop's detached answers (long-lived streams) are written by a thread of
// their own, the loop's writer (detached_outlet.hpp): a fan-out to many streams costs a socket
// write per stream, which on the loop would delay the requests it serves meanwhile.
struct Loop {
  Loop()
      : work(boost::asio::make_work_guard(ioc)),
        reactorHolder(ioc),
        writerWork(boost::asio::make_work_guard(writer)) {}

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Makes the loop's epoll set and its descriptors now, at start-up: made lazily, they would be
  // made by the first connection given to the loop and could fail when descriptors run out.
  boost::asio::steady_timer reactorHolder;
  std::atomic<int> threads{0};                 // threads running this loop
  std::atomic<int> inHandler{0};               // of them, those running a handler
  std::atomic<int> blocked{0};                 // of those, the ones waiting in a blocking region
  std::atomic<std::uint64_t> handlersDone{0};  // progress, read by the monitor
  std::uint64_t seenDone = 0;                  // the monitor's last reading
  int stalledTicks = 0;                        // the monitor's count of ticks without progress
  // After `ioc`, so it goes first: its pending tasks hold no connection of the loop.
  boost::asio::io_context writer;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> writerWork;
};

// The CPUs this process may run on (fewer than the machine's when it is pinned).
std::size_t usableCpus();

class IoLoops {
 public:
  // `count` loops; 0 means one per usable CPU (at least two).
  explicit IoLoops(std::size_t count);
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  Loop& operator[](std::size_t i) { return *loops_[i]; }

  // Gives every loop its base thread and its writer, and starts the monitor.
  void start();
  // Stops the loops' I/O and their writers; handlers still running finish on their threads.
  void stop();
  // Returns once the I/O has stopped and every loop thread has ended, except those still
  // running a handler: they end when it returns.
  void waitIdle();
  void stopMonitor();
  // Stops the threads, waiting up to `grace` for handlers still running; false when some did
  // not return in time (their state must then outlive this object).
  bool stopThreads(std::chrono::milliseconds grace);

  // Around each request handler run on a thread of `loop`.
  void beginHandler(Loop& loop) {
    loop.inHandler.fetch_add(1, std::memory_order_acq_rel);
    if (monitorAsleep_.load(std::memory_order_relaxed)) wakeMonitor();
  }
  void endHandler(Loop& loop) {
    loop.handlersDone.fetch_add(1, std::memory_order_relaxed);
    loop.inHandler.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Around each blocking region of a handler on a thread of `loop`.
  void enterBlocking(Loop& loop) {
    const int blocked = loop.blocked.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (blocked >= loop.threads.load(std::memory_order_acquire) && !loop.ioc.stopped()) {
      addThread(loop, true);
    }
  }
  void leaveBlocking(Loop& loop) { loop.blocked.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  void addThread(Loop& loop, bool extra);
  void runLoop(Loop& loop, bool extra);
  bool retireThread(Loop& loop);  // for an extra thread: true when it has given up its place
  void monitor();
  void wakeMonitor();

  std::atomic<int> liveThreads_{0};  // loop threads that have not ended
  std::mutex loopMu_;
  std::condition_variable loopLeft_;

  std::mutex monitorMu_;
  std::condition_variable monitorWake_;
  bool monitorStop_ = false;                // guarded by monitorMu_
  std::atomic<bool> monitorAsleep_{false};  // no handler ran for a while: the monitor waits long
  std::thread monitorThread_;
  std::mutex writersMu_;
  std::vector<std::thread> writers_;  // one per loop, running its `writer`; under writersMu_

  WorkerPool pool_;
  // After the pool: destroyed first, with the sessions their pending operations own, once the
  // pool's threads have stopped.
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace vantrel::http
