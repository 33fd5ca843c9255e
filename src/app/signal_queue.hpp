#pragma once
// A queue with room for one signal, subscribed to SIGINT and SIGTERM. Until subscribe() both
// signals keep their default action. subscribe() must run on the main thread before any other
// thread is started, so every thread inherits the blocked mask and only wait() takes them;
// after the first signal nobody waits again, so a second one is dropped.

#include <csignal>

namespace vantrel::app {

class SignalQueue {
 public:
  void subscribe();
  // Blocks until SIGINT or SIGTERM arrives; returns its number.
  int wait();

 private:
  sigset_t set_{};
};

}  // namespace vantrel::app
