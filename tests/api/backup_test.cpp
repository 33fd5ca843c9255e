// "vantrel backup" over the real binary: a copy taken while the service and another process
// write is one consistent snapshot that passes the integrity check; failures leave no file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

CommandRun backup(const ServerProcess& srv, const std::string& dest) {
  CommandOptions o;
  o.args = {"backup", dest};
  o.dir = srv.dir();
  o.env = {{"DB_PATH", srv.dbPath()}};
  return runVantrel(o);
}

// backup copies a SQLite file; on PostgreSQL it refuses (CliTest.BackupAndCheckRefuse...), and
// pg_dump or base backups do its work (docs/deployment.md).
constexpr const char* kSqliteOnly = "backup works on SQLite files only";

TEST(Backup, CopyTakenDuringWritesIsOneConsistentSnapshot) {
  if (onPostgres()) GTEST_SKIP() << kSqliteOnly;
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stdoutText();
  {
    // Enough pages that the copy takes several steps while the writes go on.
    DatabaseFile file(srv.dbPath());
    ASSERT_EQ(file.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 40000) INSERT INTO budgets (fiscal_year, fiscal_period, "
                        "department_id, gl_account_id, amount, created_by, notes) SELECT 2000 + "
                        "i / 12, 1 + i % 12, 1 + i % 5, 1, i, 'load', printf('%0100d', i) "
                        "FROM n"),
              "");
  }

  std::atomic<bool> stop{false};
  std::atomic<int> pairs{0};
  std::atomic<int> ingests{0};
  // Another process's transactions: a department and an account with the same code, always
  // together, so a copy that holds one without the other is not a snapshot.
  std::thread pairWriter([&] {
    DatabaseFile file(srv.dbPath());
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      const std::string code = "X" + std::to_string(i);
      if (file.exec("BEGIN IMMEDIATE; INSERT INTO departments (code, name) VALUES ('" + code +
                    "', 'pair'); INSERT INTO gl_accounts (code, description, type) VALUES ('" +
                    code + "', 'pair', 'opex'); COMMIT") == "") {
        pairs.fetch_add(1);
      } else {
        file.exec("ROLLBACK");
      }
    }
  });
  // The service's own writes over HTTP.
  std::vector<std::thread> ingesters;
  for (int t = 0; t < 4; ++t) {
    ingesters.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 100000; ++i) {
        const std::string body = R"({"fiscal_year":2026,"fiscal_period":)" +
                                 std::to_string(1 + i % 12) + R"(,"dept_code":"ENG","gl_code":")" +
                                 (t % 2 ? "6300" : "6310") + R"(","amount":)" + std::to_string(i) +
                                 "}";
        if (request(srv.port(), "POST", "/api/v1/actuals/ingest", body).status == 201) {
          ingests.fetch_add(1);
        }
      }
    });
  }
  while (pairs.load() < 20 || ingests.load() < 20) std::this_thread::yield();

  const std::string dest = srv.dir() + "/copy.db";
  const CommandRun r = backup(srv, dest);
  const int pairsAfter = pairs.load();
  stop = true;
  pairWriter.join();
  for (auto& t : ingesters) t.join();

  ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;  // no progress line: standard error is not a terminal
  EXPECT_NE(r.out.find("integrity ok"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(dest + ".partial"));

  EXPECT_EQ(queryValue(dest, "PRAGMA integrity_check"), "ok");
  const int deps = std::stoi(queryValue(dest,
                                        "SELECT count(*) FROM departments WHERE code "
                                        "LIKE 'X%'"));
  const int accounts = std::stoi(queryValue(dest,
                                            "SELECT count(*) FROM gl_accounts WHERE code "
                                            "LIKE 'X%'"));
  EXPECT_EQ(deps, accounts);
  EXPECT_GE(deps, 20);  // what was committed before the backup began is in it
  EXPECT_LE(deps, pairsAfter);
  EXPECT_EQ(queryValue(dest, "SELECT count(*) FROM budgets"), "40000");
  EXPECT_EQ(queryValue(dest, "PRAGMA user_version"),
            queryValue(srv.dbPath(), "PRAGMA user_version"));

  // The copy is a database the service and "check" take as it is.
  CommandOptions check;
  check.args = {"check"};
  check.env = {{"DB_PATH", dest}};
  EXPECT_TRUE(runVantrel(check).exitedWith(0));
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait().code, 0);
}

TEST(Backup, FailuresExitOneWithTheReasonAndLeaveNoCopy) {
  if (onPostgres()) GTEST_SKIP() << kSqliteOnly;
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady());
  const std::string taken = srv.dir() + "/taken.db";
  { std::ofstream(taken) << "mine"; }
  struct Case {
    std::string source;
    std::string dest;
    std::string err;
  };
  const std::string missingSource = srv.dir() + "/nothing.db";
  const Case cases[] = {
      {srv.dbPath(), taken, "vantrel: backup: " + taken + " exists\n"},
      {srv.dbPath(), srv.dir() + "/no/dir/copy.db",
       "vantrel: backup: open copy: unable to open database file (14)\n"},
      {missingSource, srv.dir() + "/copy.db",
       "vantrel: backup: open source: unable to open database file (14)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    CommandOptions o;
    o.args = {"backup", c.dest};
    o.env = {{"DB_PATH", c.source}};
    const CommandRun r = runVantrel(o);
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fileExists(c.dest + ".partial"));
  }
  EXPECT_FALSE(fileExists(srv.dir() + "/copy.db"));
  EXPECT_FALSE(fileExists(missingSource));
  std::ifstream in(taken);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
}

}  // namespace
}  // namespace vantrel::apitest
