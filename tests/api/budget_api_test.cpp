/*
 * Sends create, update and delete requests for budget lines to a real server process, compares the
 * answers byte for byte, and then reads the database directly to see what was stored. Every test
 * but the first puts in one line with createLine() before its cases and relies on it having id 1
 * in a new database. Expected answers are fixed member text plus the two timestamps, which
 * stampsOf() takes from the answer itself since the clock cannot be predicted. Errors from the
 * store are worded differently by SQLite and PostgreSQL, so byEngine() selects the expected text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

constexpr const char* kBudgets = "/api/v1/budgets";
constexpr const char* kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
// Has the form of kStampPattern but lies in the past, so a time set by the server during the test
// cannot equal it.
constexpr const char* kOldStamp = "2020-01-02T03:04:05Z";

// The store's own texts: PostgreSQL's on PostgreSQL.
const std::string kVersionCheck = byEngine(
    "constraint failed: CHECK constraint failed: version IN "
    "('original','forecast_1','forecast_2','forecast_3') (275)",
    R"(new row for relation \"budgets\" violates check constraint \"budgets_version_check\" )"
    "(SQLSTATE 23514)");
// In the raw strings \" stays two characters, a backslash and a quote, which is how the quoted
// names of PostgreSQL appear inside a JSON answer.
const std::string kPeriodCheck =
    byEngine("constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)",
             R"(new row for relation \"budgets\" violates check constraint )"
             R"(\"budgets_fiscal_period_check\" (SQLSTATE 23514))");
// SQLite does not say which foreign key failed, so the department and account cases share this
// text there. It must stand above the two constants that use it, because constants in one source
// file are initialized from top to bottom.
const std::string kForeignKey = "constraint failed: FOREIGN KEY constraint failed (787)";
const std::string kDepartmentKey =
    byEngine(kForeignKey, R"(insert or update on table \"budgets\" violates foreign key )"
                          R"(constraint \"budgets_department_id_fkey\" (SQLSTATE 23503))");
const std::string kAccountKey =
    byEngine(kForeignKey, R"(insert or update on table \"budgets\" violates foreign key )"
                          R"(constraint \"budgets_gl_account_id_fkey\" (SQLSTATE 23503))");
// The five columns are the key of a budget line. PostgreSQL limits names to 63 bytes, so its
// generated constraint name is cut: gl_account_id is reduced to gl_ before _key.
const std::string kUnique = byEngine(
    "constraint failed: UNIQUE constraint failed: budgets.fiscal_year, budgets.fiscal_period, "
    "budgets.version, budgets.department_id, budgets.gl_account_id (2067)",
    R"(duplicate key value violates unique constraint )"
    R"(\"budgets_fiscal_year_fiscal_period_version_department_id_gl__key\" (SQLSTATE 23505))");

// Joins the id as it is, without encoding or checks, so the tests can build odd paths: "" gives a
// path that ends in a slash, "1/" one with a slash after the id.
std::string budgetPath(std::string_view id) {
  return std::string(kBudgets) + "/" + std::string(id);
}

// The two timestamps at the end of a budget answer, checked for the stored form.
struct Stamps {
  std::string createdAt;
  std::string updatedAt;
};
Stamps stampsOf(const std::string& body) {
  // Anchored to the closing brace and newline, so the stamps must be the last two members. The
  // delimiter re is needed because the pattern itself contains a parenthesis followed by a quote.
  static const std::regex re(
      std::string(R"re("created_at":"([^"]*)","updated_at":"([^"]*)"\}\n$)re"));
  std::smatch m;
  // The failure is recorded without ending the test, since this function returns a value. The
  // empty stamps it returns then go into the expected body.
  if (!std::regex_search(body, m, re)) {
    ADD_FAILURE() << "no timestamps in " << body;
    return {};
  }
  const std::regex stamp(kStampPattern);
  // regex_match requires the whole text to fit: UTC with a Z, whole seconds, no fraction.
  EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << m[1];
  EXPECT_TRUE(std::regex_match(m[2].str(), stamp)) << m[2];
  return {m[1], m[2]};
}

// The whole answer for a budget line; `fields` are the members between "id" and the stamps.
std::string budgetJSON(std::int64_t id, std::string_view fields, const Stamps& at) {
  // `fields` has no comma at either end; both are added here. The comparison is exact, so the
  // members must be in the order the server writes them.
  return "{\"id\":" + std::to_string(id) + "," + std::string(fields) + ",\"created_at\":\"" +
         at.createdAt + "\",\"updated_at\":\"" + at.updatedAt + "\"}\n";
}

// Must agree with kLineFields member by member; that constant is the same text without the braces.
// A change of a value here also affects tests that expect the amount 1500.5 or the creator ann.
const std::string kLineBody =
    R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
    R"("gl_account_id":1,"amount":1500.5,"currency":"EUR","notes":"first","created_by":"ann"})";
const std::string kLineFields =
    R"("fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
    R"("gl_account_id":1,"amount":1500.5,"currency":"EUR","notes":"first","created_by":"ann")";

// Each test gets its own fixture and so its own server, which is what makes fixed ids such as 1
// and 2 predictable.
class BudgetApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.waitReady()) << server_.stderrText(); }

  HttpResponse post(std::string_view body) {
    return request(server_.port(), "POST", kBudgets, body);
  }
  HttpResponse put(std::string_view id, std::string_view body) {
    return request(server_.port(), "PUT", budgetPath(id), body);
  }
  HttpResponse del(std::string_view id) {
    return request(server_.port(), "DELETE", budgetPath(id));
  }

  // Creates the line of kLineBody and returns its id.
  std::int64_t createLine() {
    // Works once in a test: a second call sends the same key and is refused by the unique
    // constraint. The checks are not fatal, as the function returns a value; -1 makes the caller's
    // ASSERT_EQ against 1 stop the test.
    const auto res = post(kLineBody);
    EXPECT_EQ(res.status, 201) << res.body;
    static const std::regex re(R"(^\{"id":(\d+),)");
    std::smatch m;
    if (!std::regex_search(res.body, m, re)) return -1;
    return std::stoll(m[1]);
  }

  // Runs `sql` on the database file beside the server and returns the first column of the
  // first row as text ("" for a statement without rows).
  std::string sql(const std::string& statement) { return queryValue(server_.dbPath(), statement); }

  // The count stays text, so callers compare it with "0" or "1".
  std::string storedLines() { return sql("SELECT count(*) FROM budgets"); }

  ServerProcess server_;
};

TEST_F(BudgetApiTest, CreateAnswersTheLineAsStored) {
  struct Case {
    const char* name;
    std::string body;
    std::string fields;  // the expected members between "id" and the timestamps
  };
  // The second case uses the last seeded account, 12, and sends no notes member; the answer must
  // then lack it too, while the empty currency and created_by are written out as "".
  const Case cases[] = {
      {"notes stand between currency and created_by", kLineBody, kLineFields},
      {"empty notes are left out, empty currency stays empty",
       R"({"fiscal_year":2026,"fiscal_period":12,"version":"forecast_3","department_id":5,)"
       R"("gl_account_id":12,"amount":-0.25,"currency":"","created_by":""})",
       R"("fiscal_year":2026,"fiscal_period":12,"version":"forecast_3","department_id":5,)"
       R"("gl_account_id":12,"amount":-0.25,"currency":"","created_by":"")"},
  };
  // Ids are predicted by counting the cases, which holds as long as each case before succeeded in
  // a new database.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const auto res = post(c.body);
    const Stamps at = stampsOf(res.body);
    // A new line has one time for both stamps; later only an update moves the second.
    EXPECT_EQ(at.createdAt, at.updatedAt);
    expectJSON(res, 201, budgetJSON(id, c.fields, at));
    // The answer must show the stored time, not one taken separately while the answer was written.
    EXPECT_EQ(sql("SELECT created_at FROM budgets WHERE id = " + std::to_string(id)), at.createdAt);
  }
  // No column default stood in for an empty value (nor a null, which would make the text null).
  EXPECT_EQ(sql("SELECT '[' || currency || '][' || notes || '][' || created_by || ']' FROM "
                "budgets WHERE id = 2"),
            "[][][]");
}

TEST_F(BudgetApiTest, CreateAnswers500WithTheStoreTextAndStoresNothing) {
  // This line is what the last case collides with. It also makes the final count 1, so a row
  // stored by a failing case would show.
  ASSERT_EQ(createLine(), 1);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Each body breaks one rule. The first six use account 2, away from the key of the existing
  // line, so the unique constraint cannot be what stops them. A missing version is refused here,
  // whereas "Original" shows that the check is case sensitive.
  const Case cases[] = {
      {"no version",
       R"({"fiscal_year":2026,"fiscal_period":3,"department_id":1,"gl_account_id":2,"amount":1,"currency":"DKK","created_by":"a"})",
       "create budget: " + kVersionCheck},
      {"unknown version",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"Original","department_id":1,"gl_account_id":2,"amount":1,"created_by":"a"})",
       "create budget: " + kVersionCheck},
      {"period 0",
       R"({"fiscal_year":2026,"fiscal_period":0,"version":"original","department_id":1,"gl_account_id":2,"amount":1,"created_by":"a"})",
       "create budget: " + kPeriodCheck},
      {"period 13",
       R"({"fiscal_year":2026,"fiscal_period":13,"version":"original","department_id":1,"gl_account_id":2,"amount":1,"created_by":"a"})",
       "create budget: " + kPeriodCheck},
      {"unknown department",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":99,"gl_account_id":2,"amount":1,"created_by":"a"})",
       "create budget: " + kDepartmentKey},
      {"unknown GL account",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,"gl_account_id":99,"amount":1,"created_by":"a"})",
       "create budget: " + kAccountKey},
      {"same key again", kLineBody, "create budget: " + kUnique},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJSON(post(c.body), 500, errorJSON(c.error));
  }
  EXPECT_EQ(storedLines(), "1");
}

TEST_F(BudgetApiTest, BadIdOrBodyAnswers400AndTheIdIsReadFirst) {
  ASSERT_EQ(createLine(), 1);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string error;
  };
  const std::string invalidBody = "invalid request body";
  // PUT to "abc" with an unreadable body has two faults and must report the id. PUT to 7, a line
  // that does not exist, reports the body, so the body is read before the line is looked for.
  // 2026.0 is refused because the year must be written as an integer.
  const Case cases[] = {
      {"POST", kBudgets, "", invalidBody},
      {"POST", kBudgets, "not json", invalidBody},
      {"POST", kBudgets, R"({"fiscal_year":"2026","fiscal_period":4})", invalidBody},
      {"POST", kBudgets, R"({"fiscal_year":2026.0})", invalidBody},
      {"PUT", budgetPath("abc"), "not json", "invalid id"},
      {"PUT", budgetPath("1.5"), R"({"version":"original"})", "invalid id"},
      {"PUT", budgetPath("7"), "not json", invalidBody},
      {"PUT", budgetPath("1"), "", invalidBody},
      {"PUT", budgetPath("1"), R"({"amount":"5"})", invalidBody},
      {"DELETE", budgetPath("1.5"), "", "invalid id"},
      {"DELETE", budgetPath("x1"), "", "invalid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    expectJSON(request(server_.port(), c.method, c.target, c.body), 400, errorJSON(c.error));
  }
  EXPECT_EQ(storedLines(), "1");
  EXPECT_EQ(sql("SELECT amount FROM budgets WHERE id = 1"), "1500.5");
}

// Only version, amount, notes and updated_at change; the path alone names the line.
TEST_F(BudgetApiTest, UpdateChangesVersionAmountAndNotesOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::string fields;
  };
  // The first body names id 2, which is a real line in this test: a server that followed the body
  // instead of the path would change the wrong one. The second body shows that an update replaces
  // instead of merging: members left out become 0 and empty.
  const Case cases[] = {
      {"all three, another id and creator in the body",
       R"({"id":2,"version":"forecast_1","amount":42.5,"notes":"second","created_by":"bob"})",
       R"("fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":1,)"
       R"("gl_account_id":1,"amount":42.5,"currency":"EUR","notes":"second","created_by":"ann")"},
      {"no amount stores 0, no notes clears them", R"({"version":"forecast_2"})",
       R"("fiscal_year":2026,"fiscal_period":3,"version":"forecast_2","department_id":1,)"
       R"("gl_account_id":1,"amount":0,"currency":"EUR","created_by":"ann")"},
  };
  ASSERT_EQ(createLine(), 1);
  // Differs from the first line in account only, which is enough for a key of its own.
  const auto other =
      post(R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
           R"("gl_account_id":2,"amount":7,"currency":"DKK","notes":"keep","created_by":"cy"})");
  ASSERT_EQ(other.status, 201) << other.body;

  // The cases run one after the other on the same line, so the second starts from what the first
  // left: forecast_1, 42.5 and "second".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old stamps make the change of updated_at visible without waiting for the clock.
    sql(std::string("UPDATE budgets SET created_at = '") + kOldStamp + "', updated_at = '" +
        kOldStamp + "' WHERE id = 1");
    const auto res = put("1", c.body);
    const Stamps at = stampsOf(res.body);
    // created_at must still be the old stamp and updated_at must not; together they show that the
    // update touched just one of the two.
    EXPECT_EQ(at.createdAt, kOldStamp);
    EXPECT_NE(at.updatedAt, kOldStamp);
    expectJSON(res, 200, budgetJSON(1, c.fields, at));
  }
  EXPECT_EQ(queryDatabase(server_.dbPath(),
                          "SELECT version, amount, notes, updated_at FROM budgets WHERE id = 2"),
            std::vector<std::string>{"original|7.0|keep|" + stampsOf(other.body).updatedAt});
}

TEST_F(BudgetApiTest, UpdateFailuresAnswer500AndChangeNothing) {
  ASSERT_EQ(createLine(), 1);
  // Puts the columns an update can change into one text. This works because the table holds a
  // single row and none of the four is null, as a null would make the whole text null.
  const std::string before = sql("SELECT version || amount || notes || updated_at FROM budgets");
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no version", "1", R"({"amount":9,"notes":"x"})", "update budget: " + kVersionCheck},
      {"unknown id", "99", R"({"version":"forecast_1","amount":9})",
       "fetch updated budget: sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJSON(put(c.id, c.body), 500, errorJSON(c.error));
  }
  EXPECT_EQ(sql("SELECT version || amount || notes || updated_at FROM budgets"), before);
  EXPECT_EQ(storedLines(), "1");
}

TEST_F(BudgetApiTest, DeleteAnswersBare204AlsoForAnUnknownId) {
  ASSERT_EQ(createLine(), 1);
  // The first request removes the line, the second repeats it on an id that is gone, and the third
  // uses one that never existed; all three get the same answer.
  for (const char* id : {"1", "1", "12345"}) {
    SCOPED_TRACE(id);
    expectDeleted(del(id));
  }
  EXPECT_EQ(storedLines(), "0");
}

TEST_F(BudgetApiTest, RouterAnswersWithoutCallingTheHandlers) {
  ASSERT_EQ(createLine(), 1);
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string allow;
  };
  // The path decides first: a known path with another method gives 405 and lists the methods it
  // has, while a trailing slash makes an unknown path and gives 404.
  const Case cases[] = {
      {"PATCH", budgetPath("1"), 405, "DELETE, GET, HEAD, PUT"},
      {"POST", budgetPath("1"), 405, "DELETE, GET, HEAD, PUT"},
      {"PUT", kBudgets, 405, "GET, HEAD, POST"},
      {"DELETE", kBudgets, 405, "GET, HEAD, POST"},
      {"DELETE", budgetPath(""), 404, ""},
      {"DELETE", budgetPath("1/"), 404, ""},
      {"PUT", budgetPath("1/"), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto res = request(server_.port(), c.method, c.target, "");
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    // Holds for the 404 cases too: they expect an empty value, so no Allow header may be sent with
    // them.
    EXPECT_EQ(res.header("Allow"), c.allow);
    if (c.status == 404) {
      // The router's own answer is plain text, not the JSON error object the handlers write.
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
  // Among the requests was a DELETE for "1/"; the line is still there, so the slash was not
  // quietly dropped.
  EXPECT_EQ(storedLines(), "1");
}

}  // namespace
}  // namespace vantrel::apitest
