// Fuzzes whole HTTP exchanges: the input is the byte stream of one client connection, sent to
// the real server (parser, router and the service's handlers over a store in a temporary
// directory) on a loopback port, then the sending side is closed and every answer read.
//
// The server's parsing is only reachable through its sockets, so one server runs for the whole
// process. A client's end of stream cancels the request it sends, which would stop every
// handler at its first store call; the routes here hand the handlers a context that never ends,
// so the handlers run to completion.
//
// Checks: the server ends the exchange within a few seconds of the end of stream; the answer
// stream is well formed (status lines, header lines, Content-Length framing) whenever no HEAD
// request could make a length stand without its body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/service_graph.hpp"
#include "core/context.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/db.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr auto kExchangeLimit = std::chrono::seconds(5);

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "request_fuzz: %s\n", what);
  std::abort();
}

// The service as the binary builds it, kept for the life of the process.
struct Service {
  std::string dir;
  std::unique_ptr<store::Db> db;
  std::unique_ptr<app::ServiceGraph> graph;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

// Every handler gets a context that never ends (see above).
http::HandlerFn withEndlessContext(http::HandlerFn fn) {
  return [fn = std::move(fn)](http::Response& w, http::Request& r) {
    r.ctx = Context{};
    fn(w, r);
  };
}

Service* start() {
  auto* s = new Service();
  // TMPDIR when set, else tmpfs where there is one: every write commits with a sync.
  const char* tmp = std::getenv("TMPDIR");
  const char* base = tmp && std::filesystem::is_directory(tmp)   ? tmp
                     : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                 : "/tmp";
  std::string tmpl = std::string(base) + "/vantrel-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) fatal("mkdtemp failed");
  s->dir = tmpl;
  static std::string dirToRemove = s->dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dirToRemove, ec);
  });

  auto db = store::Connect(Context{}, s->dir + "/fuzz.db");
  if (!db) fatal(db.error().text.c_str());
  s->db = std::move(*db);
  if (auto m = store::Migrate(*s->db); !m) fatal(m.error().text.c_str());

  s->graph = std::make_unique<app::ServiceGraph>(*s->db, withEndlessContext);

  s->server = std::make_unique<http::Server>(http::ServerSettings{}, s->graph->router());
  std::thread([s] {
    if (auto served = s->server->listenAndServe("0"); !served) fatal(served.error().text.c_str());
  }).detach();
  const auto until = Clock::now() + std::chrono::seconds(10);
  while ((s->port = s->server->localPort()) == 0) {
    if (Clock::now() > until) fatal("the server did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

// Connects to the server on one of the addresses of 127.0.0.0/8, in turn: the server closes
// first, and its TIME_WAIT entries would otherwise use up the ports to a single address within
// a minute or two of fuzzing.
int connectLoopback(int port) {
  static std::uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + next++ % 65000);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    // libFuzzer's timer signal interrupted the call; the connection completes on its own.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) fatal((std::string("connect failed: ") + std::strerror(errno)).c_str());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `input` while reading whatever comes back (the server may answer before it has read
// everything), half-closes, and reads until the server closes.
std::string exchange(int port, std::string_view input) {
  const int fd = connectLoopback(port);
  std::string out;
  bool writing = true;
  const auto until = Clock::now() + kExchangeLimit;
  char buf[65536];
  for (;;) {
    if (writing && input.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) fatal("the server did not end the exchange in time");
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed or reset
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server stopped reading; read what it answered
      }
    }
  }
  ::close(fd);
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Walks the answers in `out` and aborts on a malformed one; an answer cut short is one too.
void checkAnswers(std::string_view out) {
  while (!out.empty()) {
    const auto headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fatal("an answer without the end of its head");
    std::string_view head = out.substr(0, headEnd);
    out.remove_prefix(headEnd + 4);
    const auto lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    if (status.size() < 12 ||
        (status.substr(0, 9) != "HTTP/1.1 " && status.substr(0, 9) != "HTTP/1.0 ") ||
        !isDigit(status[9]) || !isDigit(status[10]) || !isDigit(status[11])) {
      fatal("a malformed status line");
    }
    const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    std::size_t length = 0;
    bool hasLength = false;
    std::string_view fields = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!fields.empty()) {
      const auto nl = fields.find("\r\n");
      const std::string_view line = fields.substr(0, nl);
      fields = nl == std::string_view::npos ? "" : fields.substr(nl + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) fatal("a header line without a name");
      if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
        fatal("a line break inside a header");
      }
      if (line.substr(0, colon) == "Content-Length") {
        if (hasLength) fatal("two Content-Length headers");
        hasLength = true;
        for (char c : line.substr(colon + 2)) {
          if (!isDigit(c)) fatal("a malformed Content-Length");
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
      }
    }
    if (code / 100 == 1) continue;  // interim answer, no body
    if (code == 204 || code == 304) {
      if (hasLength) fatal("a length on an answer without a body");
      continue;
    }
    if (!hasLength) fatal("an answer without Content-Length");
    if (length > out.size()) fatal("an answer shorter than its Content-Length");
    out.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = start();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = exchange(service->port, input);
  if (input.find("HEAD") == std::string_view::npos) checkAnswers(out);
  return 0;
}
