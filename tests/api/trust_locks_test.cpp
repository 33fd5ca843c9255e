// Period locks over the real binary: a locked month refuses every change to its actuals and
// budget lines (single writes, batches, which fail whole naming the rows, and reverts) with
// 409 and stores nothing; a lock of one version closes only that version's lines; the lock
// endpoints' own answers.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "trust_support.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// Both kinds of lock answer with this same text: a lock on one version is refused with the month
// alone, and its version goes unnamed.
const std::string kMarch = errorJSON("fiscal month 2026-03 is locked");

// The amount goes in unquoted, so it must be the text of a JSON number, while the account code
// gets its quotes here. Year and department are fixed, so two calls with the same period and
// account mean the same figure.
std::string actual(int period, const std::string& gl, const std::string& amount) {
  return R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
         R"(,"dept_code":"ENG","gl_code":")" + gl + R"(","amount":)" + amount + "}";
}

// Unlike actuals, a single budget line names its department and account by id, so both ids must
// exist in the service's starting data. Only period and version tell one of these lines from
// another.
std::string budget(int period, const std::string& version) {
  return R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) + R"(,"version":")" +
         version + R"(","department_id":1,"gl_account_id":8,"amount":10,"created_by":"x"})";
}

// GoogleTest builds a new fixture for each test, and so a new ServerProcess. The tests rely on
// starting without locks, figures or lines: they address the first of each as id 1.
class LocksTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a service that never came up.
  void SetUp() override { ASSERT_TRUE(srv_.waitReady()) << srv_.stderrText(); }

  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return request(srv_.port(), method, target, body);
  }
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed lock is thus reported but does not stop the test.
  std::string lock(const std::string& body) {
    const HttpResponse res = send("POST", "/api/v1/locks", body);
    EXPECT_EQ(res.status, 201) << res.body;
    return queryValue(srv_.dbPath(), "SELECT max(id) FROM period_locks");
  }
  // What the refused changes could have touched: the lines, the figures and the trail.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    // Ordering by id makes two snapshots comparable row by row. For the trail the count is enough:
    // an entry left behind by a refused change would raise it.
    for (const char* sql : {"SELECT * FROM budgets ORDER BY id",
                            "SELECT * FROM actuals ORDER BY id", "SELECT count(*) FROM audit"}) {
      for (std::string& row : queryDatabase(srv_.dbPath(), sql)) out.push_back(std::move(row));
    }
    return out;
  }

  ServerProcess srv_;
};

TEST_F(LocksTest, ALockedMonthRefusesEverySingleChange) {
  // The figure and the line must be stored before the lock, which would refuse them. Each is the
  // first of its kind, hence the id 1 in the cases below.
  ASSERT_EQ(send("POST", "/api/v1/actuals/ingest", actual(3, "6300", "1")).status, 201);
  ASSERT_EQ(send("POST", "/api/v1/budgets", budget(3, "original")).status, 201);
  lock(R"({"fiscal_year":2026,"fiscal_period":3})");
  // Taken after the lock, so that whatever locking itself writes to the trail belongs to the
  // baseline.
  const auto before = state();
  struct Case {
    const char* name;
    std::string method, target, body;
  };
  // Account 6300 already has a March figure and 6100 has none, so the same endpoint is tried once
  // as a replacement and once as an insert.
  const Case cases[] = {
      {"a new figure", "POST", "/api/v1/actuals/ingest", actual(3, "6100", "2")},
      {"a replaced figure", "POST", "/api/v1/actuals/ingest", actual(3, "6300", "2")},
      {"a deleted figure", "DELETE", "/api/v1/actuals/1", ""},
      {"a new line", "POST", "/api/v1/budgets", budget(3, "forecast_3")},
      {"a changed line", "PUT", "/api/v1/budgets/1", R"({"amount":2,"version":"original"})"},
      {"a line moved to another version", "PUT", "/api/v1/budgets/1",
       R"({"amount":10,"version":"forecast_1"})"},
      {"a deleted line", "DELETE", "/api/v1/budgets/1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = send(c.method, c.target, c.body);
    expectJSON(res, 409, kMarch);
    EXPECT_FALSE(res.hasHeader("X-Change-Set"));
    // Compared after each case, so that a change that slips through is reported under the name of
    // the case that made it.
    EXPECT_EQ(state(), before);
  }
  // The other months are open, and the month again once its lock is gone.
  EXPECT_EQ(send("POST", "/api/v1/actuals/ingest", actual(4, "6300", "1")).status, 201);
  EXPECT_EQ(send("DELETE", "/api/v1/locks/1").status, 204);
  // The very request refused as "a new figure" above, now accepted: only the lock stood in its
  // way.
  EXPECT_EQ(send("POST", "/api/v1/actuals/ingest", actual(3, "6100", "2")).status, 201);
  EXPECT_EQ(send("DELETE", "/api/v1/budgets/1").status, 204);
}

TEST_F(LocksTest, AVersionsLockClosesOnlyThatVersionsLines) {
  lock(R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1"})");
  expectJSON(send("POST", "/api/v1/budgets", budget(3, "forecast_1")), 409, kMarch);
  const HttpResponse created = send("POST", "/api/v1/budgets", budget(3, "original"));
  ASSERT_EQ(created.status, 201) << created.body;
  // Actuals carry no version, so a lock on a single version leaves the month open to them.
  EXPECT_EQ(send("POST", "/api/v1/actuals/ingest", actual(3, "6300", "1")).status, 201);
  // Neither into the locked version nor out of it. (The refused line may have taken an id on
  // PostgreSQL: the line's own is read from its answer.)
  std::smatch id;
  // The match points into created.body, which has to outlive it. A body starting {"id":7, would
  // give "7".
  ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"(^\{"id":(\d+),)"))) << created.body;
  // The line is an original, which is open, so it is the version asked for that brings the
  // refusal.
  expectJSON(
      send("PUT", "/api/v1/budgets/" + id[1].str(), R"({"amount":10,"version":"forecast_1"})"), 409,
      kMarch);
}

TEST_F(LocksTest, ABatchWithRowsOfALockedMonthFailsWholeAndNamesThem) {
  lock(R"({"fiscal_year":2026,"fiscal_period":3})");
  const auto before = state();
  // The periods are 4, 3, 5 and 3. Rows count from 1, so the answer names rows 2 and 4, and the
  // open April and May rows are not stored either.
  const std::string rows =
      R"([{"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,"fiscal_period":4,"amount":1},)"
      R"({"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,"fiscal_period":3,"amount":1},)"
      R"({"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,"fiscal_period":5,"amount":1},)"
      R"({"dept_code":"SALES","gl_code":"6100","fiscal_year":2026,"fiscal_period":3,"amount":1}])";
  const std::string named =
      R"({"error":"fiscal month 2026-03 is locked","rows":[{"row":2,"error":"fiscal month )"
      R"(2026-03 is locked"},{"row":4,"error":"fiscal month 2026-03 is locked"}]})"
      "\n";
  HttpResponse res = send("POST", "/api/v1/actuals/batch", rows);
  expectJSON(res, 409, named);
  EXPECT_FALSE(res.hasHeader("X-Change-Set"));
  EXPECT_EQ(state(), before);
  // The second row names a version and is still refused, as a lock without a version covers every
  // version of its month.
  res = send("POST", "/api/v1/budgets/batch",
             R"([{"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,"fiscal_period":4,)"
             R"("amount":1,"created_by":"x"},{"dept_code":"ENG","gl_code":"6300",)"
             R"("fiscal_year":2026,"fiscal_period":3,"version":"forecast_2","amount":1,)"
             R"("created_by":"x"}])");
  expectJSON(res, 409,
             R"({"error":"fiscal month 2026-03 is locked","rows":[{"row":2,"error":"fiscal month )"
             R"(2026-03 is locked"}]})"
             "\n");
  EXPECT_EQ(state(), before);

  // A replacing batch that would empty part of the locked month.
  ASSERT_EQ(send("DELETE", "/api/v1/locks/1").status, 204);
  // Stored while the month is open. The replacing batch below brings only account 6100, so it
  // would remove this 6300 figure.
  ASSERT_EQ(send("POST", "/api/v1/actuals/ingest", actual(3, "6300", "1")).status, 201);
  lock(R"({"fiscal_year":2026,"fiscal_period":3})");
  // A new baseline: the figure just stored makes the earlier snapshot out of date.
  const auto locked = state();
  // Here the answer is the plain month error, without the list of rows a batch otherwise gets.
  expectJSON(send("POST", "/api/v1/actuals/batch?mode=replace",
                  R"([{"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,)"
                  R"("fiscal_period":3,"amount":1}])"),
             409, kMarch);
  EXPECT_EQ(state(), locked);
}

TEST_F(LocksTest, ARevertIntoALockedMonthIsRefused) {
  const HttpResponse made = send("POST", "/api/v1/actuals/ingest", actual(3, "6300", "1"));
  ASSERT_EQ(made.status, 201);
  // The change set's id comes from the answer's header and is kept for both attempts at the
  // revert.
  const std::string cs = made.header("X-Change-Set");
  lock(R"({"fiscal_year":2026,"fiscal_period":3})");
  const auto before = state();
  // Even force=true does not get past a lock.
  expectJSON(send("POST", "/api/v1/change-sets/" + cs + "/revert?force=true"), 409, kMarch);
  EXPECT_EQ(state(), before);
  ASSERT_EQ(send("DELETE", "/api/v1/locks/1").status, 204);
  // Undoing the change set that created the only figure leaves no actuals at all.
  EXPECT_EQ(send("POST", "/api/v1/change-sets/" + cs + "/revert").status, 200);
  EXPECT_EQ(queryValue(srv_.dbPath(), "SELECT count(*) FROM actuals"), "0");
}

TEST_F(LocksTest, TheLockEndpoints) {
  HttpResponse res = send("POST", "/api/v1/locks", R"({"fiscal_year":2026,"fiscal_period":3})");
  ASSERT_EQ(res.status, 201) << res.body;
  // The time of locking differs from run to run, so maskTimes puts "T" in its place and the rest
  // can be compared exactly. A lock on the whole month shows its version as null.
  EXPECT_EQ(maskTimes(res.body),
            R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":null,"locked_at":"T",)"
            R"("locked_by":""})"
            "\n");
  // A month's lock and a lock on one of its versions can stand side by side. Only a second lock
  // with the same month and version counts as a duplicate.
  ASSERT_EQ(send("POST", "/api/v1/locks",
                 R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1"})")
                .status,
            201);
  expectJSON(send("POST", "/api/v1/locks", R"({"fiscal_year":2026,"fiscal_period":3})"), 409,
             errorJSON("fiscal month 2026-03 is locked already"));
  expectJSON(send("POST", "/api/v1/locks",
                  R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1"})"),
             409, errorJSON("fiscal month 2026-03 of version forecast_1 is locked already"));
  res = send("GET", "/api/v1/locks");
  EXPECT_EQ(maskTimes(res.body),
            R"([{"id":1,"fiscal_year":2026,"fiscal_period":3,"version":null,"locked_at":"T",)"
            R"("locked_by":""},{"id":2,"fiscal_year":2026,"fiscal_period":3,)"
            R"("version":"forecast_1","locked_at":"T","locked_by":""}])"
            "\n");
  // Each body has a single fault, so the message expected is certain. A year left out gets the
  // same message as one out of range.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"fiscal_year":2026,"fiscal_period":13})", "fiscal_period must be 1 to 12"},
      {R"({"fiscal_period":3})", "fiscal_year must be 1 to 9999"},
      {R"({"fiscal_year":2026,"fiscal_period":3,"version":"draft"})",
       "version must be original, forecast_1, forecast_2 or forecast_3"},
  };
  for (const auto& [body, message] : bad) {
    SCOPED_TRACE(body);
    expectJSON(send("POST", "/api/v1/locks", body), 400, errorJSON(message));
  }
  EXPECT_EQ(send("POST", "/api/v1/locks", "[1]").status, 400);
  expectJSON(send("DELETE", "/api/v1/locks/9"), 404, errorJSON("lock 9 not found"));
  expectJSON(send("DELETE", "/api/v1/locks/x"), 400, errorJSON("invalid id"));
  expectDeleted(send("DELETE", "/api/v1/locks/2"));
  // Two locks were made and one deleted, so a count of 1 also shows that the duplicates and the
  // invalid bodies stored nothing.
  EXPECT_EQ(queryValue(srv_.dbPath(), "SELECT count(*) FROM period_locks"), "1");
}

}  // namespace
}  // namespace vantrel::apitest
