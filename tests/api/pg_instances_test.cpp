// Several instances of the service on one PostgreSQL database, and the database going away
// under a running instance. Skipped unless the tests run on PostgreSQL: the first needs
// VANTREL_TEST_DATABASE_URL, the second VANTREL_TEST_PG_SCRIPT (scripts/pg_cluster.sh), with
// which it starts and stops a cluster of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_database.hpp"
#include "support/server_process.hpp"

namespace vantrel {
namespace {

using support::ServerProcess;
using namespace std::chrono_literals;

std::string ingestBody(int amount) {
  return R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"4000",)"
         R"("amount":)" +
         std::to_string(amount) + R"(,"currency":"DKK","source":"test"})";
}

constexpr const char* kBudget =
    R"({"fiscal_year":2026,"fiscal_period":4,"version":"original","department_id":1,)"
    R"("gl_account_id":1,"amount":100,"currency":"DKK","created_by":"test"})";
constexpr const char* kVariance = "/api/v1/variance?year=2026&period=4&dept=ENG";
constexpr const char* kReport = "/api/v1/reports/variance?year=2026&from=4&to=4&dept=ENG";

std::unique_ptr<ServerProcess> startOn(const std::string& url) {
  ServerProcess::Options options;
  options.databaseUrl = url;
  auto server = std::make_unique<ServerProcess>(options);
  EXPECT_TRUE(server->waitReady()) << server->stderrText();
  return server;
}

TEST(PgInstancesTest, AWriteThroughOneInstanceIsSeenByTheNextReadOnEveryOther) {
  if (support::pgClusterUrl().empty()) GTEST_SKIP() << "VANTREL_TEST_DATABASE_URL is not set";
  support::PgDatabase database;
  ASSERT_FALSE(database.url().empty()) << database.error();
  auto a = startOn(database.url());
  auto b = startOn(database.url());
  ASSERT_EQ(support::request(a->port(), "POST", "/api/v1/budgets", kBudget).status, 201);
  ServerProcess* servers[] = {a.get(), b.get()};
  for (int amount = 101; amount <= 120; ++amount) {
    SCOPED_TRACE(amount);
    // Each instance writes in turn; both answer every read from then on with the new amount,
    // cached or not (each read is made twice).
    const auto ingested = support::request(servers[amount % 2]->port(), "POST",
                                           "/api/v1/actuals/ingest", ingestBody(amount));
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    const std::string actual = "\"total_actual\":" + std::to_string(amount) + ",";
    for (ServerProcess* server : servers) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        const auto res = support::request(server->port(), "GET", kVariance);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find(actual), std::string::npos) << res.body;
      }
    }
  }
  const auto one = support::request(a->port(), "GET", kReport);
  const auto other = support::request(b->port(), "GET", kReport);
  EXPECT_EQ(one.status, other.status);
  EXPECT_EQ(one.body, other.body);
}

TEST(PgInstancesTest, AReadAfterAWriteElsewhereSeesItWhileOtherReadsAreInFlight) {
  if (support::pgClusterUrl().empty()) GTEST_SKIP() << "VANTREL_TEST_DATABASE_URL is not set";
  support::PgDatabase database;
  ASSERT_FALSE(database.url().empty()) << database.error();
  auto a = startOn(database.url());
  auto b = startOn(database.url());
  ASSERT_EQ(support::request(a->port(), "POST", "/api/v1/budgets", kBudget).status, 201);
  // Readers keep b reading the data version all the time, so the read after each write meets
  // readings that began before the write committed; it must not be answered by one of them.
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  struct Join {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Join() {
      done.store(true);
      for (std::thread& t : threads) t.join();
    }
  } join{done, readers};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 20000 && !done.load(); ++n) {
        if (support::request(b->port(), "GET", kVariance).status != 200) failed.fetch_add(1);
      }
    });
  }
  for (int amount = 101; amount <= 160; ++amount) {
    SCOPED_TRACE(amount);
    const auto ingested =
        support::request(a->port(), "POST", "/api/v1/actuals/ingest", ingestBody(amount));
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    const auto res = support::request(b->port(), "GET", kVariance);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("\"total_actual\":" + std::to_string(amount) + ","), std::string::npos)
        << res.body;
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  readers.clear();
  EXPECT_EQ(failed.load(), 0);
}

// A cluster of the test's own, so that stopping it disturbs no other test.
class OwnCluster {
 public:
  OwnCluster() {
    const char* script = std::getenv("VANTREL_TEST_PG_SCRIPT");
    if (script == nullptr) return;
    char tmpl[] = "/tmp/vantrel-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    parent_ = tmpl;
    ::chmod(tmpl, 0755);  // the server runs as another user when the tests run as root
    command_ = std::string(script) + " ";
    dir_ = parent_ + "/cluster";
    if (run("start") != 0) return;
    std::ifstream in(dir_ + "/url");
    std::getline(in, url_);
  }
  ~OwnCluster() {
    if (!dir_.empty()) (void)run("stop");
    std::error_code ec;
    if (!parent_.empty()) std::filesystem::remove_all(parent_, ec);
  }
  int run(const std::string& verb) const {
    return std::system((command_ + verb + " " + dir_ + " >/dev/null").c_str());
  }
  const std::string& url() const { return url_; }

 private:
  std::string parent_, dir_, command_, url_;
};

TEST(PgFaultTest, TheDatabaseGoingAwayGives503And500AndTheInstanceReconnects) {
  if (std::getenv("VANTREL_TEST_PG_SCRIPT") == nullptr) {
    GTEST_SKIP() << "VANTREL_TEST_PG_SCRIPT is not set";
  }
  OwnCluster cluster;
  ASSERT_FALSE(cluster.url().empty());
  auto server = startOn(cluster.url());
  ASSERT_EQ(support::request(server->port(), "POST", "/api/v1/budgets", kBudget).status, 201);
  ASSERT_EQ(
      support::request(server->port(), "POST", "/api/v1/actuals/ingest", ingestBody(150)).status,
      201);

  ASSERT_EQ(cluster.run("stop"), 0);
  EXPECT_EQ(support::request(server->port(), "GET", "/api/v1/health").status, 503);
  // Requests fail with the error at once (the token check, which reads the store first,
  // answers 503).
  for (const char* method : {"GET", "POST"}) {
    const auto res =
        std::string(method) == "GET"
            ? support::request(server->port(), "GET", "/api/v1/departments")
            : support::request(server->port(), "POST", "/api/v1/actuals/ingest", ingestBody(160));
    EXPECT_GE(res.status, 500) << method;
    EXPECT_EQ(res.body.rfind("{\"error\":", 0), 0u) << res.body;
  }

  ASSERT_EQ(cluster.run("resume"), 0);
  int health = 0;
  for (int attempt = 0; attempt < 100 && health != 200; ++attempt) {
    health = support::request(server->port(), "GET", "/api/v1/health").status;
    if (health != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(health, 200);
  // The acknowledged write is there; the refused one is not; writes go on.
  const auto before = support::request(server->port(), "GET", kVariance);
  EXPECT_NE(before.body.find("\"total_actual\":150,"), std::string::npos) << before.body;
  ASSERT_EQ(
      support::request(server->port(), "POST", "/api/v1/actuals/ingest", ingestBody(170)).status,
      201);
  const auto after = support::request(server->port(), "GET", kVariance);
  EXPECT_NE(after.body.find("\"total_actual\":170,"), std::string::npos) << after.body;
}

// The year and amount of every stored actual, read directly.
std::map<int, int> storedActuals(const std::string& url) {
  std::map<int, int> out;
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* r = PQexec(conn, "SELECT fiscal_year, amount FROM actuals");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  for (int i = 0; i < PQntuples(r); ++i) {
    out[std::atoi(PQgetvalue(r, i, 0))] = std::atoi(PQgetvalue(r, i, 1));
  }
  PQclear(r);
  PQfinish(conn);
  return out;
}

TEST(PgFaultTest, NoAcknowledgedWriteIsLostWhenTheDatabaseCrashesUnderLoad) {
  if (std::getenv("VANTREL_TEST_PG_SCRIPT") == nullptr) {
    GTEST_SKIP() << "VANTREL_TEST_PG_SCRIPT is not set";
  }
  OwnCluster cluster;
  ASSERT_FALSE(cluster.url().empty());
  auto server = startOn(cluster.url());
  // Writers of distinct years (one record each), until each has made its share of attempts;
  // the database is crashed and started again while they write.
  constexpr int kWriters = 4, kAttempts = 150;
  std::mutex mu;
  std::map<int, int> acknowledged;  // year -> amount
  std::atomic<int> refused{0};
  std::atomic<int> made{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAttempts; ++i) {
        const int year = 3000 + w * kAttempts + i;
        const std::string body = R"({"fiscal_year":)" + std::to_string(year) +
                                 R"(,"fiscal_period":1,"dept_code":"ENG","gl_code":"4000",)"
                                 R"("amount":)" +
                                 std::to_string(i + 1) + R"(,"currency":"DKK","source":"t"})";
        const auto res = support::request(server->port(), "POST", "/api/v1/actuals/ingest", body);
        made.fetch_add(1);
        if (res.status == 201) {
          std::lock_guard lock(mu);
          acknowledged[year] = i + 1;
        } else {
          refused.fetch_add(1);
        }
      }
    });
  }
  while (made.load() < kWriters * kAttempts / 4) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cluster.run("crash"), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cluster.run("resume"), 0);
  for (auto& t : writers) t.join();

  EXPECT_GT(refused.load(), 0);  // the crash was seen
  EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(kWriters * kAttempts / 4));
  const auto stored = storedActuals(cluster.url());
  for (const auto& [year, amount] : acknowledged) {
    const auto it = stored.find(year);
    ASSERT_NE(it, stored.end()) << "acknowledged and lost: " << year;
    EXPECT_EQ(it->second, amount) << year;
  }
}

}  // namespace
}  // namespace vantrel
