// The process as its operators see it: configuration, the log, start-up failures, the store
// file it creates, and the shutdown on a signal.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/pg_database.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

const std::regex kTime(R"j("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")j");

// The line without its "time" member, which differs at every run.
std::string withoutTime(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kTime)) << line;
  return std::regex_replace(line, kTime, "\"time\":\"T\"");
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Startup, DefaultsAndTheStartLine) {
  ServerProcess::Options opts;
  opts.unsetDbPath = true;
  opts.port = "";  // empty counts as unset: the default port
  opts.start = false;
  ServerProcess srv(opts);
  // Nothing else may hold 8080 for this test to say anything; skip rather than guess.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  const bool free8080 = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (!free8080) GTEST_SKIP() << "port 8080 is in use on this machine";

  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitForLines(1));
  EXPECT_EQ(withoutTime(srv.stdoutLines()[0]),
            R"j({"time":"T","level":"INFO","msg":"server starting","port":"8080","db":")j" +
                byEngine("vantrel.db", "postgresql") + "\"}");
  for (int i = 0; i < 100 && request(8080, "GET", "/api/v1/health").status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(request(8080, "GET", "/api/v1/health").body, R"j({"status":"ok"})j");
  // On PostgreSQL no SQLite file is made beside it.
  EXPECT_EQ(fileExists(srv.dir() + "/vantrel.db"), !onPostgres());
  srv.signal(SIGINT);
  const ExitStatus st = srv.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

TEST(Startup, DatabaseInAMissingDirectoryFails) {
  if (onPostgres()) GTEST_SKIP() << "a file of SQLite's; see DatabaseThatCannotBeReachedFails";
  ServerProcess::Options opts;
  opts.start = false;
  ServerProcess srv(opts);
  const std::string path = srv.dir() + "/missing/x.db";
  ServerProcess::Options bad;
  bad.dbPath = path;
  ServerProcess failing(bad);
  const ExitStatus st = failing.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  const auto lines = failing.stdoutLines();
  ASSERT_EQ(lines.size(), 1u) << failing.stdoutText();
  EXPECT_EQ(
      withoutTime(lines[0]),
      R"j({"time":"T","level":"ERROR","msg":"failed to open database","error":"pragma \"PRAGMA journal_mode=WAL;\": unable to open database file (14)"})j");
  EXPECT_FALSE(fileExists(srv.dir() + "/missing"));
}

// PostgreSQL's counterpart, on either engine: a DATABASE_URL that cannot be reached (nothing on
// its port, or no such database on the cluster) ends the start at once with the reason, which
// never shows the URL's password, and no SQLite file is made instead.
TEST(Startup, DatabaseThatCannotBeReachedFails) {
  const std::string closed = std::to_string(freePort());
  struct Case {
    std::string url;
    std::string error;  // the start of the logged error, as the JSON line writes it
  };
  std::vector<Case> cases = {
      {"postgresql://vantrel:secret@127.0.0.1:" + closed + "/postgres",
       R"(ping postgres: connection to server at \"127.0.0.1\", port )" + closed +
           " failed: Connection refused"},
  };
  if (onPostgres()) {
    const std::string url = pgUrlFor(pgClusterUrl(), "no_such_database");
    const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
    cases.push_back({url, R"(ping postgres: connection to server at \"127.0.0.1\", port )" + port +
                              R"( failed: FATAL:  database \"no_such_database\" does not exist)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ServerProcess::Options opts;
    opts.databaseUrl = c.url;
    ServerProcess srv(opts);
    const ExitStatus st = srv.wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    const auto lines = srv.stdoutLines();
    ASSERT_EQ(lines.size(), 1u) << srv.stdoutText();
    const std::string head =
        R"j({"time":"T","level":"ERROR","msg":"failed to open database","error":")j" + c.error;
    EXPECT_TRUE(withoutTime(lines[0]).starts_with(head)) << lines[0];
    EXPECT_EQ(srv.stdoutText().find("secret"), std::string::npos);
    EXPECT_FALSE(fileExists(srv.dbPath()));
  }
}

TEST(Startup, ListenerFailuresLogTheStartLineThenTheError) {
  // Hold a port so the service cannot bind it.
  const int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string held = std::to_string(ntohs(addr.sin6_port));

  struct Case {
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {held, "listen tcp :" + held + ": bind: address already in use"},
      {"99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ServerProcess::Options opts;
    opts.port = c.port;
    ServerProcess srv(opts);
    const ExitStatus st = srv.wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    const auto lines = srv.stdoutLines();
    ASSERT_EQ(lines.size(), 2u) << srv.stdoutText();
    EXPECT_NE(lines[0].find(R"j("msg":"server starting","port":")j" + c.port + "\""),
              std::string::npos);
    EXPECT_EQ(withoutTime(lines[1]),
              R"j({"time":"T","level":"ERROR","msg":"server error","error":")j" + c.error + "\"}");
  }
  ::close(holder);
}

TEST(Startup, HealthAndTheRoutersOwnAnswers) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady());
  const int port = srv.port();

  const HttpResponse ok = request(port, "GET", "/api/v1/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, R"j({"status":"ok"})j");

  const HttpResponse head = request(port, "HEAD", "/api/v1/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.header("Content-Length"), ok.header("Content-Length"));
  EXPECT_EQ(head.body, "");

  const HttpResponse post = request(port, "POST", "/api/v1/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(post.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.header("X-Content-Type-Options"), "nosniff");

  for (const char* path : {"/api/v1/health/", "/api/v1/Health", "/api/v2/health"}) {
    SCOPED_TRACE(path);
    const HttpResponse nf = request(port, "GET", path);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
    EXPECT_EQ(nf.header("Content-Type"), "text/plain; charset=utf-8");
  }

  const HttpResponse moved = request(port, "GET", "/api/v1//health?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/api/v1/health?x=1");

  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait().code, 0);
  const auto lines = srv.stdoutLines();
  ASSERT_EQ(lines.size(), 2u) << srv.stdoutText();
  EXPECT_EQ(withoutTime(lines[1]),
            R"j({"time":"T","level":"INFO","msg":"shutting down gracefully"})j");
}

TEST(Startup, SeedsOnFirstStartAndChangesNothingOnTheSecond) {
  ServerProcess::Options opts;
  opts.start = false;
  ServerProcess first(opts);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitReady());
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait().code, 0);

  const std::string db = first.dbPath();
  const std::vector<std::string> depts = {
      "1|ENG|Engineering|CC-100|1", "2|SALES|Sales|CC-200|1", "3|MKTG|Marketing|CC-300|1",
      "4|FINANCE|Finance & Operations|CC-400|1", "5|PRODUCT|Product|CC-500|1"};
  EXPECT_EQ(
      queryDatabase(db, "SELECT id, code, name, cost_center, active FROM departments ORDER BY id"),
      depts);
  EXPECT_EQ(queryDatabase(db, "SELECT COUNT(DISTINCT created_at) FROM departments"),
            std::vector<std::string>{"1"});
  const std::vector<std::string> accounts = {
      "1|4000|Subscription Revenue|revenue|1|1",   "2|4100|Professional Services|revenue|1|1",
      "3|5000|Cloud Infrastructure|cogs|0|1",      "4|5100|Third-party Licenses|cogs|0|1",
      "5|6100|Salaries & Wages|headcount|0|1",     "6|6110|Employer Payroll Tax|headcount|0|1",
      "7|6120|Employee Benefits|headcount|0|1",    "8|6300|Software Subscriptions|opex|0|1",
      "9|6310|Travel & Entertainment|opex|0|1",    "10|6400|Marketing & Advertising|opex|0|1",
      "11|6500|Consulting & Contractors|opex|0|1", "12|6600|Office & Facilities|opex|0|1"};
  EXPECT_EQ(
      queryDatabase(
          db,
          "SELECT id, code, description, type, favour_high, active FROM gl_accounts ORDER BY id"),
      accounts);
  const auto before = queryDatabase(db, "SELECT * FROM departments ORDER BY id");

  ServerProcess::Options again;
  again.dbPath = db;
  ServerProcess second(again);
  ASSERT_TRUE(second.waitReady());
  EXPECT_EQ(queryDatabase(db, "SELECT * FROM departments ORDER BY id"), before);
  // Every skipped seed row used up an id: after two starts the next department gets 11.
  const HttpResponse created = request(second.port(), "POST", "/api/v1/departments",
                                       R"j({"code":"OPS","name":"Operations"})j");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find("\"id\":11,"), std::string::npos) << created.body;
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait().code, 0);
}

TEST(Startup, SigtermLetsTheRequestInFlightFinish) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady());
  // Another process holds the write lock (on PostgreSQL: a lock of the table), so the ingest
  // below waits on it when the signal comes.
  DatabaseFile locker(srv.dbPath());
  ASSERT_EQ(locker.exec(byEngine("BEGIN IMMEDIATE", "BEGIN; LOCK TABLE actuals IN EXCLUSIVE MODE")),
            "");

  HttpResponse inFlight;
  std::thread client([&] {
    inFlight = request(
        srv.port(), "POST", "/api/v1/actuals/ingest",
        R"j({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"4000","amount":1})j");
  });
  std::this_thread::sleep_for(1s);
  srv.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  srv.signal(SIGINT);  // a second signal during the shutdown changes nothing
  EXPECT_FALSE(request(srv.port(), "GET", "/api/v1/health").ok()) << "new connections are refused";
  client.join();
  EXPECT_EQ(locker.exec("ROLLBACK"), "");

  EXPECT_EQ(inFlight.status, 500) << inFlight.error;
  // It waited out its lock budget and answered the store's busy text.
  EXPECT_EQ(inFlight.body,
            "{\"error\":\"upsert actual: " +
                byEngine("database is locked (5) (SQLITE_BUSY)",
                         "canceling statement due to lock timeout (SQLSTATE 55P03)") +
                "\"}\n");
  const ExitStatus st = srv.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace vantrel::apitest
