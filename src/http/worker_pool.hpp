#pragma once
// WorkerPool: an elastic pool of threads for tasks that may block (the server's I/O loops, which
// run handlers). A task goes to an idle worker when there is one and to a new thread otherwise,
// so no task ever waits for another to finish; workers above the base count end after they have
// been idle for a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  WorkerPool(std::size_t baseCount, std::chrono::milliseconds idleExit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Tasks given after stop() are dropped.
  void submit(Task task);

  // Waits up to `grace` for running tasks to end; then, if none runs, stops and joins every
  // worker and returns true. Returns false (and leaves the workers alone) while a task still
  // runs.
  bool stop(std::chrono::milliseconds grace);

  // Threads that exist and tasks that run, for tests.
  std::size_t threadCount() const;
  std::size_t busyCount() const;

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    Task task;
    bool exited = false;
  };

  void run(Worker* w);
  void unlist(Worker* w);  // requires mu_
  void reapExited();       // requires mu_

  const std::size_t baseCount_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable idleChanged_;
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;  // the most recently idle worker is taken first
  std::deque<Task> pending_;   // only used when a thread could not be started
  std::size_t busy_ = 0;       // tasks submitted and not yet finished
  std::size_t exited_ = 0;
  bool stopping_ = false;
};

}  // namespace vantrel::http
