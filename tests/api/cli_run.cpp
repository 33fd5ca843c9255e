/*
 * Runs the binary in a child process with a rebuilt environment and collects both of its output
 * streams through pipes until they close or the deadline passes. The strings and pointer arrays
 * are prepared before the fork, so the child only makes system calls before execve. The calling
 * thread polls the pipes while an optional callback runs on a second thread, which is joined
 * before the result is returned. A failure to make a pipe or to fork gives back a CommandRun with
 * its initial values.
 */
#include "cli_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "support/pg_database.hpp"

extern char** environ;

namespace vantrel::apitest {

std::string vantrelBinary() {
  if (const char* b = std::getenv("VANTREL_BINARY"); b && *b) return b;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Two parent steps turn /build/tests/t into /build, giving /build/vantrel.
  return (self.parent_path().parent_path() / "vantrel").string();
}

CommandRun runVantrel(const CommandOptions& options) {
  CommandRun run;
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "DB_PATH" || name == "PORT" || name == "HOST" || name == "LOG_REQUESTS") continue;
    envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) {
    envStrings.push_back(k + "=" + v);
    // On PostgreSQL, a command on the file of a running server works on that server's
    // database (support/pg_database.hpp).
    if (k == "DB_PATH") {
      if (const std::string url = support::pgUrlForPath(v); !url.empty()) {
        envStrings.push_back("DATABASE_URL=" + url);
      }
    }
  }
  std::vector<char*> envp;
  // These pointers refer into envStrings, so no string may be added or changed after this loop.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = vantrelBinary();
  std::vector<std::string> argStrings = options.args;
  std::vector<char*> argv{binary.data()};
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // The originals close at execve, while the dup2 copies on 1 and 2 stay open. The pipes therefore
  // end once the program and its heirs have closed those two.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // leaves here.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    // A blocked signal mask survives fork and execve; clearing it lets a SIGTERM from the test
    // reach the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && ::chdir(dir) != 0) ::_exit(127);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }

  std::thread side;
  if (options.whileRunning) side = std::thread([&] { options.whileRunning(pid); });
  const auto until = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char chunk[16384];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.status.timedOut = true;
      break;
    }
    // An interrupted poll is tried again with the time left worked out anew, so signals do not
    // extend the deadline.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a time-out leaves descriptors open here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (side.joinable()) side.join();
  if (WIFEXITED(status)) {
    run.status.exited = true;
    run.status.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.status.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace vantrel::apitest
