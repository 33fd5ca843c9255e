// The live alert stream under load, over loopback against the real binary: the time from an
// ingest's 201 to its event at each subscriber (1,000 subscribers on one selection, and 10,000
// over 100 selections), ingest throughput with 1,000 subscribers against none (separate
// servers, runs alternated), and the server's resident memory per open stream. Prints figures;
// never fails on them.
//
// The streams are read by --readers epoll threads (each subscriber is its own client in real
// use; one thread for thousands of sockets makes the last ones wait for the reader, not the
// server). The server's CPU time per change and per ingest is printed too: on a shared machine
// it is steadier than the clock.
//
// With 4 or more CPUs the server and the bench run on CPUs of their own (the bench, its readers
// and ingest clients, on the last quarter), so the readers do not take the server's CPUs while
// it writes; --pin off leaves both on every CPU.
//
//   stream_bench [--binary PATH] [--rounds N] [--ingests N] [--runs N] [--readers N]
//                [--only latency|throughput] [--pin on|off]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One keep-alive client connection: a request and its whole answer (Content-Length framed).
class Conn {
 public:
  explicit Conn(int port) : fd_(connectLoopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  int status(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: b\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    if (fd_ < 0 || !sendAll(fd_, req)) return 0;
    std::string in;
    char buf[8192];
    for (;;) {
      const auto head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        const std::size_t len =
            cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= head + 4 + len) return std::atoi(in.c_str() + 9);
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// The CPUs the server runs on (empty: every CPU the bench may use).
cpu_set_t serverCpus;
bool pinServer = false;

// Splits the CPUs this process may use: the last quarter for the bench, the rest for the
// server. Returns a description for the report.
std::string pinCpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return "not pinned";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  if (cpus.size() < 4) return "not pinned (fewer than 4 CPUs)";
  const std::size_t forBench = cpus.size() / 4;
  const std::size_t forServer = cpus.size() - forBench;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_ZERO(&serverCpus);
  for (std::size_t i = 0; i < cpus.size(); ++i)
    CPU_SET(cpus[i], i < forServer ? &serverCpus : &mine);
  if (::sched_setaffinity(0, sizeof mine, &mine) != 0) return "not pinned";
  pinServer = true;
  return "server on CPUs " + std::to_string(cpus.front()) + "-" +
         std::to_string(cpus[forServer - 1]) + ", bench on " + std::to_string(cpus[forServer]) +
         "-" + std::to_string(cpus.back());
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;

  bool start(const std::string& binary) {
    char tmpl[] = "/tmp/stream-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(probe);
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      if (pinServer) ::sched_setaffinity(0, sizeof serverCpus, &serverCpus);
      ::setenv("DB_PATH", (dir + "/bench.db").c_str(), 1);
      ::setenv("PORT", std::to_string(port).c_str(), 1);
      ::setenv("HOST", "127.0.0.1", 1);
      ::freopen("/dev/null", "w", stdout);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      Conn c(port);
      if (c.status("GET", "/api/v1/health", "") == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  long rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  // User and system CPU time the server has used, in ms.
  double cpuMs() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After the command's ")": state is field 3; utime and stime are fields 14 and 15.
    const char* at = stat.c_str() + close + 2;
    for (int field = 3; field < 14; ++field) at = std::strchr(at, ' ') + 1;
    char* end = nullptr;
    const double utime = std::strtod(at, &end);
    const double stime = std::strtod(end, nullptr);
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    std::system(("rm -rf " + dir).c_str());
  }
  ~Server() { stop(); }
};

// Years 2026 to 2026+n-1, ENG, March: one budget line (4000, 100) each, one selection each.
bool seed(int port, int selections) {
  Conn c(port);
  for (int i = 0; i < selections; ++i) {
    const std::string body = R"({"fiscal_year":)" + std::to_string(2026 + i) +
                             R"(,"fiscal_period":3,"version":"original","department_id":1,)"
                             R"("gl_account_id":1,"amount":100,"currency":"DKK","created_by":"b"})";
    if (c.status("POST", "/api/v1/budgets", body) != 201) return false;
  }
  return true;
}

std::string ingestBody(int selection, long amount) {
  return R"({"fiscal_year":)" + std::to_string(2026 + selection) +
         R"(,"fiscal_period":3,"dept_code":"ENG","gl_code":"4000","amount":)" +
         std::to_string(amount) + R"(,"currency":"DKK","source":"b"})";
}

// Open streams read by `readers` epoll threads, which stamp the arrival of each awaited marker.
// Each reader has its streams and a lock of its own, so the readers do not wait for each other.
class Subscribers {
 public:
  Subscribers(int port, int count, int selections, int readers)
      : lanes_(static_cast<std::size_t>(readers)) {
    subs_.resize(static_cast<std::size_t>(count));
    for (auto& lane : lanes_) lane.ep = ::epoll_create1(0);
    for (int i = 0; i < count; ++i) {
      Sub& s = subs_[static_cast<std::size_t>(i)];
      s.selection = i % selections;
      s.fd = connectLoopback(port);
      if (s.fd < 0) continue;
      sendAll(s.fd,
              "GET /api/v1/variance/alerts/stream?year=" + std::to_string(2026 + s.selection) +
                  "&period=3&dept=ENG HTTP/1.1\r\nHost: b\r\n\r\n");
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(lanes_[static_cast<std::size_t>(i % readers)].ep, EPOLL_CTL_ADD, s.fd, &ev);
      ++open_;
    }
    for (auto& lane : lanes_) readers_.emplace_back([this, &lane] { run(lane); });
  }
  ~Subscribers() {
    stop_ = true;
    for (auto& t : readers_) t.join();
    for (auto& s : subs_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    for (auto& lane : lanes_) ::close(lane.ep);
  }
  int open() const { return open_; }
  // Reads that returned bytes, over all streams.
  long reads() const { return reads_.load(); }

  // Arms the wait for `marker` at the subscribers of `selection`.
  void expect(int selection, const std::string& marker) {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& lane : lanes_) locks.emplace_back(lane.mu);
    marker_ = marker;
    int pending = 0;
    for (auto& s : subs_) {
      s.awaited = s.fd >= 0 && s.selection == selection;
      if (s.awaited) ++pending;
    }
    pending_.store(pending);
  }
  // Waits until every awaited subscriber has its marker (or `limit`); their arrival times.
  std::vector<Clock::time_point> wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (pending_.load() > 0 && Clock::now() <= until) std::this_thread::sleep_for(50us);
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& lane : lanes_) locks.emplace_back(lane.mu);
    std::vector<Clock::time_point> out;
    for (auto& s : subs_) {
      if (s.seenAt != Clock::time_point{}) out.push_back(s.seenAt);
      s.seenAt = {};
      s.awaited = false;
    }
    return out;
  }

 private:
  struct Sub {
    int fd = -1;
    int selection = 0;
    bool awaited = false;
    std::string tail;  // the last bytes read, so a marker split between reads is found
    Clock::time_point seenAt{};
  };
  struct Lane {
    int ep = -1;
    std::mutex mu;  // its streams' Sub state, and marker_ while they read
  };
  void run(Lane& lane) {
    std::vector<epoll_event> evs(1024);
    std::vector<char> space(65536);
    char* buf = space.data();
    while (!stop_) {
      const int n = ::epoll_wait(lane.ep, evs.data(), static_cast<int>(evs.size()), 10);
      for (int i = 0; i < n; ++i) {
        Sub& s = subs_[evs[static_cast<std::size_t>(i)].data.u32];
        const ssize_t got = ::recv(s.fd, buf, space.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        reads_.fetch_add(1, std::memory_order_relaxed);
        const auto now = Clock::now();
        std::lock_guard lock(lane.mu);
        if (!s.awaited) continue;
        s.tail.append(buf, static_cast<std::size_t>(got));
        if (s.tail.find(marker_) != std::string::npos) {
          s.awaited = false;
          s.seenAt = now;
          pending_.fetch_sub(1);
          s.tail.clear();
        } else if (s.tail.size() > 256) {
          s.tail.erase(0, s.tail.size() - 256);
        }
      }
    }
  }

  std::vector<Lane> lanes_;
  std::vector<Sub> subs_;
  int open_ = 0;
  std::string marker_;
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};
  std::vector<std::thread> readers_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void latency(const std::string& binary, int subscribers, int selections, int rounds, int readers) {
  Server srv;
  if (!srv.start(binary) || !seed(srv.port, selections)) {
    std::printf("latency: server did not start\n");
    return;
  }
  const long rssBefore = srv.rssKiB();
  Subscribers subs(srv.port, subscribers, selections, readers);
  // Every stream has its snapshot before the rounds start.
  std::this_thread::sleep_for(2s);
  const long rssAfter = srv.rssKiB();
  const double cpu0 = srv.cpuMs();
  Conn ingest(srv.port);
  std::vector<double> ms, firsts, lasts;  // every event; each round's first and last
  int early = 0, missing = 0;
  for (int r = 0; r < rounds; ++r) {
    const int sel = r % selections;
    const long amount = 1000 + r;
    subs.expect(sel, "\"actual\":" + std::to_string(amount) + ",");
    if (ingest.status("POST", "/api/v1/actuals/ingest", ingestBody(sel, amount)) != 201) {
      std::printf("latency: ingest failed\n");
      return;
    }
    const auto t201 = Clock::now();
    const auto seen = subs.wait(5s);
    std::this_thread::sleep_for(100ms);  // single changes, not a run (which the feed paces)
    missing += subscribers / selections - static_cast<int>(seen.size());
    double first = 1e9, last = 0;
    for (const auto& t : seen) {
      if (t < t201) ++early;
      const double at = std::max(0.0, std::chrono::duration<double, std::milli>(t - t201).count());
      ms.push_back(at);
      first = std::min(first, at);
      last = std::max(last, at);
    }
    if (!seen.empty()) {
      firsts.push_back(first);
      lasts.push_back(last);
    }
  }
  const double cpu = srv.cpuMs() - cpu0;
  std::printf(
      "latency %5d subscribers over %3d selections (%d open, %d readers): p50 %.2f ms, p99 %.2f "
      "ms, max %.2f ms over %zu events (%d before the 201 was read, %d missing); server CPU "
      "%.2f ms per change\n",
      subscribers, selections, subs.open(), readers, percentile(ms, 0.5), percentile(ms, 0.99),
      percentile(ms, 1.0), ms.size(), early, missing, cpu / rounds);
  std::printf(
      "        per round: first event p50 %.2f ms, p99 %.2f ms; last event p50 %.2f ms, p90 %.2f "
      "ms, p99 %.2f ms\n",
      percentile(firsts, 0.5), percentile(firsts, 0.99), percentile(lasts, 0.5),
      percentile(lasts, 0.9), percentile(lasts, 0.99));
  std::printf("memory  %5d streams: VmRSS %ld KiB before, %ld KiB after: %.1f KiB per stream\n",
              subscribers, rssBefore, rssAfter,
              static_cast<double>(rssAfter - rssBefore) / subscribers);
}

// Ingests per second from 4 keep-alive clients into the selection the subscribers watch; adds
// the server's CPU time to `cpuMs`.
double throughput(Server& srv, int ingests, long base, double& cpuMs) {
  const double cpu0 = srv.cpuMs();
  constexpr int kClients = 4;
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; ++c) {
    ts.emplace_back([&, c] {
      Conn conn(srv.port);
      for (int i = 0; i < ingests / kClients; ++i) {
        const long amount = base + c * 1000000L + i;
        if (conn.status("POST", "/api/v1/actuals/ingest", ingestBody(0, amount)) != 201) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  cpuMs += srv.cpuMs() - cpu0;
  if (failures) std::printf("throughput: %d ingests failed\n", failures.load());
  return ingests / s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = VANTREL_BINARY;
  int rounds = 200, ingests = 4000, runs = 3, readers = 4;
  std::string only;  // "latency" or "throughput": that part alone
  bool pin = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--ingests") ingests = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--only") only = argv[i + 1];
    if (a == "--readers") readers = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--pin") pin = std::string(argv[i + 1]) != "off";
  }
  std::printf("cpus: %s\n", pin ? pinCpus().c_str() : "not pinned (--pin off)");
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::signal(SIGPIPE, SIG_IGN);

  if (only != "throughput") {
    latency(binary, 1000, 1, rounds, readers);
    latency(binary, 10000, 100, rounds, readers);
  }
  if (only == "latency") return 0;

  Server plain, watched;
  if (!plain.start(binary) || !watched.start(binary) || !seed(plain.port, 1) ||
      !seed(watched.port, 1)) {
    std::printf("throughput: servers did not start\n");
    return 1;
  }
  Subscribers subs(watched.port, 1000, 1, readers);
  std::this_thread::sleep_for(2s);
  std::vector<double> without, with, ratios;
  double cpuWithout = 0, cpuWith = 0;
  long reads = 0;
  for (int run = 0; run < runs; ++run) {  // alternated: the machine's load hits both alike
    without.push_back(throughput(plain, ingests, 100000L * (run + 1), cpuWithout));
    const long reads0 = subs.reads();
    with.push_back(throughput(watched, ingests, 100000L * (run + 1), cpuWith));
    reads += subs.reads() - reads0;
    ratios.push_back(with.back() / without.back());
  }
  const double w0 = percentile(without, 0.5), w1 = percentile(with, 0.5);
  std::printf(
      "throughput ingests/s, median of %d: %.0f without subscribers, %.0f with 1,000 (%.0f%%; "
      "per run pair %.0f%% to %.0f%%); server CPU %.0f us per ingest without, %.0f us with; "
      "%.2f stream reads per ingest\n",
      runs, w0, w1, 100 * w1 / w0, 100 * percentile(ratios, 0), 100 * percentile(ratios, 1.0),
      1000 * cpuWithout / (runs * ingests), 1000 * cpuWith / (runs * ingests),
      static_cast<double>(reads) / (runs * ingests));
  return 0;
}
