/*
 * Runs the service binary as a child process in a scratch directory, speaks HTTP/1.1 to it over
 * plain loopback sockets, and reads its SQLite file directly. The process object picks a port,
 * forks the binary with a prepared environment, and hands both output pipes to a reader thread;
 * the collected text is shared with the test thread under a mutex, while the exit status is kept
 * by the thread that calls the object. The client keeps received bytes in one buffer, so pipelined
 * answers are parsed one after another from what earlier reads left there. Start the process and
 * wait until it is ready before connecting, and wait for its exit before relying on complete
 * output.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"

extern char** environ;

namespace vantrel::apitest {

namespace {

using Clock = std::chrono::steady_clock;

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return true;
  }
  return false;
}

// Strips spaces and tabs at both ends and keeps inner ones. The result is a view into the caller's
// characters, so it must be copied before they go away.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the milliseconds for timeval: 1500 gives 1 second and 500000 microseconds. A zero timeout
// means no limit at all to the kernel, not an immediate failure.
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected loopback socket, or -1 with `err` set.
int connectLoopback(int port, std::chrono::milliseconds timeout, std::string& err) {
  // Close-on-exec keeps a server forked later from inheriting this socket, which would hold the
  // connection open after the client closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  setTimeouts(fd, timeout);  // SO_SNDTIMEO also bounds connect()
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may change errno.
    err = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Small writes leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take just part of the bytes. An expired send timeout counts as a failure,
// and part of the data may have gone out by then.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has closed gives EPIPE here; without the flag SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Probes the port by binding and closing at once, so nothing is reserved. Without SO_REUSEADDR,
// ports with connections lingering in TIME_WAIT are turned down too.
bool bindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Dual-stack, so one bind collides with IPv4 and IPv6 users of the port alike.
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
      // Columns are split on whitespace; the queue pair and the timer pair are each one word
      // joined by a colon, which makes the inode the tenth word.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      const auto colon = local.rfind(':');
      // State 0A is TCP_LISTEN; connected sockets on the same port are passed over.
      if (colon == std::string::npos || state != "0A") continue;
      // The port is the hexadecimal part after the colon: 4E20 is 20000.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds a socket listening on `port`: a successful connect alone could
// reach another test's server that took the same port first.
bool ownsListener(pid_t pid, int port) {
  // The tables are read once, then each descriptor link of the process is compared with
  // "socket:[inode]". A process that is gone or a link that can't be read gives no match.
  const auto inodes = listenerInodes(port);
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    const std::string target = std::filesystem::read_symlink(entry.path(), rec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

// Returns 0 when 200 candidates in a row can't be bound. The port can still be taken before the
// server binds it, which waitReady handles by restarting.
int freePort() {
  // Test processes run in parallel: each walks its own sequence of ports below the kernel's
  // ephemeral range, so two of them rarely try the same port at the same moment.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Candidates run from 20000 to 31999 and then wrap around.
    const int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000u);
    if (bindable(port)) return port;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ServerProcess

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vantrel-api-XXXXXX";
  // If no directory can be made, dir_ stays empty; start then refuses to run and the destructor
  // removes nothing.
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  dbPath_ = options_.dbPath.value_or(dir_ + "/test.db");
  if (options_.port) {
    portText_ = *options_.port;
    // The port option is text, so a test can pass one that is no number. It reaches the child
    // unchanged, and port_ is set just when the whole text parses: "80x" stops at the x and leaves
    // port_ as it was.
    int value = 0;
    auto [end, ec] = std::from_chars(portText_.data(), portText_.data() + portText_.size(), value);
    if (ec == std::errc() && end == portText_.data() + portText_.size()) port_ = value;
  } else {
    port_ = freePort();
    portText_ = std::to_string(port_);
  }
  if (options_.start) start();
}

ServerProcess::~ServerProcess() {
  // A reaped child is not signalled, since its process id may already belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // The order matters: the child's death ends the pipes, that ends the reader, and then its
  // descriptors can be closed.
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool ServerProcess::start() {
  // pid_ stays set after the child exits, so a second start needs the reset that waitReady does.
  if (pid_ > 0 || dir_.empty()) return false;

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  // Inherited DB_PATH and PORT are dropped in every case, so the unset options really leave them
  // unset. Names given in options_.env replace the inherited entry rather than joining it.
  auto overridden = [&](std::string_view name) {
    if (name == "DB_PATH" || name == "PORT") return true;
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
  for (const auto& [k, v] : options_.env) envStrings.push_back(k + "=" + v);
  // These pointers refer into envStrings, which must not change or go away before the fork.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = VANTREL_BINARY;
  char* argv[] = {binary.data(), nullptr};

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the write ends out of other children, which would hold the pipes open and
  // delay their end. The copies dup2 makes on 1 and 2 lack the flag and survive execve.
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
    // If the parent died before prctl took effect, no death signal would come, so the changed
    // parent id is checked.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask survives execve, and a server that inherited one would not react to
    // SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across execve, so the defaults are put back for those the tests
    // depend on.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    // Relative paths the server uses land in the scratch directory. A failure here or in execve
    // shows up as exit code 127.
    if (::chdir(dir) != 0) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent has to close its write ends, or the reader would wait for an end of output that
  // can't come.
  pid_ = pid;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  reader_ = std::thread([this] { readOutput(); });
  return true;
}

// Body of the reader thread. It drains both pipes together, so a child that fills one of them
// doesn't block while the other is being read.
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
      // A hang-up sets revents too, so a closed pipe gets as far as read and yields 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      // The lock covers the append alone, not the blocking poll.
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reached after a poll error as well, so nobody waits for output that no longer comes.
  std::lock_guard lock(mu_);
  outputDone_ = true;
}

// Collects the exit status once and returns true when no child is left to wait for. Without
// blocking, waitpid gives 0 for a live child and the result is false. The cached flag matters
// because a second waitpid on the same child would fail.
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
      // The old reader must be joined before its descriptors are closed and before start assigns a
      // new thread, because assigning over a joinable one terminates the program.
      if (reader_.joinable()) reader_.join();
      for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      {
        std::lock_guard lock(mu_);
        // The failed run's lines would otherwise count as output of the new one.
        out_.clear();
        err_.clear();
        outputDone_ = false;
      }
      pid_ = -1;
      reaped_ = false;
      status_ = ExitStatus{};
      port_ = freePort();
      portText_ = std::to_string(port_);
      if (!start()) return false;
      continue;
    }
    std::string err;
    int fd = connectLoopback(port_, 200ms, err);
    if (fd >= 0) {
      ::close(fd);
      // If the listener belongs to another process, the loop goes on until the child listens,
      // exits or the time is up.
      if (ownsListener(pid_, port_)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void ServerProcess::signal(int sig) {
  // Reaping first avoids signalling a process id that is no longer the child's.
  if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

// Past the deadline the child is killed, so timedOut comes together with SIGKILL as the signal. On
// return the reader has finished, so the output texts are complete.
ExitStatus ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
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
  // An unfinished last line is held back while more may come: "a\nb" gives just "a" during the
  // run, and "a" and "b" once the output has ended.
  if (outputDone_ && start < out_.size()) lines.push_back(out_.substr(start));
  return lines;
}

bool ServerProcess::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stdoutLines().size() >= count) return true;
    {
      std::lock_guard lock(mu_);
      if (outputDone_) return false;
    }
    // Tested after the count, so even a zero timeout gets one look at the lines.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP client

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return {};
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) ++n;
  }
  return n;
}

// Defaults are added just where the caller gave no such header, so a test can send its own Host,
// length or Connection value, even a wrong one.
std::string formatRequest(int port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers, bool close) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!hasHeader(headers, "Host")) out.append("Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST without a body still states "Content-Length: 0", while a GET without one states
  // nothing. With Transfer-Encoding the body goes out as given, so the caller has to chunk it.
  const bool wantsLength =
      !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (wantsLength && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  }
  if (close && !hasHeader(headers, "Connection")) out.append("Connection: close\r\n");
  out.append("\r\n").append(body);
  return out;
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body, const HeaderList& headers) {
  Client c(port);
  if (!c.connected()) {
    HttpResponse r;
    r.error = c.connectError();
    return r;
  }
  if (!c.sendRaw(formatRequest(port, method, target, body, headers, true))) {
    HttpResponse r;
    r.error = "send failed";
    return r;
  }
  // A HEAD answer may announce a length that no body follows; reading it as an ordinary one would
  // wait until the timeout.
  return c.readResponse(method == "HEAD");
}

Client::Client(int port, std::chrono::milliseconds timeout) : port_(port) {
  fd_ = connectLoopback(port, timeout, connectError_);
}

Client::~Client() {
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends the sending direction alone; answers can still be read.
void Client::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::sendRaw(std::string_view bytes) {
  return fd_ >= 0 && sendAll(fd_, bytes);
}

HttpResponse Client::request(std::string_view method, std::string_view target,
                             std::string_view body, const HeaderList& headers) {
  if (!sendRaw(formatRequest(port_, method, target, body, headers, false))) {
    HttpResponse r;
    r.error = fd_ < 0 ? "not connected" : "send failed";
    return r;
  }
  return readResponse(method == "HEAD");
}

// Adds the bytes of one recv to buf_. False means end, timeout or error, with the reason in
// readError_; after a timeout a later call may still succeed, after the end it fails at once.
bool Client::fill() {
  if (fd_ < 0 || eof_) return false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      readError_ = "connection closed";
      return false;
    }
    if (errno == EINTR) continue;
    readError_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::string("read time-out")
                                                           : std::string(std::strerror(errno));
    return false;
  }
}

// Takes exactly one answer from the front of buf_ and leaves the bytes after it for the next call.
HttpResponse Client::readResponse(bool forHead) {
  HttpResponse r;
  for (;;) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        r.error = buf_.empty() ? readError_ : readError_ + " inside the head";
        return r;
      }
    }
    // The views below point into buf_, so everything kept is copied before the erase.
    std::string_view head(buf_.data(), end);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 404 Not Found" splits into version, code 404 and reason "Not Found"; a missing
    // reason is allowed.
    auto sp1 = statusLine.find(' ');
    if (sp1 == std::string_view::npos) {
      r.error = "malformed status line";
      return r;
    }
    r.version = std::string(statusLine.substr(0, sp1));
    std::string_view rest = statusLine.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    r.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
    if (ec != std::errc() || p != code.data() + code.size()) {
      r.error = "malformed status code";
      return r;
    }
    // Drops the headers of an interim answer read in an earlier round.
    r.headers.clear();
    std::string_view fields =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!fields.empty()) {
      auto nl = fields.find("\r\n");
      std::string_view line = fields.substr(0, nl);
      fields = nl == std::string_view::npos ? std::string_view{} : fields.substr(nl + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        r.error = "malformed header line";
        return r;
      }
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimOws(line.substr(colon + 1))));
    }
    buf_.erase(0, end + 4);
    // 101 is final, because the connection leaves HTTP after it.
    if (r.status >= 100 && r.status < 200 && r.status != 101) continue;  // interim answer
    break;
  }

  if (forHead || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    return r;
  }
  // Checked before Content-Length, so chunked framing wins when both are present.
  std::string te = r.header("Transfer-Encoding");
  if (equalsIgnoreCaseAscii(te, "chunked")) {
    for (;;) {
      std::size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          r.error = readError_ + " inside a chunk";
          return r;
        }
      }
      std::size_t size = 0;
      // Parsing stops at the first character that is no hex digit, so a chunk extension is
      // ignored: "5;x=1" is 5.
      auto [p, ec] = std::from_chars(buf_.data(), buf_.data() + nl, size, 16);
      if (ec != std::errc()) {
        r.error = "malformed chunk size";
        return r;
      }
      (void)p;
      // For "0\r\n\r\n" pos starts at 3, the empty line is found there, and 5 bytes are erased.
      // Trailer fields are skipped, not stored.
      if (size == 0) {
        // Trailer lines up to the empty line.
        std::size_t pos = nl + 2;
        for (;;) {
          std::size_t lineEnd;
          while ((lineEnd = buf_.find("\r\n", pos)) == std::string::npos) {
            if (!fill()) {
              r.error = readError_ + " inside the trailers";
              return r;
            }
          }
          const bool empty = lineEnd == pos;
          pos = lineEnd + 2;
          if (empty) break;
        }
        buf_.erase(0, pos);
        return r;
      }
      // "5\r\nhello\r\n" has nl 1 and size 5, so 10 bytes are needed and the data begins at offset
      // 3.
      while (buf_.size() < nl + 2 + size + 2) {
        if (!fill()) {
          r.error = readError_ + " inside a chunk";
          return r;
        }
      }
      r.body.append(buf_, nl + 2, size);
      buf_.erase(0, nl + 2 + size + 2);
    }
  }
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    std::size_t length = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size()) {
      r.error = "malformed Content-Length";
      return r;
    }
    // If the connection ends early, body stays empty and the partial bytes remain in buf_.
    while (buf_.size() < length) {
      if (!fill()) {
        r.error = readError_ + " inside the body";
        return r;
      }
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }
  // Without a stated length the body runs to the end of the connection, so a timeout is an error
  // here, not an end.
  while (fill()) {
  }
  if (!eof_) {
    r.error = readError_;
    return r;
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Returns what arrived before the end, a timeout or an error; the result doesn't tell which it
// was.
std::string Client::readAll() {
  while (fill()) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

// Throws away unread data, including what is buffered, and accepts a reset as closed. It polls
// with its own deadline because fill is bound to the socket's timeout.
bool Client::waitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  if (eof_) return true;
  const auto deadline = Clock::now() + timeout;
  char chunk[65536];
  buf_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Poll can report data that recv then doesn't find; a blocking call could overrun the
    // deadline.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // reset
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The database file

namespace {

std::string columnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  // The text is copied because SQLite's pointer lasts just until the next step. SQL NULL and the
  // text 'NULL' look the same.
  return text ? reinterpret_cast<const char*>(text) : "NULL";
}

// Runs `sql` on the file at `path` and calls `row(stmt)` for each row.
template <class RowFn>
void forEachRow(const std::string& path, const std::string& sql, RowFn&& row) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is a test failure instead of a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    // SQLite wants the handle closed even when opening failed.
    sqlite3_close(db);
    return;
  }
  // The running server may hold a lock, so a busy database is retried for up to 5 seconds.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  // The statement has to go first, or sqlite3_close would refuse with a busy error.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

// Each row becomes one string, such as "1|NULL|a" for three columns; a bar inside a value is not
// escaped. A failed query is recorded as a test failure and returns the rows read so far.
std::vector<std::string> queryDatabase(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  forEachRow(path, sql, [&](sqlite3_stmt* stmt) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      row += columnText(stmt, i);
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

// Keeps the first column of the first row, or an empty string without rows. Later rows are still
// stepped through, so the statement runs to its end.
std::string queryValue(const std::string& path, const std::string& sql) {
  std::string value;
  bool first = true;
  forEachRow(path, sql, [&](sqlite3_stmt* stmt) {
    if (first) value = columnText(stmt, 0);
    first = false;
  });
  return value;
}

}  // namespace vantrel::apitest
