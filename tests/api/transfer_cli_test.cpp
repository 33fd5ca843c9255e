// "vantrel import" and "vantrel export" over the real binary: the same answers and the same CSV
// as the batch and list endpoints, on the database file directly, also while the service runs
// on it.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/http_client.hpp"
#include "support/pg_database.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// Matches UTC times to the whole second, such as 2026-03-01T08:00:00Z; a time with a fraction or
// an offset would not match and so would stay unmasked.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Replaces each time in an export with a fixed word. Two stores written moments apart differ in
// their stored times, so their exports can be compared only after this.
std::string masked(const std::string& s) {
  return std::regex_replace(s, kTime, "<time>");
}

// The rows cover what CSV handling can spoil: a quoted comma, a negative amount, a source
// beginning with an equals sign and an empty source. SALES 4000 appears in two periods, so the
// period filter has something to leave out.
constexpr const char* kActuals =
    "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\n"
    "ENG,6300,2026,3,9800,DKK,ledger\n"
    "ENG,6310,2026,3,150.25,EUR,\"ledger, corrected\"\n"
    "SALES,4000,2026,3,-12.5,DKK,=formula\n"
    "SALES,4000,2026,4,1,DKK,\n";

// Exercises an empty version, an empty currency, empty notes and doubled quotes inside a quoted
// field.
constexpr const char* kBudgets =
    "dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency,notes,created_by\n"
    "ENG,6300,2026,3,original,12000,DKK,seats,alice\n"
    "ENG,6300,2026,3,forecast_1,12500,,,bob\n"
    "MKTG,6400,2026,5,,800,EUR,\"a \"\"quoted\"\" note\",carol\n";

// One good row and two bad ones. The last row is wrong in both period and amount but counts once,
// which gives the "2 rows rejected" expected on stderr.
constexpr const char* kBadActuals =
    "dept_code,gl_code,fiscal_year,fiscal_period,amount\n"
    "ENG,6300,2026,3,1\n"
    "NOPE,6300,2026,3,1\n"
    "ENG,6300,2026,13,x\n";

// Two stores made the same way: one the service serves over HTTP, one the commands work on
// while no service runs on it.
class TransferTest : public ::testing::Test {
 protected:
  // The maker process must have exited with 0 before a test starts, so that no service holds the
  // second store when the commands open it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(http_.waitReady()) << http_.stdoutText();
    ServerProcess::Options o;
    o.dbPath = cliDb_;
    ServerProcess maker(o);  // makes the second file with the same schema and seeds
    ASSERT_TRUE(maker.waitReady());
    maker.signal(SIGTERM);
    ASSERT_EQ(maker.wait().code, 0);
  }

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is handed to a command. Binary mode keeps the line ends as given.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = http_.dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // An empty db selects the second store; passing http_.dbPath() instead points the command at the
  // file the running service has open.
  CommandRun cli(std::vector<std::string> args, const std::string& db = "") {
    CommandOptions o;
    o.args = std::move(args);
    o.env = {{"DB_PATH", db.empty() ? cliDb_ : db}};
    return runVantrel(o);
  }

  HttpResponse post(const std::string& target, const std::string& csv) {
    return request(http_.port(), "POST", target, csv, {{"Content-Type", "text/csv"}});
  }

  // Declaration order matters: cliDb_ is built from http_.dir() and cliStore_ from cliDb_, so each
  // must follow the member it reads.
  ServerProcess http_;
  std::string cliDb_ = http_.dir() + "/cli.db";
  // On PostgreSQL, the second store's database lives as long as the test, not only while the
  // service that made it runs.
  std::shared_ptr<PgDatabase> cliStore_ = pgDatabaseForPath(cliDb_);
};

TEST_F(TransferTest, ImportAnswersAsTheBatchEndpointAndStoresTheSameRecords) {
  struct Case {
    std::string records, csv;
    std::vector<std::string> options;
    std::string query;
    int status;
  };
  // The cases build on one another, and both stores go through them in the same order. The first
  // stores the actuals, so the dry run meets existing rows, and the replace case sends a single
  // row for a month where ENG already has 6300 and 6310. Reordering changes the expected counts,
  // though equally on both sides.
  const Case cases[] = {
      {"actuals", kActuals, {}, "", 200},
      {"actuals", kActuals, {"--dry-run"}, "?dry_run=true", 200},
      {"actuals", kBadActuals, {}, "", 422},
      {"actuals",
       "dept_code,gl_code,fiscal_year,fiscal_period,amount\nENG,6300,2026,3,5\n",
       {"--mode", "replace"},
       "?mode=replace",
       200},
      {"budgets", kBudgets, {}, "", 200},
      {"budgets", kBudgets, {"--mode=merge"}, "?mode=merge", 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records + c.query + " #" + std::to_string(n));
    const std::string csv = file("in" + std::to_string(n++) + ".csv", c.csv);
    const HttpResponse viaHttp = post("/api/v1/" + c.records + "/batch" + c.query, c.csv);
    ASSERT_EQ(viaHttp.status, c.status) << viaHttp.body;
    std::vector<std::string> args{"import", c.records, csv};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CommandRun r = cli(args);
    // Compared without masking. The answer to a batch carries its change set number, so equality
    // also needs both audit trails to have advanced by the same amount.
    EXPECT_EQ(r.out, viaHttp.body);
    EXPECT_TRUE(r.exitedWith(c.status == 200 ? 0 : 1)) << r.err;
    if (c.status == 200) {
      EXPECT_TRUE(r.err.empty()) << r.err;
    } else {
      EXPECT_EQ(r.err, "vantrel: import: 2 rows rejected\n");
    }
  }
  // Both stores now hold the same records: the export of each is the other's.
  for (const std::string records : {"actuals", "budgets"}) {
    SCOPED_TRACE(records);
    const HttpResponse listed = request(http_.port(), "GET", "/api/v1/" + records + "?format=csv");
    ASSERT_EQ(listed.status, 200);
    const CommandRun exported = cli({"export", records});
    EXPECT_TRUE(exported.exitedWith(0)) << exported.err;
    EXPECT_EQ(masked(exported.out), masked(listed.body));
    // Two empty exports would also be equal; more than one line end proves at least one record
    // below the header.
    EXPECT_GT(std::count(exported.out.begin(), exported.out.end(), '\n'), 1);
  }
}

TEST_F(TransferTest, ExportFiltersAsTheListEndpointAndReadsBackAsTheSameRecords) {
  ASSERT_EQ(post("/api/v1/actuals/batch", kActuals).status, 200);
  ASSERT_EQ(post("/api/v1/budgets/batch", kBudgets).status, 200);
  struct Case {
    std::string records;
    std::vector<std::string> options;
    std::string query;
  };
  // Each query starts with an ampersand because it is appended to "?format=csv". The options
  // appear in both spellings, "--dept ENG" and "--account=4000", and the department NONE has to
  // succeed with no records.
  const Case cases[] = {
      {"actuals", {"--dept", "ENG"}, "&dept=ENG"},
      {"actuals", {"--period", "4", "--year", "2026"}, "&period=4&year=2026"},
      {"actuals", {"--account=4000"}, "&account=4000"},
      {"budgets", {"--version", "forecast_1"}, "&version=forecast_1"},
      {"budgets", {"--dept", "NONE"}, "&dept=NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records + c.query);
    std::vector<std::string> args{"export", c.records};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // On the service's own file while it runs.
    const CommandRun r = cli(args, http_.dbPath());
    const HttpResponse listed =
        request(http_.port(), "GET", "/api/v1/" + c.records + "?format=csv" + c.query);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    // Both sides read the same database, so even the stored times must agree and nothing is
    // masked.
    EXPECT_EQ(r.out, listed.body);
  }
  // The export imports back: into the second store it gives the same records.
  const CommandRun all = cli({"export", "actuals"}, http_.dbPath());
  const std::string path = file("round.csv", all.out);
  const CommandRun imported = cli({"import", "actuals", path});
  EXPECT_TRUE(imported.exitedWith(0)) << imported.err;
  // Run without a db argument, so this exports the second store, which held no imported actuals
  // until the line above.
  EXPECT_EQ(masked(cli({"export", "actuals"}).out), masked(all.out));
}

TEST_F(TransferTest, ImportWhileTheServiceRunsIsSeenByItsNextAnswer) {
  const std::string report = "/api/v1/variance?year=2026&period=3&dept=ENG";
  ASSERT_EQ(post("/api/v1/budgets/batch", kBudgets).status, 200);
  // ENG has a budget but no actuals yet, so the report shows 12000 against 0. The 12500 of
  // forecast_1 is not part of that figure.
  const HttpResponse before = request(http_.port(), "GET", report);  // cached from here
  EXPECT_NE(before.body.find(R"("budget":12000,"actual":0,)"), std::string::npos) << before.body;
  const CommandRun r = cli({"import", "actuals", file("a.csv", kActuals)}, http_.dbPath());
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  const HttpResponse after = request(http_.port(), "GET", report);
  // The 9800 comes from the ENG 6300 row written by another process. An answer still served from
  // the cache would show 0 here.
  EXPECT_NE(after.body.find(R"("budget":12000,"actual":9800,)"), std::string::npos) << after.body;
}

TEST_F(TransferTest, RefusalsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string csv = file("a.csv", kActuals);
  // Status 2 marks a command line that is wrong in itself, status 1 a well-formed command whose
  // input cannot be read or parsed. The last case has a quoted field that is never closed.
  const Case cases[] = {
      {{"import", "actuals"}, 2, "vantrel: import: missing FILE (see \"vantrel --help\")\n"},
      {{"import", "ledger", csv},
       2,
       "vantrel: import: \"ledger\" is neither actuals nor budgets (see \"vantrel --help\")\n"},
      {{"import", "actuals", csv, "--mode"},
       2,
       "vantrel: import: --mode needs a value (see \"vantrel --help\")\n"},
      {{"import", "actuals", csv, "--mode", "all"},
       2,
       "vantrel: import: invalid --mode: must be merge or replace\n"},
      {{"export", "actuals", "--version", "original"},
       2,
       "vantrel: export: --version is for budgets only (see \"vantrel --help\")\n"},
      {{"export", "actuals", "--year", "abc"}, 2, ""},
      {{"import", "actuals", http_.dir() + "/missing.csv"}, 1, ""},
      {{"import", "actuals", file("broken.csv", "dept_code,amount\nENG,\"1\n")}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CommandRun r = cli(c.args);
    EXPECT_TRUE(r.exitedWith(c.status)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Holds for every case, including those with an empty expected text, where the wording is left
    // open but a single line is still required.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A database file that does not exist is not made.
  const CommandRun none = cli({"export", "budgets"}, http_.dir() + "/none.db");
  EXPECT_TRUE(none.exitedWith(1));
  EXPECT_EQ(none.err, "vantrel: export: database " + http_.dir() + "/none.db does not exist\n");
}

}  // namespace
}  // namespace vantrel::apitest
