// Faults that the fault tests and the fuzzers found, each pinned down where it lives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server whose read time-out is far longer than any wait below, with one slow route, so
// the end of stream reaches it while the first request is still being handled.
class HalfCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET /slow", [](Response& w, Request&) {
      std::this_thread::sleep_for(200ms);
      w.body = "done";
    });
    ServerSettings settings;
    settings.readTimeout = 60s;
    server_ = std::make_unique<Server>(settings, router_);
    thread_ = std::thread([this] { (void)server_->listenAndServe("0"); });
    const auto until = Clock::now() + 10s;
    while (server_->localPort() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_NE(server_->localPort(), 0);
  }
  void TearDown() override {
    server_->shutdown(2s);
    thread_.join();
  }

  // Sends `bytes`, closes the sending side and reads until the server closes; `took` is how
  // long that took (at most `limit`).
  std::string exchange(const std::string& bytes, Clock::duration& took,
                       std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->localPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
      ::shutdown(fd, SHUT_WR);
      const auto start = Clock::now();
      char buf[4096];
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      took = Clock::now() - start;
    }
    ::close(fd);
    return out;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A client sends a request and the start of another, then ends its stream. The second request
// can never complete, so the connection closes after the first answer, not at the read
// time-out: once the end of stream had been read while a handler ran, the next read waited
// for input that could not come.
TEST_F(HalfCloseTest, IncompleteRequestAfterEndOfStreamClosesAtOnce) {
  const std::string first = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"head cut short", "GET /slow HTTP/1.1\r\nHo"},
      {"body cut short", "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":"},
      {"chunks cut short",
       "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::duration took{};
    const std::string out = exchange(first + c.rest, took, 15s);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_LT(took, 10s) << "the connection stayed open after the end of stream";
  }
}

}  // namespace
}  // namespace vantrel::http
