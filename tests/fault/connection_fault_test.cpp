// Connections as a hostile or careless network makes them: very many at once, clients that send
// too slowly or never finish, and more connections than the server has descriptors for.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace vantrel::faulttest {
namespace {

using support::Client;
using support::HttpResponse;
using support::ServerProcess;

// A thousand kept-alive connections held open at once, the server holding every one of them,
// with a request in flight on each before any answer is read, then two more rounds of requests
// spread over them: every request answered 200.
TEST(ManyConnectionsTest, AThousandKeptAliveConnectionsAreAllServed) {
  constexpr int kConnections = 1000;
  // The server inherits this limit; each side needs a descriptor per connection.
  if (raiseOpenFileLimit(3 * kConnections) < 2 * kConnections + 100) {
    GTEST_SKIP() << "cannot raise the open-file limit high enough";
  }
  ServerProcess server;
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();

  std::vector<std::unique_ptr<Client>> conns;
  conns.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Client>(port, scaled(30s)));
    ASSERT_TRUE(conns.back()->connected()) << i << ": " << conns.back()->connectError();
  }
  const char* targets[] = {"/api/v1/health", "/api/v1/departments",
                           "/api/v1/variance?year=2026&period=3&dept=ENG", "/api/v1/gl-accounts"};
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(conns[static_cast<std::size_t>(i)]->sendRaw(
        support::formatRequest(port, "GET", targets[i % 4], "", {}, false)));
  }
  // The answers are read only now: every connection is open in the server at the same time.
  int serverFds = 0;
  const auto until = Clock::now() + scaled(10s);
  while ((serverFds = openFdCount(server.pid())) < kConnections && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < kConnections; ++i) {
    const HttpResponse r = conns[static_cast<std::size_t>(i)]->readResponse();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error;
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    ++answered;
  }
  EXPECT_GE(serverFds, kConnections);

  // Two more rounds from four threads, each thread owning a quarter of the connections.
  std::atomic<int> failures{0}, ok{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (int i = t; i < kConnections; i += 4) {
          const HttpResponse r =
              conns[static_cast<std::size_t>(i)]->request("GET", targets[(i + round) % 4]);
          ++(r.ok() && r.status == 200 ? ok : failures);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  answered += ok.load();
  figure("keep-alive connections held at once / requests answered 200",
         std::to_string(kConnections) + " / " + std::to_string(answered));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(support::request(port, "GET", "/api/v1/health").status, 200);
  expectNoSanitizerReport(server);
}

// Ten clients dribble their heads a byte every 200 ms, ten more send a head and part of the
// body and then nothing. The read time-out (10 s for the whole request) cuts them all off, and
// meanwhile normal requests on other connections are answered at once.
TEST(SlowClientTest, ReadTimeOutCutsOffSlowClientsWithoutDelayingOthers) {
  ServerProcess server;
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();
  constexpr int kEach = 10;

  // Long enough that a byte every 200 ms cannot finish it within the time-out.
  const std::string head = support::formatRequest(port, "GET", "/api/v1/departments", "",
                                                  {{"X-Slow", std::string(100, 's')}}, false);
  const std::string post = support::formatRequest(port, "POST", "/api/v1/actuals/ingest",
                                                  std::string(100, ' '), {}, false);
  const std::string partPost = post.substr(0, post.find("\r\n\r\n") + 4 + 10);
  // Each client's cut is measured from its own connect: the server's time-out runs from the
  // moment it accepted the connection, which is later.
  struct Slow {
    std::unique_ptr<Client> client;
    Clock::time_point opened;
    bool dribbles;
    Clock::duration cut = Clock::duration::max();
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 2 * kEach; ++i) {
    const auto opened = Clock::now();
    slow.push_back({std::make_unique<Client>(port), opened, i % 2 == 0});
    ASSERT_TRUE(slow.back().client->connected());
    if (!slow.back().dribbles) {
      ASSERT_TRUE(slow.back().client->sendRaw(partPost));
    }
  }
  Clock::duration slowestNormal{};
  int normalAnswered = 0;
  std::size_t sent = 0;
  const auto until = Clock::now() + 10s + scaled(5s);
  while (Clock::now() < until) {
    bool open = false;
    for (Slow& s : slow) {
      if (s.cut != Clock::duration::max()) continue;
      if (s.client->closedWithin(0ms) ||
          (s.dribbles && !s.client->sendRaw(head.substr(sent % head.size(), 1)))) {
        s.cut = Clock::now() - s.opened;
      } else {
        open = true;
      }
    }
    ++sent;
    if (!open) break;
    const auto asked = Clock::now();
    const HttpResponse r = support::request(port, "GET", "/api/v1/health");
    slowestNormal = std::max(slowestNormal, Clock::now() - asked);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    ++normalAnswered;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_LT(sent, head.size()) << "the dribbled head was complete before the time-out";
  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(std::string(slow[i].dribbles ? "dribbling" : "unfinished") + " client " +
                 std::to_string(i));
    EXPECT_GE(slow[i].cut, 9900ms);
    EXPECT_LT(slow[i].cut, 10s + scaled(3s));
  }
  figure("normal requests answered while slow clients were cut off (slowest, ms)",
         std::to_string(normalAnswered) + " (" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(slowestNormal).count()) +
             ")");
  EXPECT_GE(normalAnswered, 30);
  EXPECT_LT(slowestNormal, scaled(2s));
  expectNoSanitizerReport(server);
}

// Limited to the descriptors it holds when idle plus a few dozen, the server cannot accept all
// of 150 clients. It must neither crash nor spin on the failing accept, it keeps serving the
// connections it has, and it accepts again once descriptors are free. (The idle count grows with
// the machine's cores: each IO loop holds its own descriptors.)
TEST(FdExhaustionTest, ServerSurvivesRunningOutOfDescriptorsAndRecovers) {
  ServerProcess server;
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();
  ASSERT_EQ(support::request(port, "GET", "/api/v1/departments").status, 200);  // warms the pool
  std::error_code ec;
  int idle = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++idle;
  }
  ASSERT_FALSE(ec) << ec.message();
  const int limit = idle + 32;
  ASSERT_TRUE(setChildLimit(server.pid(), RLIMIT_NOFILE, limit));

  constexpr int kClients = 150;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<Client>(port, 2s));
    // The kernel completes the handshake for the backlog even when accept() fails.
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->sendRaw(
        support::formatRequest(port, "GET", "/api/v1/health", "", {}, false)));
  }
  std::this_thread::sleep_for(scaled(500ms));
  const auto cpuBefore = cpuTime(server.pid());
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = cpuTime(server.pid()) - cpuBefore;
  const std::chrono::duration<double> wall = Clock::now() - wallBefore;
  EXPECT_TRUE(server.running());
  figure("server CPU while out of descriptors",
         std::to_string(cpu.count()) + " s in " + std::to_string(wall.count()) + " s");
  EXPECT_LT(cpu.count(), 0.25 * wall.count()) << "the server spins while out of descriptors";

  // The connections it did accept were served.
  int served = 0;
  for (auto& c : conns) {
    if (c->pending().empty()) continue;
    const HttpResponse r = c->readResponse();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    ++served;
  }
  figure("connections served while limited to " + std::to_string(limit) + " descriptors (" +
             std::to_string(idle) + " open when idle)",
         std::to_string(served) + " of " + std::to_string(kClients));
  EXPECT_GT(served, 0);
  EXPECT_LT(served, kClients);

  conns.clear();
  bool healthy = false;
  const auto until = Clock::now() + scaled(10s);
  while (!healthy && Clock::now() < until) {
    const HttpResponse r = support::request(port, "GET", "/api/v1/health");
    healthy = r.ok() && r.status == 200;
    if (!healthy) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(healthy) << "the server did not accept again after descriptors were freed";
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server);
}

}  // namespace
}  // namespace vantrel::faulttest
