#include <gtest/gtest.h>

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

constexpr const char* kIngest = "/api/v1/actuals/ingest";
constexpr const char* kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
const std::string kNoRows = "sql: no rows in result set";
// The store's own text: PostgreSQL's on PostgreSQL.
const std::string kPeriodCheck =
    byEngine("constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)",
             R"(new row for relation \"actuals\" violates check constraint )"
             R"(\"actuals_fiscal_period_check\" (SQLSTATE 23514))");

// An ingest body for the ENG/6100 key of March 2026 unless the caller names other members.
std::string ingestBody(std::string_view dept, std::string_view gl, std::string_view rest) {
  return R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":")" + std::string(dept) +
         R"(","gl_code":")" + std::string(gl) + "\"," + std::string(rest) + "}";
}

// The "id" and "ingested_at" members of an Actual answer.
struct Keys {
  std::string id;
  std::string ingestedAt;
};
Keys keysOf(const std::string& body) {
  static const std::regex re(R"re(^\{"id":(\d+),.*"ingested_at":"([^"]*)"\}\n$)re");
  std::smatch m;
  if (!std::regex_search(body, m, re)) {
    ADD_FAILURE() << "no id or ingested_at in " << body;
    return {};
  }
  return {m[1], m[2]};
}

std::string actualJSON(const Keys& k, std::string_view fields) {
  return "{\"id\":" + k.id + "," + std::string(fields) + ",\"ingested_at\":\"" + k.ingestedAt +
         "\"}\n";
}

class ActualsApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.waitReady()) << server_.stderrText(); }

  HttpResponse post(std::string_view body) {
    return request(server_.port(), "POST", kIngest, body);
  }

  // Runs one statement on the service's database file beside the service and answers the
  // first column of its first row as text ("" when there is none).
  std::string sql(const std::string& statement) { return queryValue(server_.dbPath(), statement); }
  std::vector<std::string> rows(const std::string& statement) {
    return queryDatabase(server_.dbPath(), statement);
  }

  ServerProcess server_;
};

TEST_F(ActualsApiTest, UnknownCodesAnswer500AndStoreNothing) {
  struct Case {
    const char* name;
    std::string dept;  // as written inside the JSON string
    std::string gl;
    std::string error;  // as written inside the JSON error string
  };
  // A code with a quote, a backslash, a control character, an invalid UTF-8 byte (which the
  // reader turns into U+FFFD) and a less-than sign: quoted first, then escaped for JSON.
  const std::string odd = R"(q\"b\\s\u0001)" + std::string("\xff") + "<";
  const std::string oddQuoted =
      R"(\"q\\\"b\\\\s\\x01)" + std::string("\xef\xbf\xbd") + R"(\u003c\")";
  const Case cases[] = {
      {"unknown department", "XYZ", "6100", R"(department \"XYZ\" not found: )" + kNoRows},
      {"unknown account", "ENG", "9999", R"(GL account \"9999\" not found: )" + kNoRows},
      {"both unknown: department first", "XYZ", "9999",
       R"(department \"XYZ\" not found: )" + kNoRows},
      {"other case", "eng", "6100", R"(department \"eng\" not found: )" + kNoRows},
      {"leading blank", " ENG", "6100", R"(department \" ENG\" not found: )" + kNoRows},
      {"trailing blank in account", "ENG", "6100 ",
       R"(GL account \"6100 \" not found: )" + kNoRows},
      {"empty department", "", "6100", R"(department \"\" not found: )" + kNoRows},
      {"odd department", odd, "6100", "department " + oddQuoted + " not found: " + kNoRows},
      {"odd account", "ENG", odd, "GL account " + oddQuoted + " not found: " + kNoRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJSON(post(ingestBody(c.dept, c.gl, R"("amount":1,"currency":"DKK","source":"s")")), 500,
               errorJSON(c.error));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "0");
}

TEST_F(ActualsApiTest, IngestStoresThenReplacesAmountAndSourceOnly) {
  auto first =
      post(ingestBody("ENG", "6100", R"("amount":1234.5,"currency":"EUR","source":"erp-1")"));
  const Keys k = keysOf(first.body);
  EXPECT_TRUE(std::regex_match(k.ingestedAt, std::regex(kStampPattern))) << k.ingestedAt;
  EXPECT_EQ(k.id, sql("SELECT id FROM actuals"));
  EXPECT_EQ(k.ingestedAt, sql("SELECT ingested_at FROM actuals"));
  expectJSON(first, 201,
             actualJSON(k, R"("fiscal_year":2026,"fiscal_period":3,"department_id":1,)"
                           R"("gl_account_id":5,"gl_code":"","amount":1234.5,"currency":"EUR",)"
                           R"("source":"erp-1")"));

  // Backdate the row (in the store's second accepted form) so that a replacement that touched
  // ingested_at would show.
  sql("UPDATE actuals SET ingested_at='2020-01-02 03:04:05'");
  auto second = post(ingestBody("ENG", "6100", R"("amount":99,"currency":"USD","source":"erp-2")"));
  expectJSON(second, 201,
             actualJSON({k.id, "2020-01-02T03:04:05Z"},
                        R"("fiscal_year":2026,"fiscal_period":3,"department_id":1,)"
                        R"("gl_account_id":5,"gl_code":"","amount":99,"currency":"EUR",)"
                        R"("source":"erp-2")"));
  EXPECT_EQ(rows("SELECT amount, currency FROM actuals"), std::vector<std::string>{"99.0|EUR"});

  // Another key is a new row; without a currency it stays empty instead of the column default.
  auto other = post(R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"SALES",)"
                    R"("gl_code":"6100","amount":-0.5})");
  const Keys ko = keysOf(other.body);
  EXPECT_NE(ko.id, k.id);
  expectJSON(other, 201,
             actualJSON(ko, R"("fiscal_year":2026,"fiscal_period":3,"department_id":2,)"
                            R"("gl_account_id":5,"gl_code":"","amount":-0.5,"currency":"",)"
                            R"("source":"")"));
  EXPECT_EQ(sql("SELECT '[' || currency || ']' FROM actuals WHERE id=" + ko.id), "[]");
}

TEST_F(ActualsApiTest, StoreRefusalsAndReadBackFailures) {
  for (const char* period : {"0", "13"}) {
    SCOPED_TRACE(period);
    expectJSON(post(R"({"fiscal_year":2026,"fiscal_period":)" + std::string(period) +
                    R"(,"dept_code":"ENG","gl_code":"6100","amount":1})"),
               500, errorJSON("upsert actual: " + kPeriodCheck));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "0");

  // A stored timestamp that cannot be parsed fails the read-back, but the write stays.
  ASSERT_EQ(post(ingestBody("ENG", "6100", R"("amount":1)")).status, 201);
  sql("UPDATE actuals SET ingested_at='yesterday'");
  auto res = post(ingestBody("ENG", "6100", R"("amount":2,"source":"again")"));
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.rfind(R"({"error":"fetch ingested actual: )", 0), 0u) << res.body;
  EXPECT_EQ(rows("SELECT amount, source FROM actuals"), std::vector<std::string>{"2.0|again"});
}

TEST_F(ActualsApiTest, UndecodableBodyAnswers400) {
  const char* bodies[] = {
      "",
      "not json",
      R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6100","amount":"12"})",
      R"({"fiscal_year":2026.0,"dept_code":"ENG","gl_code":"6100"})",
      R"({"fiscal_year":2026,"dept_code":"ENG","gl_code":)",
      "[1]",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    expectJSON(post(body), 400, errorJSON("invalid request body"));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "0");
}

TEST_F(ActualsApiTest, OnlyPostOnTheIngestPath) {
  auto get = request(server_.port(), "GET", kIngest);
  ASSERT_TRUE(get.ok()) << get.error;
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");

  // The list path reads; it stores nothing.
  auto bare = request(server_.port(), "POST", "/api/v1/actuals",
                      ingestBody("ENG", "6100", R"("amount":1)"));
  ASSERT_TRUE(bare.ok()) << bare.error;
  EXPECT_EQ(bare.status, 405);
  EXPECT_EQ(bare.header("Allow"), "GET, HEAD");
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "0");
}

}  // namespace
}  // namespace vantrel::apitest
