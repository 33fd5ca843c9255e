/*
 * Runs the service binary as a child process and watches it from the test. start() forks and
 * launches a reader thread that collects both output pipes under mu_; reap() records how the child
 * ended, and the other methods poll these two sources. waitReady() ties a port to this very child
 * and starts it again on another port if it lost the race for the first. The destructor kills what
 * still runs, then joins the reader and removes the directory.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "support/http_client.hpp"
#include "support/pg_database.hpp"

extern char** environ;

namespace vantrel::support {

namespace {

using Clock = std::chrono::steady_clock;

// Binds the IPv6 wildcard with V6ONLY off, so the port must be free for IPv4 as well. The socket
// is closed again, so the answer holds only for that moment.
bool bindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the sockets listening on `port`, from the kernel's socket tables.
std::vector<std::string> listenerInodes(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      const auto colon = local.rfind(':');
      // "0A" is the kernel's code for a listening socket; connections that merely use the port are
      // passed over.
      if (colon == std::string::npos || state != "0A") continue;
      // Ports are in hexadecimal after the last colon: "4E20" is 20000.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds a socket listening on `port`: a successful connect alone could
// reach another test's server that took the same port first.
bool ownsListener(pid_t pid, int port) {
  const auto inodes = listenerInodes(port);
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may vanish between listing and reading it; the error code turns that into an
    // empty target that matches nothing.
    std::error_code rec;
    const std::string target = std::filesystem::read_symlink(entry.path(), rec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

int freePort() {
  // Test processes run in parallel: each walks its own sequence of ports below the kernel's
  // ephemeral range, so two of them rarely try the same port at the same moment.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Yields ports 20000 to 31999. The counter is shared by the threads of this process, so they
    // get different candidates. After 200 busy ones the result is 0.
    const int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000u);
    if (bindable(port)) return port;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ServerProcess

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vantrel-api-XXXXXX";
  // mkdtemp fills in the X's in place. If it fails, dir_ stays empty and start() refuses to run.
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  dbPath_ = options_.dbPath.value_or(dir_ + "/test.db");
  // An explicit URL wins. Otherwise database_ keeps the shared database alive as long as this
  // object, and so beyond the child's end.
  if (options_.databaseUrl) {
    databaseUrl_ = *options_.databaseUrl;
  } else if ((database_ = pgDatabaseForPath(dbPath_))) {
    databaseUrl_ = database_->url();
  }
  if (options_.port) {
    portText_ = *options_.port;
    int value = 0;
    // The whole text must be a number for port_ to be set, yet the child gets the text unchanged,
    // so tests can pass an invalid PORT.
    auto [end, ec] = std::from_chars(portText_.data(), portText_.data() + portText_.size(), value);
    if (ec == std::errc() && end == portText_.data() + portText_.size()) port_ = value;
  } else {
    port_ = freePort();
    portText_ = std::to_string(port_);
  }
  if (options_.start) start();
}

ServerProcess::~ServerProcess() {
  // The order matters: the child's end closes its pipe ends, which lets the reader finish, and
  // only after the join may the descriptors it polls be closed.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Refuses a second start while pid_ is set. A failed chdir or exec happens in the child and shows
// up as exit code 127, not as false here.
bool ServerProcess::start() {
  if (pid_ > 0 || dir_.empty()) return false;

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  // Names for which the inherited value must not reach the child. DB_PATH and PORT are always
  // among them, so the unset options really leave them absent.
  auto overridden = [&](std::string_view name) {
    if (name == "DB_PATH" || name == "PORT") return true;
    if (name == "DATABASE_URL" && !databaseUrl_.empty()) return true;
    for (const auto& [k, v] : options_.env) {
      if (k == name) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (overridden(entry.substr(0, eq))) continue;
    envStrings.emplace_back(entry);
  }
  if (!options_.unsetDbPath) envStrings.push_back("DB_PATH=" + dbPath_);
  if (!options_.unsetPort) envStrings.push_back("PORT=" + portText_);
  if (!databaseUrl_.empty()) envStrings.push_back("DATABASE_URL=" + databaseUrl_);
  for (const auto& [k, v] : options_.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, which must not change from here until the exec.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = VANTREL_BINARY;
  char* argv[] = {binary.data(), nullptr};

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends from leaking into the new program; the copies that dup2
  // makes as 1 and 2 don't inherit the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  const pid_t parent = ::getpid();
  const char* dir = dir_.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // The child dies with the thread that started it, so a crashed test leaves no server.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals carry over through exec, so both are reset; otherwise the test
    // runner's settings could keep SIGTERM from the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    if (::chdir(dir) != 0) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent gives up its write ends next, or the reader would never see the end of the output.
  pid_ = pid;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  reader_ = std::thread([this] { readOutput(); });
  return true;
}

// Runs on reader_ and drains both pipes together, so a child that writes much to one can't block
// on a full pipe while the other is read.
void ServerProcess::readOutput() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  char chunk[16384];
  while (open > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents too; the read then returns what is left, and finally 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::lock_guard lock(mu_);
  outputDone_ = true;
}

// Returns true when no child is left to wait for, including one never started. The status is
// collected once; afterwards the kernel may reuse the pid, so reaped_ guards later calls.
bool ServerProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(st)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.signal = WTERMSIG(st);
  }
  return true;
}

// Asks through reap(), so a child that has ended is collected here and its status kept for wait().
bool ServerProcess::running() {
  return pid_ > 0 && !reap(false);
}

bool ServerProcess::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int restarts = 0;
  while (Clock::now() < deadline) {
    if (!running()) {
      // Another process took the port between the choice and the bind: try another one.
      if (options_.port || restarts >= 5 ||
          stdoutText().find("bind: address already in use") == std::string::npos) {
        return false;
      }
      ++restarts;
      // The old reader must be done before its descriptors are closed and the buffers cleared for
      // the next child.
      if (reader_.joinable()) reader_.join();
      for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      {
        std::lock_guard lock(mu_);
        out_.clear();
        err_.clear();
        outputDone_ = false;
      }
      // Resetting pid_ is what lets start() run again. The deadline is not extended for the new
      // child.
      pid_ = -1;
      reaped_ = false;
      status_ = ExitStatus{};
      port_ = freePort();
      portText_ = std::to_string(port_);
      if (!start()) return false;
      continue;
    }
    if (Client(port_, 200ms).connected() && ownsListener(pid_, port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void ServerProcess::signal(int sig) {
  // Reaping first avoids signalling a pid that no longer belongs to the child.
  if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

ExitStatus ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // Blocks only briefly, as SIGKILL can't be caught. The status then shows both that signal
      // and timedOut.
      reap(true);
      status_.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (reader_.joinable()) reader_.join();  // the pipes end with the child
  return status_;
}

std::string ServerProcess::stdoutText() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::stderrText() const {
  std::lock_guard lock(mu_);
  return err_;
}

// For the output "a\nb" this gives "a" while the pipes are open, and "a" and "b" once the reader
// has finished.
std::vector<std::string> ServerProcess::stdoutLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = out_.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(out_.substr(start, nl - start));
    start = nl + 1;
  }
  if (outputDone_ && start < out_.size()) lines.push_back(out_.substr(start));
  return lines;
}

bool ServerProcess::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stdoutLines().size() >= count) return true;
    {
      std::lock_guard lock(mu_);
      // Without this check, a child that ended early would cost the full time-out.
      if (outputDone_) return false;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace vantrel::support
