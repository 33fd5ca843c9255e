// How long a write on PostgreSQL waits for a lock that another session holds: for the audit
// trail's order (the writer before it, however long its transaction runs) as long as it takes;
// for any other lock at most the busy budget (5 s), then it fails as busy, as a write behind
// another process's lock does on SQLite. Skipped on SQLite, whose waits the fault tests cover.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;
using Clock = std::chrono::steady_clock;

constexpr const char* kIngest =
    R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"4000","amount":1})";

TEST(PgLockWaitTest, AWriteWaitsForTheWriterBeforeItButNotPastItsBudgetForAnotherLock) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL's lock waits";
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stdoutText();
  DatabaseFile other(srv.dbPath());

  {
    SCOPED_TRACE("the writer before it, for longer than the budget");
    // An audited change holds the trail's order until its commit.
    ASSERT_EQ(other.exec("BEGIN; INSERT INTO departments (code, name) VALUES ('HOLD', 'held')"),
              "");
    std::thread commit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(6500));
      other.exec("COMMIT");
    });
    const auto start = Clock::now();
    const HttpResponse res = request(srv.port(), "POST", "/api/v1/actuals/ingest", kIngest);
    const auto waited = Clock::now() - start;
    commit.join();
    EXPECT_EQ(res.status, 201) << res.body;
    EXPECT_GE(waited, std::chrono::seconds(6)) << "it did not wait for the commit";
  }
  {
    SCOPED_TRACE("another session's table lock");
    ASSERT_EQ(other.exec("BEGIN; LOCK TABLE actuals IN EXCLUSIVE MODE"), "");
    const auto start = Clock::now();
    const HttpResponse res = request(srv.port(), "POST", "/api/v1/actuals/ingest", kIngest);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(other.exec("ROLLBACK"), "");
    expectJSON(res, 500,
               errorJSON("upsert actual: canceling statement due to lock timeout (SQLSTATE "
                         "55P03)"));
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(30)) << "it waited past its budget";
  }
  // The instance goes on: the lock is gone, the same write succeeds at once.
  EXPECT_EQ(request(srv.port(), "POST", "/api/v1/actuals/ingest", kIngest).status, 201);
}

}  // namespace
}  // namespace vantrel::apitest
