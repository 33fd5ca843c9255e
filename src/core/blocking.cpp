/*
 * Keeps hooks and a nesting count for each thread, so that only a thread's outermost blocking
 * region calls them.
 */
#include "core/blocking.hpp"

namespace vantrel {

namespace {
thread_local BlockingHooks* threadHooks = nullptr;
thread_local int depth = 0;
}  // namespace

BlockingHooks* setThreadBlockingHooks(BlockingHooks* hooks) {
  BlockingHooks* previous = threadHooks;
  threadHooks = hooks;
  return previous;
}

// Only the region that finds the depth at 0 takes the hooks; nested ones hold null. Keeping the
// pointer means the exit call goes to the hooks that got the entry call, even if others are
// installed meanwhile.
BlockingRegion::BlockingRegion() : hooks_(depth++ == 0 ? threadHooks : nullptr) {
  if (hooks_) hooks_->enterBlocking();
}

BlockingRegion::~BlockingRegion() {
  --depth;
  if (hooks_) hooks_->leaveBlocking();
}

}  // namespace vantrel
