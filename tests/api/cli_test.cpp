// The command line over the real binary: help, version, usage errors, "serve" as no command,
// and "check" on sound, damaged and missing files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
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

// Counts line ends, so text after the last newline is not counted: "a\nb" gives 1.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A failure of stat for whatever reason counts as no such file.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A directory of its own with a database the service made and stopped on.
class CliTest : public ::testing::Test {
 protected:
  // The clean stop matters: the tests open the database with other processes, and exit code 0
  // shows that the service finished its shutdown first. srv_ stays a member because the tests go
  // on using its directory and database path after the process has ended.
  void SetUp() override {
    ASSERT_TRUE(srv_.waitReady()) << srv_.stdoutText();
    srv_.signal(SIGTERM);
    ASSERT_EQ(srv_.wait().code, 0);
  }

  // An empty dbPath selects the fixture's database. DB_PATH is passed on each run because
  // runVantrel drops the inherited one.
  CommandRun run(std::vector<std::string> args, const std::string& dbPath = "") {
    CommandOptions o;
    o.args = std::move(args);
    o.dir = srv_.dir();
    o.env = {{"DB_PATH", dbPath.empty() ? srv_.dbPath() : dbPath}};
    return runVantrel(o);
  }

  ServerProcess srv_;
};

// The last two cases fix the precedence: help is printed even where the command lacks its argument
// or does not exist, and the exit code is still 0.
TEST_F(CliTest, HelpListsEveryCommandAndSettingOnStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"backup", "--help"}, {"frob", "-h"}}) {
    SCOPED_TRACE(args[0]);
    const CommandRun r = run(args);
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(r.out.starts_with("Usage: vantrel [COMMAND]\n")) << r.out;
    for (const char* word :
         {"serve", "backup DEST", "check", "--version", "DB_PATH", "PORT", "HOST"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(CliTest, VersionIsOneLineFromTheBuild) {
  const CommandRun r = run({"--version"});
  EXPECT_TRUE(r.exitedWith(0));
  // regex_match has to cover the whole output, so a second line or a suffix after the three
  // numbers fails.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(vantrel \d+\.\d+\.\d+\n)"))) << r.out;
  EXPECT_TRUE(r.err.empty());
}

TEST_F(CliTest, UsageErrorsExitTwoWithOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each reason is only the middle of the message. The first case expects the full line: vantrel:
  // unknown command "frob" (see "vantrel --help").
  const Case cases[] = {
      {{"frob"}, "unknown command \"frob\""},
      {{"--frob"}, "unknown option \"--frob\""},
      {{"--version", "x"}, "--version takes no arguments"},
      {{"serve", "now"}, "serve: unexpected argument \"now\""},
      {{"backup"}, "backup: missing DEST"},
      {{"backup", "a.db", "b.db"}, "backup: unexpected argument \"b.db\""},
      {{"check", "--quick"}, "check: unknown option \"--quick\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CommandRun r = run(c.args);
    EXPECT_TRUE(r.exitedWith(2));
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Comparing the complete text also proves that nothing else, such as a log line, went to
    // standard error.
    EXPECT_EQ(r.err, "vantrel: " + c.reason + " (see \"vantrel --help\")\n");
  }
}

TEST_F(CliTest, ServeIsWhatNoCommandDoes) {
  // The same start line and answers as the plain service (DB_PATH and PORT as always).
  const int port = freePort();
  CommandOptions o;
  o.args = {"serve"};
  o.dir = srv_.dir();
  o.env = {{"DB_PATH", srv_.dbPath()}, {"PORT", std::to_string(port)}};
  std::string health;
  // Runs on the side thread of runVantrel while the main thread collects output. It tries up to
  // 200 times with 25 ms between tries, about 5 s of pauses, and stops at the first 200 answer.
  // SIGTERM is sent even if no answer came, so a service that never gets healthy is still told to
  // stop.
  o.whileRunning = [&](pid_t pid) {
    for (int i = 0; i < 200 && health.empty(); ++i) {
      const HttpResponse res = request(port, "GET", "/api/v1/health");
      if (res.status == 200) health = res.body;
      if (health.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGTERM);
  };
  const CommandRun r = runVantrel(o);
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
  // Reading health needs no lock here, since runVantrel has joined the thread that wrote it.
  EXPECT_EQ(health, R"({"status":"ok"})");
  // The raw string runs over several source lines, and its line breaks are part of the pattern.
  // The output must therefore be exactly these two log lines in this order, each ended by a
  // newline.
  const std::regex lines(R"(\{"time":"[^"]+","level":"INFO","msg":"server starting","port":")" +
                         std::to_string(port) + R"(","db":"[^"]+"\}
\{"time":"[^"]+","level":"INFO","msg":"shutting down gracefully"\}
)");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// backup and check read the SQLite file itself (docs/deployment.md): on PostgreSQL they refuse.
constexpr const char* kSqliteOnly = "works on SQLite files only";

TEST_F(CliTest, CheckReportsIntegrityAndSchemaVersion) {
  if (onPostgres()) GTEST_SKIP() << "check " << kSqliteOnly;
  const CommandRun ok = run({"check"});
  EXPECT_TRUE(ok.exitedWith(0)) << ok.err;
  // The expected number is read from the file the service made, so a new schema version needs no
  // change here.
  const std::string version = queryValue(srv_.dbPath(), "PRAGMA user_version");
  EXPECT_EQ(ok.out, "integrity: ok\nschema version: " + version + " (current)\n");
  EXPECT_TRUE(ok.err.empty()) << ok.err;

  {
    // The inner block closes this connection before the next command opens the file.
    DatabaseFile file(srv_.dbPath());
    ASSERT_EQ(file.exec("PRAGMA user_version = 0"), "");
  }
  const CommandRun old = run({"check"});
  // An old schema is reported but is not an error, so the exit code stays 0.
  EXPECT_TRUE(old.exitedWith(0));
  EXPECT_NE(old.out.find("schema version: 0 (this release upgrades it to " + version),
            std::string::npos)
      << old.out;
}

TEST_F(CliTest, CheckFailsOnADamagedOrMissingFile) {
  if (onPostgres()) GTEST_SKIP() << "check " << kSqliteOnly;
  // A copy whose table pages are overwritten: the header stays, so SQLite opens it.
  const std::string damaged = srv_.dir() + "/damaged.db";
  {
    DatabaseFile file(srv_.dbPath());
    // The checkpoint moves the write-ahead log into the main file, and VACUUM INTO writes a
    // separate compact copy. The fixture's own database is left undamaged.
    ASSERT_EQ(file.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM INTO '" + damaged + "'"), "");
  }
  {
    // Opening for both reading and writing keeps the existing bytes; output mode alone would empty
    // the file.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Writing starts at byte 4112 and covers 12288 bytes, up to 16399. With pages of 4096 bytes
    // that is from 16 bytes into page 2 to 16 bytes into page 5, and page 1 with the file header
    // is untouched.
    f.seekp(4096 + 16);
    const std::string junk(3 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const CommandRun bad = run({"check"}, damaged);
  EXPECT_TRUE(bad.exitedWith(1)) << bad.out << bad.err;
  EXPECT_TRUE(bad.out.starts_with("integrity: damaged\n")) << bad.out;
  EXPECT_EQ(bad.err, "vantrel: check: " + damaged + " is damaged\n");

  const std::string text = srv_.dir() + "/notes.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check reads it.
  std::ofstream(text) << std::string(8192, 'x');
  const CommandRun notDb = run({"check"}, text);
  EXPECT_TRUE(notDb.exitedWith(1));
  EXPECT_EQ(notDb.out, "integrity: damaged\n  file is not a database (26)\n");

  const std::string missing = srv_.dir() + "/missing.db";
  // Opening a missing path could create an empty database, so both the error text and the absence
  // of the file afterwards are checked.
  const CommandRun none = run({"check"}, missing);
  EXPECT_TRUE(none.exitedWith(1));
  EXPECT_EQ(none.err, "vantrel: check: " + missing + ": unable to open database file (14)\n");
  EXPECT_EQ(lineCount(none.err), 1u);
  EXPECT_FALSE(fileExists(missing));  // a check never makes a database
}

// With DATABASE_URL set the store is that database, not the file at DB_PATH: the two commands
// that read a SQLite file itself refuse instead of copying or checking a file the service does
// not use. Nothing is made, nothing is connected to.
TEST_F(CliTest, BackupAndCheckRefuseWhenTheStoreIsPostgres) {
  const std::string dest = srv_.dir() + "/copy.db";
  const std::string tools = " (on PostgreSQL use its own tools: pg_dump, base backups, amcheck)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"backup", dest},
       std::string("vantrel: backup: ") + kSqliteOnly + ", and DATABASE_URL is set" + tools},
      {{"check"},
       std::string("vantrel: check: ") + kSqliteOnly + ", and DATABASE_URL is set" + tools},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CommandOptions o;
    o.args = c.args;
    o.dir = srv_.dir();
    // The URL only has to be set. The exact comparison of standard error below would fail if a
    // connection error were printed in place of the refusal.
    o.env = {{"DATABASE_URL", "postgresql://vantrel@127.0.0.1:1/none"}, {"DB_PATH", srv_.dbPath()}};
    const CommandRun r = runVantrel(o);
    EXPECT_TRUE(r.exitedWith(1)) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // A refused backup must leave neither the destination nor a file with the .partial suffix beside
  // it.
  EXPECT_FALSE(fileExists(dest));
  EXPECT_FALSE(fileExists(dest + ".partial"));
}

}  // namespace
}  // namespace vantrel::apitest
