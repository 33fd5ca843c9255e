// The server process ending under load: killed outright (nothing it acknowledged may be lost),
// or asked to stop with SIGTERM (what it accepted is answered, then it exits 0).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_support.hpp"

namespace vantrel::faulttest {
namespace {

using support::Client;
using support::HttpResponse;
using support::ServerProcess;

constexpr const char* kIngest = "/api/v1/actuals/ingest";

// An exchange that failed before any byte of an answer arrived: the server closed or reset
// the connection between answers, which a client may retry. A broken answer is something else.
bool endedBetweenAnswers(const HttpResponse& r) {
  return !r.ok() && r.error.find("inside") == std::string::npos &&
         r.error.find("malformed") == std::string::npos && r.error != "read time-out";
}

TEST(CrashTest, KillNineUnderIngestLoadLosesNoAcknowledgedFigure) {
  ServerProcess first;
  ASSERT_TRUE(startReady(first)) << first.stderrText();
  const int port = first.port();

  constexpr int kClients = 4;
  std::vector<std::vector<std::pair<Key, double>>> acked(kClients);
  std::atomic<int> ackedCount{0};
  std::vector<std::string> problems(kClients);  // the first wrong answer of each client
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client conn(port, scaled(10s));
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        const Key key = nthKey(10 + c, n);
        const double amount = c * 1e6 + n + 0.25;
        const HttpResponse r = conn.request("POST", kIngest, ingestBody(key, amount));
        if (!r.ok()) return;  // the server is gone
        if (r.status != 201 || amountIn(r.body) != amount) {
          auto& p = problems[static_cast<std::size_t>(c)];
          if (p.empty()) p = std::to_string(r.status) + " " + r.body;
          continue;
        }
        acked[static_cast<std::size_t>(c)].emplace_back(key, amount);
        ++ackedCount;
      }
    });
  }
  const auto until = Clock::now() + scaled(15s);
  while (ackedCount.load() < 1000 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  first.signal(SIGKILL);
  stop = true;
  for (auto& t : clients) t.join();
  const auto status = first.wait(scaled(10s));
  EXPECT_EQ(status.signal, SIGKILL);
  for (const auto& p : problems) EXPECT_EQ(p, "") << "a wrong answer under load";
  figure("ingests acknowledged before kill -9", std::to_string(ackedCount.load()));
  ASSERT_GE(ackedCount.load(), 1000);

  ServerProcess second(onFile(first.dbPath()));
  ASSERT_TRUE(startReady(second)) << second.stderrText();
  EXPECT_EQ(support::request(second.port(), "GET", "/api/v1/health").status, 200);
  StoreFile store(first.dbPath());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store.scalar("PRAGMA integrity_check"), "ok");
  expectNoSanitizerReport(first);
  expectNoSanitizerReport(second);
  int missing = 0;
  for (const auto& list : acked) {
    for (const auto& [key, amount] : list) {
      const auto stored = store.amount(key);
      if (stored != amount) {
        ++missing;
        ADD_FAILURE() << key.year << "/" << key.period << "/" << key.dept << "/" << key.gl
                      << " acknowledged with " << amount << ", stored "
                      << (stored ? std::to_string(*stored) : "nothing");
      }
      if (missing > 5) return;
    }
  }
}

// Requests surely in progress at the signal (writes held behind another process's lock, a
// request whose head is half read) are answered in full, keep-alive readers see each answer
// whole or the connection closed between answers, new connections are refused from the
// signal on, and the process exits 0 once the held requests are done.
TEST(ShutdownTest, SigtermUnderLoadAnswersWhatWasAcceptedAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();
  ASSERT_EQ(support::request(port, "POST", kIngest, ingestBody(nthKey(20, 99), 1)).status, 201);
  StoreFile store(server.dbPath());
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store.exec("BEGIN IMMEDIATE"), "");

  constexpr int kHeld = 4;
  std::vector<HttpResponse> held(kHeld);
  std::vector<std::jthread> writers;
  for (int i = 0; i < kHeld; ++i) {
    writers.emplace_back([&, i] {
      held[static_cast<std::size_t>(i)] =
          support::request(port, "POST", kIngest, ingestBody(nthKey(20, i), 500 + i));
    });
  }

  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, closedBetween{0}, broken{0}, wrongStatus{0};
  // Joined on every way out; a failed assertion ends them through the stop token.
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&](std::stop_token ended) {
      while (!stop.load() && !ended.stop_requested()) {
        Client conn(port, scaled(10s));
        if (!conn.connected()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        while (!stop.load() && !ended.stop_requested()) {
          const HttpResponse r =
              conn.request("GET", "/api/v1/variance?year=2026&period=3&dept=ENG");
          if (r.ok()) {
            ++answered;
            if (r.status != 200) ++wrongStatus;
            if (r.header("Connection") == "close") break;
            continue;
          }
          ++(endedBetweenAnswers(r) ? closedBetween : broken);
          break;
        }
      }
    });
  }

  Client partial(port);
  ASSERT_TRUE(partial.connected());
  const std::string request =
      support::formatRequest(port, "GET", "/api/v1/departments", "", {}, false);
  ASSERT_TRUE(partial.sendRaw(request.substr(0, 20)));
  std::this_thread::sleep_for(scaled(300ms));
  const int answeredBefore = answered.load();

  server.signal(SIGTERM);
  const auto signalled = Clock::now();
  bool refused = false;
  while (!refused && Clock::now() - signalled < scaled(3s)) {
    Client probe(port, 1s);
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "new connections were still accepted after SIGTERM";
  EXPECT_TRUE(server.running());

  ASSERT_TRUE(partial.sendRaw(request.substr(20)));
  const HttpResponse late = partial.readResponse();
  ASSERT_TRUE(late.ok()) << late.error;
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.header("Connection"), "close");
  EXPECT_EQ(late.body.substr(0, 2), "[{");

  ASSERT_EQ(store.exec("ROLLBACK"), "");
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  const auto status = server.wait(scaled(20s));
  EXPECT_TRUE(status.exited) << "signal " << status.signal
                             << (status.timedOut ? " (timed out)" : "");
  EXPECT_EQ(status.code, 0);
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE("held write " + std::to_string(i));
    const HttpResponse& r = held[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(amountIn(r.body), 500.0 + i);
    EXPECT_EQ(store.amount(nthKey(20, i)), 500.0 + i);
  }
  figure("reads answered before SIGTERM / in all",
         std::to_string(answeredBefore) + " / " + std::to_string(answered.load()));
  EXPECT_GT(answeredBefore, 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(wrongStatus.load(), 0);
  const auto lines = server.stdoutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"shutting down gracefully\""), std::string::npos);
  expectNoSanitizerReport(server);
}

}  // namespace
}  // namespace vantrel::faulttest
