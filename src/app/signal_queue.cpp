/*
 * Blocks SIGINT and SIGTERM in the calling thread's mask, then collects them synchronously with
 * sigwait.
 */
#include "app/signal_queue.hpp"

#include <pthread.h>

#include <cerrno>

namespace vantrel::app {

void SignalQueue::subscribe() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int SignalQueue::wait() {
  for (;;) {
    int sig = 0;
    const int rc = sigwait(&set_, &sig);
    if (rc == 0) return sig;
    // An unexpected failure counts as SIGTERM, so the caller gets an answer instead of looping
    // here.
    if (rc != EINTR) return SIGTERM;
  }
}

}  // namespace vantrel::app
