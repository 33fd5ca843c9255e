// The HTTP server in process, seen from a loopback client: framing (keep-alive, pipelining,
// HEAD, HTTP/1.0, Expect, half-close), limits, time-outs, cancellation, streamed answers, slow
// readers, blocked handlers and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"
#include "support/http_client.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Client;
using support::HttpResponse;

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// `n` bytes in which every position shows, so a lost or repeated piece changes the text.
// Every prefix of a longer pattern is the shorter one, so one text made once serves all sizes
// (handlers then answer quickly even in sanitizer builds, where the making is slow).
std::string pattern(std::size_t n) {
  static const std::string whole = [] {
    std::string s(64u << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
  }();
  return whole.substr(0, n);
}

// Holds handlers until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.readTimeout = 2s;
    settings.writeTimeout = 4s;
    settings.idleTimeout = 3s;
    router.handle("GET /hello", [](Response& w, Request&) {
      w.setHeader("Content-Type", "text/plain");
      w.body = "hello world";
    });
    router.handle("POST /echo", [](Response& w, Request& r) {
      w.status = 201;
      w.body = r.body;
    });
    router.handle("GET /seq/{n}", [](Response& w, Request& r) {
      if (r.pathValue("n") == "1") std::this_thread::sleep_for(100ms);
      w.body = std::string(r.pathValue("n"));
    });
    // {n} bytes of pattern() made in 64 KiB pieces and flushed as they grow; {how} "abandon"
    // gives up after the first megabyte has gone out.
    router.handle("GET /stream/{n}/{how}", [this](Response& w, Request& r) {
      const std::string all =
          pattern(static_cast<std::size_t>(std::stoul(std::string(r.pathValue("n")))));
      w.setHeader("Content-Type", "text/plain");
      bool stopped = false;
      for (std::size_t at = 0; at < all.size() && !stopped; at += 65536) {
        w.body.append(all, at, 65536);
        stopped = !w.flush();
        if (r.pathValue("how") == "abandon" && w.streaming()) {
          w.abandon();
          return;
        }
      }
      std::lock_guard lock(mu);
      streamStopped.push_back(stopped);
      watchedChanged.notify_all();
    });
    // Waits {ms} in a marked wait: its loop gets an extra thread meanwhile.
    router.handle("GET /blocked/{ms}", [](Response& w, Request& r) {
      const BlockingRegion waiting;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(std::string(r.pathValue("ms")))));
      w.body = "done";
    });
    // A marked wait first, as the store's queries are: the loop gets an extra thread.
    router.handle("GET /waited-big/{n}", [](Response& w, Request& r) {
      {
        const BlockingRegion waiting;
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(60ms);  // then computes the answer for a while
      w.body = pattern(static_cast<std::size_t>(std::stoul(std::string(r.pathValue("n")))));
    });
    router.handle("GET /big/{n}", [](Response& w, Request& r) {
      w.body = pattern(static_cast<std::size_t>(std::stoul(std::string(r.pathValue("n")))));
    });
    router.handle("GET /gate", [this](Response& w, Request&) {
      gate.pass();
      w.body = "passed";
    });
    // The same wait, marked as one, as the store marks its waits.
    router.handle("GET /marked-gate", [this](Response& w, Request&) {
      const BlockingRegion waiting;
      gate.pass();
      w.body = "passed";
    });
    router.handle("GET /sleep/{ms}", [](Response& w, Request& r) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(std::string(r.pathValue("ms")))));
      w.body = "slept";
    });
    // Waits up to {ms} for the request's context to end and reports whether it did.
    router.handle("GET /watch/{ms}", [this](Response& w, Request& r) {
      const auto until =
          Clock::now() + std::chrono::milliseconds(std::stoi(std::string(r.pathValue("ms"))));
      while (!r.ctx.stopRequested() && Clock::now() < until) std::this_thread::sleep_for(2ms);
      const bool stopped = r.ctx.stopRequested();
      {
        std::lock_guard lock(mu);
        watched.push_back(stopped);
        lastContext = r.ctx;
      }
      watchedChanged.notify_all();
      w.body = stopped ? "stopped" : "running";
    });
  }

  void TearDown() override {
    gate.open();
    stopServer();
  }

  void startServer() {
    server = std::make_unique<Server>(settings, router);
    serving = std::thread([this] { result = server->listenAndServe("0"); });
    const auto deadline = Clock::now() + 5s;
    while (server->localPort() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port = server->localPort();
    ASSERT_NE(port, 0) << "server did not start listening";
  }

  void stopServer() {
    if (!server) return;
    if (serving.joinable()) {
      server->shutdown(2s);
      serving.join();
    }
    server.reset();
  }

  std::optional<bool> waitWatched(std::size_t index) {
    std::unique_lock lock(mu);
    if (!watchedChanged.wait_for(lock, 5s, [&] { return watched.size() > index; })) return {};
    return watched[index];
  }

  ServerSettings settings;
  Router router;
  Gate gate;
  std::mutex mu;
  std::condition_variable watchedChanged;
  std::vector<bool> watched;
  std::vector<bool>
      streamStopped;  // per finished /stream handler: flush() reported the client gone
  Context lastContext;

  std::unique_ptr<Server> server;
  std::thread serving;
  Result<void> result;
  int port = 0;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  startServer();
  Client c(port, 5s);
  ASSERT_TRUE(c.connected());
  HttpResponse a = c.roundTrip(get("/hello"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_EQ(a.header("Content-Length"), "11");
  EXPECT_FALSE(a.hasHeader("Connection"));
  EXPECT_EQ(a.body, "hello world");

  const std::string body(100'000, 'x');
  HttpResponse b =
      c.roundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(b.body, body);

  HttpResponse chunked = c.roundTrip(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked.body, "hello world");

  // Each next request goes out as soon as the previous answer is in, often before the server
  // has finished with that answer's write; every answer must still belong to its request.
  for (int i = 2; i < 400; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    HttpResponse r = i % 3 == 0 ? c.roundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                              std::to_string(n.size()) + "\r\n\r\n" + n)
                                : c.roundTrip(get("/seq/" + n));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.body, n);
  }
}

TEST_F(ServerTest, HeadGetsGetHeadersWithoutBody) {
  startServer();
  Client c(port, 5s);
  HttpResponse head = c.roundTrip("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(head.header("Content-Type"), "text/plain");
  // Had the body been sent, it would be read here as the start of the next answer.
  HttpResponse next = c.roundTrip(get("/hello"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.body, "hello world");
}

TEST_F(ServerTest, RouterAnswersGoOutOverTheWire) {
  startServer();
  struct Case {
    std::string request;
    int status;
    std::string header, value, body;
  };
  const Case cases[] = {
      {get("/nope"), 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Allow", "GET, HEAD",
       "Method Not Allowed\n"},
      {get("/a//hello?x=1"), 301, "Location", "/a/hello?x=1",
       "<a href=\"/a/hello?x=1\">Moved Permanently</a>.\n\n"},
      {"GET http://example.com/hello HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "Content-Type",
       "text/plain", "hello world"},
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 200, "Content-Length", "0", ""},
  };
  Client c(port, 5s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    HttpResponse r = c.roundTrip(tc.request);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header(tc.header), tc.value);
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_F(ServerTest, UnreadableRequestsGetTheServersOwnAnswerAndClose) {
  startServer();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request"},
      {"GET /hello HTTP/3.0\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "abc",
       400, "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Unsupported transfer encoding"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(port, 5s);
    HttpResponse r = c.roundTrip(tc.request);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(3s));
  }
}

TEST_F(ServerTest, HeadLongerThanTheLimitIs431) {
  startServer();  // the default limit: 1 MiB plus 4096 bytes, request line to the empty line
  const std::size_t limit = 1'048'576 + 4096;
  auto requestWithHead = [](std::size_t headSize, std::string_view body = "") {
    std::string start =
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nX-Big: ";
    std::string filler(headSize - start.size() - 4, 'a');
    return start + filler + "\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::size_t head;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {limit, "", 201},
      {limit, std::string(70'000, 'b'), 201},  // the body does not count
      {limit + 1, "", 431},
      {limit + 1, "b", 431},
      {limit + 100'000, "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " + " + std::to_string(c.body.size()));
    Client conn(port, 5s);
    HttpResponse r = conn.roundTrip(requestWithHead(c.head, c.body));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(conn.closedWithin(3s));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startServer();
  Client c(port, 5s);
  // The first handler is the slowest; the answers must still come in request order.
  ASSERT_TRUE(c.sendRaw(get("/seq/1") + get("/seq/2") + "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" +
                        get("/seq/4")));
  EXPECT_EQ(c.readResponse().body, "1");
  EXPECT_EQ(c.readResponse().body, "2");
  HttpResponse head = c.readResponse(true);
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(c.readResponse().body, "4");
}

TEST_F(ServerTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  startServer();
  Client c(port, 5s);
  // The client reads nothing at first, so the answer cannot go out in one write; the pipelined
  // requests behind it must wait for its rest.
  const std::size_t sizes[] = {8u << 20, 3u << 20};
  ASSERT_TRUE(c.sendRaw(get("/big/" + std::to_string(sizes[0])) +
                        get("/big/" + std::to_string(sizes[1])) + get("/hello")));
  std::this_thread::sleep_for(200ms);
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    HttpResponse r = c.readResponse();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.header("Content-Length"), std::to_string(n));
    EXPECT_TRUE(r.body == pattern(n));
  }
  EXPECT_EQ(c.readResponse().body, "hello world");
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  startServer();
  {
    Client c(port, 5s);
    ASSERT_TRUE(c.sendRaw(get("/watch/5000")));
  }  // closed while the handler waits
  EXPECT_EQ(waitWatched(0), std::optional<bool>(true));

  // Bytes of a pipelined request are not a reason to cancel.
  Client c(port, 5s);
  ASSERT_TRUE(c.sendRaw(get("/watch/300") + get("/hello")));
  HttpResponse r = c.readResponse();
  EXPECT_EQ(r.body, "running");
  EXPECT_EQ(c.readResponse().body, "hello world");
  EXPECT_EQ(waitWatched(1), std::optional<bool>(false));

  // The context ends when the handler has returned.
  std::lock_guard lock(mu);
  EXPECT_TRUE(lastContext.stopRequested());
}

TEST_F(ServerTest, ReadTimeOutCoversTheWholeHead) {
  settings.readTimeout = 300ms;
  startServer();
  Client c(port, 5s);
  ASSERT_TRUE(c.sendRaw("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  // Keep sending header lines: activity does not extend the time-out.
  const auto deadline = Clock::now() + 3s;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    if (!c.sendRaw("X-Drip: 1\r\n")) break;
    closed = c.closedWithin(50ms);
  }
  std::string received;
  EXPECT_TRUE(closed || c.closedWithin(1s, &received));
  EXPECT_EQ(received, "");  // dropped without an answer
}

TEST_F(ServerTest, IdleAndSilentConnectionsAreClosed) {
  settings.readTimeout = 200ms;
  settings.idleTimeout = 1500ms;
  startServer();
  Client silent(port, 5s);  // never sends a byte: the read time-out applies from the start
  Client kept(port, 5s);
  ASSERT_TRUE(kept.roundTrip(get("/hello")).ok());
  std::string received;
  EXPECT_TRUE(silent.closedWithin(3s, &received));
  EXPECT_EQ(received, "");

  // Between requests the idle time-out applies, not the read time-out.
  EXPECT_FALSE(kept.closedWithin(600ms));
  ASSERT_TRUE(kept.roundTrip(get("/hello")).ok());
  // Once a byte of the next request has come, the read time-out applies again.
  ASSERT_TRUE(kept.sendRaw("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(kept.closedWithin(1s, &received));
  EXPECT_EQ(received, "");

  Client idle(port, 5s);
  ASSERT_TRUE(idle.roundTrip(get("/hello")).ok());
  EXPECT_TRUE(idle.closedWithin(5s, &received));
  EXPECT_EQ(received, "");
}

TEST_F(ServerTest, AnswerAfterTheWriteDeadlineIsDropped) {
  settings.writeTimeout = 200ms;
  startServer();
  Client c(port, 5s);
  ASSERT_TRUE(c.sendRaw(get("/sleep/500")));
  std::string received;
  EXPECT_TRUE(c.closedWithin(3s, &received));
  EXPECT_EQ(received, "");
}

TEST_F(ServerTest, ConnectionHeaderAndHttp10DecideKeepAlive) {
  startServer();
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip(get("/hello", "Connection: close\r\n"));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(3s));
  }
  {
    Client c(port, 5s);  // an HTTP/1.0 request needs no Host
    HttpResponse r = c.roundTrip("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(c.closedWithin(3s));
  }
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip("POST /echo HTTP/1.0\r\nContent-Length: 4\r\n\r\nping");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 201 Created");
    EXPECT_EQ(r.body, "ping");
    EXPECT_TRUE(c.closedWithin(3s));
  }
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    HttpResponse again = c.roundTrip("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(again.body, "hello world");
  }
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  startServer();
  Client c(port, 5s);
  ASSERT_TRUE(c.sendRaw(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  const auto deadline = Clock::now() + 3s;
  while (interim.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    interim = c.pending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.sendRaw("ping"));
  HttpResponse r = c.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "ping");
}

// Waits marked as such hand the loop to another thread at once; unmarked ones are found by the
// server's watch. Either way every handler gets to wait and other requests are served.
class BlockedHandlerTest : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BlockedHandlerTest, BlockedHandlersDoNotStallOtherRequests) {
  startServer();
  // More blocked handlers than any fixed pool of "a few per core" would hold: several on the
  // connections of each loop.
  const int blocked = static_cast<int>(2 * std::max(2u, std::thread::hardware_concurrency()) + 2);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < blocked; ++i) {
    waiting.push_back(std::make_unique<Client>(port, 5s));
    ASSERT_TRUE(waiting.back()->sendRaw(get(GetParam())));
  }
  ASSERT_TRUE(gate.waitForWaiting(blocked));
  for (int i = 0; i < 4; ++i) {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip(get("/hello"));
    EXPECT_EQ(r.body, "hello world");
  }
  gate.open();
  for (auto& w : waiting) EXPECT_EQ(w->readResponse().body, "passed");
}

INSTANTIATE_TEST_SUITE_P(Waits, BlockedHandlerTest, ::testing::Values("/gate", "/marked-gate"),
                         [](const auto& info) { return info.index == 0 ? "Unmarked" : "Marked"; });

TEST_F(ServerTest, ShutdownFinishesBusyConnectionsAndRefusesNewOnes) {
  startServer();
  Client idle(port, 5s);
  Client kept(port, 5s);
  ASSERT_TRUE(kept.roundTrip(get("/hello")).ok());
  Client busy(port, 5s);
  ASSERT_TRUE(busy.sendRaw(get("/gate")));
  ASSERT_TRUE(gate.waitForWaiting(1));

  std::atomic<bool> drained{false};
  std::thread stopper([&] { drained = server->shutdown(5s); });

  EXPECT_TRUE(idle.closedWithin(3s));
  EXPECT_TRUE(kept.closedWithin(3s));
  bool refused = false;
  for (auto deadline = Clock::now() + 3s; !refused && Clock::now() < deadline;) {
    Client probe(port, 5s);
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);

  gate.open();
  HttpResponse r = busy.readResponse();
  EXPECT_EQ(r.body, "passed");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.closedWithin(3s));
  stopper.join();
  EXPECT_TRUE(drained);
  serving.join();
  EXPECT_TRUE(result.has_value());
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  startServer();
  Client busy(port, 5s);
  ASSERT_TRUE(busy.sendRaw(get("/gate")));
  ASSERT_TRUE(gate.waitForWaiting(1));
  EXPECT_FALSE(server->shutdown(200ms));
  serving.join();
  EXPECT_TRUE(result.has_value());
  gate.open();
}

TEST_F(ServerTest, ListenFailuresNameTheAddress) {
  startServer();
  const std::string inUse = std::to_string(port);
  const std::pair<std::string, std::string> cases[] = {
      {inUse, "listen tcp :" + inUse + ": bind: address already in use"},
      {"99999", "listen tcp: address 99999: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"80:80", "listen tcp: address :80:80: too many colons in address"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Server other(settings, router);
    auto got = other.listenAndServe(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, want);
  }
}

TEST_F(ServerTest, ShutdownBeforeListeningMakesListenReturnAtOnce) {
  Server s(settings, router);
  EXPECT_TRUE(s.shutdown(100ms));
  EXPECT_TRUE(s.listenAndServe("0").has_value());
}

// Handlers that sit long in their handler or wait make their loop add extra threads, which
// then serve the writable events of connections and retire. An answer must keep flowing to its
// reader all the while: a continuation left behind by a retiring thread, with the base thread
// asleep in the kernel, held answers for as long as the next timer took.
TEST_F(ServerTest, AnswersKeepFlowingWhileExtraThreadsComeAndGo) {
  settings.loops = 1;
  settings.readTimeout = 60s;
  settings.writeTimeout = 60s;
  settings.idleTimeout = 60s;
  startServer();
  constexpr std::size_t kSize = 8u << 20;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Client c(port, 5s);
    c.setReadTimeout(15s);  // a stall (until the 60 s time-outs) shows as a read that gets nothing
    c.readSlowly(64 * 1024, 3ms);  // about 20 MB/s
    HttpResponse r = c.roundTrip(get("/waited-big/" + std::to_string(kSize)));
    ASSERT_TRUE(r.ok()) << "the answer stalled";
    EXPECT_TRUE(r.body == pattern(kSize));
  }
}

// The write time-out drops a client that stops reading, never one that keeps reading: here the
// answer takes several write time-outs to read, and its request came on a kept-alive connection
// just before the previous request's read time-out would have fired.
TEST_F(ServerTest, SlowReaderGetsTheWholeAnswerPastTheWriteTimeout) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The case is one of timing (a reader paced against short write time-outs), which the
  // sanitizers' slowdown distorts; the plain build runs it.
  GTEST_SKIP() << "timing case, plain build only";
#endif
  settings.readTimeout = 600ms;
  settings.writeTimeout = 1s;
  startServer();
  Client c(port, {.timeout = 5s, .receiveBuffer = 16 * 1024});
  ASSERT_EQ(c.roundTrip(get("/hello")).body, "hello world");
  std::this_thread::sleep_for(550ms);
  c.readSlowly(64 * 1024, 10ms);           // some 3 MB/s: 8 MiB take well over the write time-out
  constexpr std::size_t kSize = 8u << 20;  // more than the kernel's buffers hold
  const auto start = Clock::now();
  HttpResponse r = c.roundTrip(get("/big/" + std::to_string(kSize)));
  ASSERT_TRUE(r.ok());
  EXPECT_GT(Clock::now() - start, settings.writeTimeout);  // the case this test is about
  EXPECT_TRUE(r.body == pattern(kSize));
  c.readSlowly(65536, 0ms);
  EXPECT_EQ(c.roundTrip(get("/hello")).body, "hello world");

  // A client that stops reading is still dropped.
  Client stuck(port, {.timeout = 5s, .receiveBuffer = 16 * 1024});
  constexpr std::size_t kMore = 32u << 20;  // more than the kernel's buffers hold
  ASSERT_TRUE(stuck.sendRaw(get("/big/" + std::to_string(kMore))));
  // Long enough for the server to give up first: closedWithin reads what is left.
  std::this_thread::sleep_for(4 * settings.writeTimeout);
  std::string received;
  EXPECT_TRUE(stuck.closedWithin(3s, &received));
  EXPECT_LT(received.size(), kMore);
}

// An HTTP/1.0 request framed by Transfer-Encoding is answered, then the connection closes: the
// bytes after its last chunk are never served as a request of their own.
TEST_F(ServerTest, Http10ChunkedRequestClosesTheConnection) {
  startServer();
  for (const char* connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    Client c(port, 5s);
    ASSERT_TRUE(c.sendRaw(std::string("POST /echo HTTP/1.0\r\n") + connection +
                          "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
                          get("/hello")));
    HttpResponse r = c.readResponse();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "hello");
    EXPECT_NE(r.header("Connection"), "keep-alive");
    std::string received;
    EXPECT_TRUE(c.closedWithin(3s, &received));
    EXPECT_EQ(received, "");
  }
}

// A client sends a request and the start of another, then ends its stream. The second request
// can never complete, so the connection closes after the first answer, not at a time-out: once
// the end of stream had been read while a handler ran, the next read waited for input that
// could not come.
TEST_F(ServerTest, IncompleteRequestAfterEndOfStreamClosesAtOnce) {
  settings.readTimeout = 60s;
  settings.writeTimeout = 60s;
  settings.idleTimeout = 60s;
  startServer();
  const std::string first = get("/sleep/200");  // the end of stream comes while it runs
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"head cut short", "GET /sleep/200 HTTP/1.1\r\nHo"},
      {"body cut short", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":"},
      {"chunks cut short",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port, 15s);
    ASSERT_TRUE(c.sendRaw(first + tc.rest));
    c.shutdownWrite();
    std::string received;
    EXPECT_TRUE(c.closedWithin(10s, &received))
        << "the connection stayed open after the end of stream";
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  }
}

// Only a body's first JSON value is read: past the limit, a request whose first value fits is
// served from the bytes up to the limit and the connection closes; one whose first value does
// not fit is refused. A body of exactly the limit is read whole.
TEST_F(ServerTest, BodyPastTheLimitIsServedFromItsFirstValueOrRefused) {
  settings.bodyLimit = 1000;
  startServer();
  const std::string value = R"({"code":"X"})";
  const std::string blanks(1500, ' ');
  const std::string served = (value + blanks).substr(0, settings.bodyLimit);
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data) {
    char size[20];
    auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
    return std::string(size, end) + "\r\n" + data + "\r\n";
  };
  auto withLength = [&](std::size_t length, const std::string& body) {
    return post + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    int status;
    std::string body;  // the echoed body of a 201
    bool closes;
  };
  const Case cases[] = {
      {withLength(value.size() + blanks.size(), value + blanks), 201, served, true},
      {chunked + chunk(value) + chunk(blanks) + "0\r\n\r\n", 201, served, true},
      // announced far past the limit, and never sent whole
      {withLength(100'000'000, value + blanks), 201, served, true},
      {withLength(1500, blanks), 413, "", true},
      {withLength(1500, "{\"code\":\"" + std::string(1491, 'a')), 413, "", true},
      {withLength(1001, std::string(1001, 'x')), 413, "", true},
      {chunked + chunk(std::string(1001, 'x')) + "0\r\n\r\n", 413, "", true},
      {withLength(1000, std::string(1000, 'y')), 201, std::string(1000, 'y'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 80));
    Client c(port, 5s);
    HttpResponse r = c.roundTrip(tc.request);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 201) {
      EXPECT_EQ(r.body, tc.body);
    }
    if (tc.closes) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(c.closedWithin(3s));
    } else {
      EXPECT_FALSE(r.hasHeader("Connection"));
    }
  }
}

// A handler that flushes its answer as it grows: chunked for HTTP/1.1 (and the connection
// stays usable), close-delimited for HTTP/1.0, the full length for HEAD, unchanged below the
// flush size.
TEST_F(ServerTest, StreamedAnswersArriveWholeInEveryFraming) {
  startServer();
  constexpr std::size_t kBig = 5u << 20;
  const std::string big = "/stream/" + std::to_string(kBig) + "/whole";
  {
    Client c(port, 5s);
    c.readSlowly(65536, 0ms);
    HttpResponse r = c.roundTrip(get(big));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_TRUE(r.body == pattern(kBig));
    EXPECT_EQ(c.roundTrip(get("/hello")).body, "hello world");  // still framed right
  }
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip("GET " + big + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(r.body == pattern(kBig));
  }
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip("HEAD " + big + " HTTP/1.1\r\nHost: t\r\n\r\n", true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kBig));
    EXPECT_EQ(c.roundTrip(get("/hello")).body, "hello world");  // no body was sent
  }
  {
    Client c(port, 5s);
    HttpResponse r = c.roundTrip(get("/stream/100000/whole"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.header("Content-Length"), "100000");
    EXPECT_TRUE(r.body == pattern(100000));
  }
}

TEST_F(ServerTest, StreamedAnswerStopsWhenTheClientGoesOrTheHandlerGivesUp) {
  startServer();
  {
    Client c(port, {.timeout = 5s, .receiveBuffer = 16 * 1024});
    ASSERT_TRUE(c.sendRaw(get("/stream/" + std::to_string(64u << 20) + "/whole")));
    std::this_thread::sleep_for(200ms);
  }  // gone after reading nothing
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(watchedChanged.wait_for(lock, 5s, [&] { return !streamStopped.empty(); }));
    EXPECT_TRUE(streamStopped[0]);
  }
  Client c(port, 5s);
  ASSERT_TRUE(c.sendRaw(get("/stream/" + std::to_string(4u << 20) + "/abandon")));
  std::string received;
  EXPECT_TRUE(c.closedWithin(3s, &received));
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(received.find("\r\n0\r\n\r\n"), std::string::npos);  // never ended
}

TEST(WorkerPool, GrowsForBlockedTasksAndShrinksToItsBase) {
  WorkerPool pool(1, 50ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitForWaiting(4));  // all four run at once
  EXPECT_EQ(pool.threadCount(), 4u);
  gate.open();
  const auto deadline = Clock::now() + 5s;
  while (pool.busyCount() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // An idle worker takes the next task; no thread is added for it.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_LE(pool.threadCount(), 4u);
  while (pool.threadCount() > 1 && Clock::now() < deadline) {
    pool.submit([] {});  // also reaps the workers that have ended
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_TRUE(pool.stop(1s));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::http
