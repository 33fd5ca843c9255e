#pragma once
// Blocking regions: a stretch in which the calling thread waits (for the writer, a commit or
// another process's lock) rather than computes. A thread that also serves other work, such as
// an HTTP I/O loop, installs hooks for itself, so that work can move to another thread while it
// waits. Without hooks a region costs one thread-local read.

namespace vantrel {

class BlockingHooks {
 public:
  virtual void enterBlocking() = 0;
  virtual void leaveBlocking() = 0;

 protected:
  ~BlockingHooks() = default;
};

// Installs `hooks` (or none) for the calling thread; returns the previous ones.
BlockingHooks* setThreadBlockingHooks(BlockingHooks* hooks);

// Calls the thread's hooks on entry and exit; nested regions call them once.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingHooks* hooks_;
};

}  // namespace vantrel
