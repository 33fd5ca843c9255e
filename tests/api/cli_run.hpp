#pragma once
// The service binary run as a command: its arguments, environment and working directory, with
// its standard output and error collected until it ends. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process.hpp"

namespace vantrel::apitest {

using namespace std::chrono_literals;

// The built binary: $VANTREL_BINARY when set, else "vantrel" in the build folder that holds
// this test executable's folder.
std::string vantrelBinary();

struct CommandRun {
  support::ExitStatus status;
  std::string out;
  std::string err;

  // Exited by itself with `code`.
  bool exitedWith(int code) const { return status.exited && status.code == code; }
};

struct CommandOptions {
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory; empty: the test's own
  // Set last, over the test's environment, from which DB_PATH, PORT, HOST and LOG_REQUESTS are
  // removed first.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds timeout = 60s;  // then SIGKILL
  // Runs on a thread of its own once the process has started, while its output is collected
  // (to make requests of a serving process and signal it, say).
  std::function<void(pid_t)> whileRunning;
};

CommandRun runVantrel(const CommandOptions& options);

}  // namespace vantrel::apitest
