// Reading stored records back: the budget and actuals lists (filters, pages and their Link,
// parameter checks, CSV export), one record by id, the actuals delete, and the routes beside
// the literal batch and ingest paths.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

constexpr const char* kActuals = "/api/v1/actuals";
constexpr const char* kBudgets = "/api/v1/budgets";
// This types the body that import() sends. An export is asked for by the Accept header or the
// format parameter instead.
const HeaderList kCsv = {{"Content-Type", "text/csv"}};

// Import rows must give their fields in this order. The line ends in \n because import() puts the
// rows straight after it.
constexpr const char* kActualsHeader =
    "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\n";
constexpr const char* kBudgetsHeader =
    "dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency,notes,created_by\n";

// The ids of a JSON list answer, in order.
std::vector<std::int64_t> idsOf(const std::string& body) {
  // Only an object that opens with its id matches, so the pattern relies on id being the first key
  // of each record.
  static const std::regex re(R"re(\{"id":(\d+),)re");
  std::vector<std::int64_t> ids;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    ids.push_back(std::stoll((*it)[1]));
  }
  return ids;
}

// The target in a Link header's rel="next", or "" when there is none.
std::string nextTarget(const HttpResponse& res) {
  // The whole header must be this one link. Anything else fails the test and returns "", because a
  // failed match leaves m empty, and so a paging loop ends there.
  static const std::regex re(R"re(^<([^>]*)>; rel="next"$)re");
  std::smatch m;
  const std::string link = res.header("Link");
  if (link.empty()) return "";
  EXPECT_TRUE(std::regex_match(link, m, re)) << link;
  return m.size() > 1 ? m[1].str() : "";
}

// CSV answer lines without their CR LF.
std::vector<std::string> csvLines(const std::string& body) {
  // A line is cut at every CR LF, even one inside a quoted field, so a record may span several
  // entries. The CR LF that ends the body adds no empty entry, and a last line without one is
  // kept.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t end = body.find("\r\n", i);
    if (end == std::string::npos) end = body.size();
    out.push_back(body.substr(i, end - i));
    i = end + 2;
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so each has a server of its own. The tests
// count on that: they name records by ids that start at 1 and compare whole lists.
class ReadBackApiTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that never came up.
  void SetUp() override { ASSERT_TRUE(server_.waitReady()) << server_.stderrText(); }

  HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
    return request(server_.port(), "GET", target, "", headers);
  }

  // Imports `csv` (rows under `header`) through the batch endpoint of `path`; expects 200.
  void import(const std::string& path, const std::string& header, const std::string& rows) {
    // ASSERT needs a void function and leaves only this one: after a failed import the calling
    // test still goes on.
    auto res = request(server_.port(), "POST", path + "/batch", header + rows, kCsv);
    ASSERT_TRUE(res.ok()) << res.error;
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // `n` actual figures over ENG and SALES, months 1 to 3, the accounts of the seed: the first 72
  // in 2026, each further 72 a year later.
  void importActuals(int n) {
    // The department changes with every row, the account every 2, the month every 24 and the year
    // every 72, so no two rows share all four. Row 77, for example, is SALES, account 5000, year
    // 2027, month 1, amount 77.5.
    static const char* kGL[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                                "6120", "6300", "6310", "6400", "6500", "6600"};
    std::string rows;
    for (int i = 0; i < n; ++i) {
      rows += std::string(i % 2 ? "SALES" : "ENG") + "," + kGL[(i / 2) % 12] + "," +
              std::to_string(2026 + i / 72) + "," + std::to_string(1 + (i / 24) % 3) + "," +
              std::to_string(i) + ".5,DKK,row " + std::to_string(i) + "\n";
    }
    import(kActuals, kActualsHeader, rows);
  }

  ServerProcess server_;
};

TEST_F(ReadBackApiTest, EmptyListsAreArrays) {
  for (const char* path : {kActuals, kBudgets}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    expectJSON(res, 200, "[]\n");
    EXPECT_FALSE(res.hasHeader("Link"));
  }
}

// Following the Link headers visits every record once, in id order, with the filters kept.
TEST_F(ReadBackApiTest, PagesFollowTheirLinksWithTheSameFilters) {
  // 72 rows hold each pair of department and account once in each of the three months of 2026. The
  // totals below follow from that: 36 for one department, 2 for one account in one month, 12 for
  // one department in one month.
  importActuals(72);
  struct Case {
    std::string first;
    std::size_t total;
    // The expected link after the first page, without the id that ends it. Empty means that the
    // first page holds everything and has no link.
    std::string secondTarget;
  };
  // The second case also shows that a parameter the list does not know is left out of the link.
  const Case cases[] = {
      {"/api/v1/actuals?limit=10", 72, "/api/v1/actuals?limit=10&after="},
      {"/api/v1/actuals?dept=ENG&limit=7&ignored=1", 36, "/api/v1/actuals?dept=ENG&limit=7&after="},
      {"/api/v1/actuals?year=2026&period=2&account=6100&limit=1", 2,
       "/api/v1/actuals?year=2026&period=2&account=6100&limit=1&after="},
      {"/api/v1/actuals?dept=SALES&period=3", 12, ""},
      {"/api/v1/actuals?dept=NOPE", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::int64_t> all;
    std::string target = c.first;
    int pages = 0;
    // The bound stops a link that leads back to itself. The longest case needs 8 pages: 72
    // records, 10 at a time.
    while (!target.empty() && pages < 100) {
      auto res = get(target);
      expectJSONAnswer(res, 200);
      auto ids = idsOf(res.body);
      // An empty first page is a valid answer, as for dept=NOPE, but a link must not lead to one.
      EXPECT_FALSE(ids.empty() && all.size() > 0) << "an empty page behind a link";
      all.insert(all.end(), ids.begin(), ids.end());
      target = nextTarget(res);
      if (pages == 0 && !c.secondTarget.empty()) {
        // The next page starts after the last id shown, so with limit=10 on ids 1 to 72 the link
        // ends in after=10.
        EXPECT_EQ(target, c.secondTarget + std::to_string(ids.back()));
      }
      if (pages == 0 && c.secondTarget.empty()) {
        EXPECT_EQ(target, "");
      }
      ++pages;
    }
    EXPECT_EQ(all.size(), c.total);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Sorted order alone would let an id appear twice in a row; the set drops repeats, so equal
    // sizes rule that out.
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size());
  }
  // The last full page has no link when nothing follows it.
  auto exact = get("/api/v1/actuals?dept=ENG&period=1&limit=12");
  // ENG has exactly 12 records in month 1, so a full page alone must not bring a link.
  EXPECT_EQ(idsOf(exact.body).size(), 12u);
  EXPECT_FALSE(exact.hasHeader("Link"));
}

// A record deleted between two pages is simply not there; none is skipped or repeated.
TEST_F(ReadBackApiTest, PagingAcrossADelete) {
  // The ids are 1 to 20 and the first page shows 1 to 5. Its link says after=5, and record 5 is
  // then deleted, so the next page must go by comparing ids, not by finding that record or
  // counting rows.
  importActuals(20);
  auto first = get("/api/v1/actuals?limit=5");
  auto ids = idsOf(first.body);
  ASSERT_EQ(ids.size(), 5u);
  const std::string next = nextTarget(first);
  ASSERT_FALSE(next.empty());

  // Delete the last record of the first page and the first of the second.
  for (std::int64_t id : {ids.back(), ids.back() + 1}) {
    expectDeleted(
        request(server_.port(), "DELETE", std::string(kActuals) + "/" + std::to_string(id)));
  }
  std::vector<std::int64_t> rest;
  for (std::string target = next; !target.empty();) {
    auto res = get(target);
    auto page = idsOf(res.body);
    rest.insert(rest.end(), page.begin(), page.end());
    target = nextTarget(res);
  }
  ASSERT_FALSE(rest.empty());
  // With 5 and 6 deleted the rest is 7 to 20, which is 14 records.
  EXPECT_EQ(rest.front(), ids.back() + 2);
  EXPECT_EQ(rest.size(), 14u);
}

TEST_F(ReadBackApiTest, OneRecordById) {
  import(kBudgets, kBudgetsHeader, "ENG,6100,2026,3,,310000,,Q1 hires,ann\n");
  importActuals(1);
  auto list = get(kBudgets);
  auto one = get(std::string(kBudgets) + "/1");
  expectJSONAnswer(one, 200);
  // One record is the same text as its entry in the list. The substr drops the newline that ends
  // the single answer before the brackets go round it.
  EXPECT_EQ("[" + one.body.substr(0, one.body.size() - 1) + "]\n", list.body);
  // The imported row left version and currency empty, so original and DKK are the defaults filled
  // in.
  EXPECT_NE(one.body.find(R"("version":"original",)"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find(R"("currency":"DKK","notes":"Q1 hires","created_by":"ann",)"),
            std::string::npos)
      << one.body;

  auto actual = get(std::string(kActuals) + "/1");
  expectJSONAnswer(actual, 200);
  EXPECT_EQ("[" + actual.body.substr(0, actual.body.size() - 1) + "]\n", get(kActuals).body);
  EXPECT_NE(actual.body.find(R"("gl_code":"4000",)"), std::string::npos) << actual.body;

  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  // An id is parsed before it is looked up: +007 is read as 7 and not found, while twenty nines do
  // not fit 64 bits and are refused as invalid.
  const Case cases[] = {
      {"GET", "/api/v1/budgets/7", 404, "budget 7 not found"},
      {"GET", "/api/v1/actuals/7", 404, "actual 7 not found"},
      {"GET", "/api/v1/actuals/+007", 404, "actual 7 not found"},
      {"GET", "/api/v1/budgets/x", 400, "invalid id"},
      {"GET", "/api/v1/actuals/99999999999999999999", 400, "invalid id"},
      {"DELETE", "/api/v1/actuals/1.5", 400, "invalid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    expectJSON(request(server_.port(), c.method, c.target), c.status, errorJSON(c.error));
  }
}

TEST_F(ReadBackApiTest, DeletingAnActualAlsoForAnUnknownId) {
  importActuals(2);
  const std::string one = std::string(kActuals) + "/1";
  expectDeleted(request(server_.port(), "DELETE", one));
  expectJSON(get(one), 404, errorJSON("actual 1 not found"));
  // A second delete answers just like the first, and so does one for an id that never existed.
  // Record 2 must survive them all.
  expectDeleted(request(server_.port(), "DELETE", one));
  expectDeleted(request(server_.port(), "DELETE", std::string(kActuals) + "/424242"));
  EXPECT_EQ(idsOf(get(kActuals).body), (std::vector<std::int64_t>{2}));
}

TEST_F(ReadBackApiTest, ParameterErrorsNameTheParameter) {
  // The raw strings keep their backslashes because the quotes round the name are escaped in the
  // JSON body. The last case shows that limit is checked for a CSV export too, and that the error
  // is still JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/actuals?limit=0", R"(\"limit\": must be 1 to 10000)"},
      {"/api/v1/budgets?limit=10001", R"(\"limit\": must be 1 to 10000)"},
      {"/api/v1/actuals?after=x", R"(\"after\": must be an integer of 0 or more)"},
      {"/api/v1/budgets?period=13", R"(\"period\": must be 1 to 12)"},
      {"/api/v1/actuals?year=twenty", R"(\"year\": must be 1 to 9999)"},
      {"/api/v1/budgets?version=draft",
       R"(\"version\": must be original, forecast_1, forecast_2 or forecast_3)"},
      {"/api/v1/actuals?format=xlsx", R"(\"format\": must be json or csv)"},
      {"/api/v1/budgets?format=csv&limit=0", R"(\"limit\": must be 1 to 10000)"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    expectJSON(get(target), 400, "{\"error\":\"invalid query parameter " + error + "\"}\n");
  }
}

TEST_F(ReadBackApiTest, CsvExportQuotesAndGuardsTexts) {
  import(kBudgets, kBudgetsHeader,
         "ENG,6100,2026,3,forecast_1,-1250.5,EUR,\"say \"\"hi\"\", then\r\nleave\",'=HYPERLINK(x)\n"
         "SALES,4100,2026,3,,1e21,,@SUM(A1),+ann\n");
  const std::string header =
      "id,fiscal_year,fiscal_period,version,department_id,gl_account_id,amount,currency,notes,"
      "created_by,created_at,updated_at,dept_code,gl_code";
  // The two ways to ask for CSV must give the same export. The first also shows that limit and
  // after do not cut it down: as a page it would hold record 2 alone.
  for (const auto& [target, headers] :
       {std::pair{std::string("/api/v1/budgets?format=csv&limit=1&after=1"), HeaderList{}},
        std::pair{std::string(kBudgets), HeaderList{{"Accept", "text/csv"}}}}) {
    SCOPED_TRACE(target);
    auto res = get(target, headers);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_FALSE(res.hasHeader("Link"));
    std::vector<std::string> lines = csvLines(res.body);
    // The header, two records and the break inside the first note make four lines.
    ASSERT_EQ(lines.size(), 4u) << res.body;  // the quoted note holds a CR LF of its own
    EXPECT_EQ(lines[0], header);
    // The timestamps differ from run to run, so each becomes T before the comparison.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_EQ(std::regex_replace(lines[1] + "|" + lines[2] + "|" + lines[3], stamp, "T"),
              "1,2026,3,forecast_1,1,5,-1250.5,EUR,\"say \"\"hi\"\", then|"
              "leave\",'=HYPERLINK(x),T,T,ENG,6100|"
              "2,2026,3,original,2,2,1e+21,DKK,'@SUM(A1),'+ann,T,T,SALES,4100");
  }
  // A JSON request keeps JSON, whatever else Accept names after it.
  auto json = get(kBudgets, {{"Accept", "application/json, text/csv"}});
  expectJSONAnswer(json, 200);
}

// An export larger than one part of an answer is sent in parts and holds every record.
TEST_F(ReadBackApiTest, LargeCsvExportStreamsEveryRecord) {
  importActuals(20000);
  auto res = get("/api/v1/actuals?format=csv");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 200);
  // A chunked answer carries no Content-Length, so the two checks belong together.
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(res.hasHeader("Content-Length"));
  auto lines = csvLines(res.body);
  // The header and 20000 records; no text in these rows holds a line break.
  ASSERT_EQ(lines.size(), 20001u);
  // The last row is number 19999, whose year is 2026 + 19999 / 72 = 2303. Being odd, it belongs to
  // SALES, the last column here.
  EXPECT_TRUE(lines[20000].starts_with("20000,2303,")) << lines[20000];
  EXPECT_NE(lines[20000].find(",DKK,row 19999,"), std::string::npos) << lines[20000];
  EXPECT_TRUE(lines[20000].ends_with("Z,SALES")) << lines[20000];
}

// The literal batch and ingest paths beside the {id} patterns: the path picks the pattern,
// then the method decides.
TEST_F(ReadBackApiTest, LiteralPathsBesideIdPatterns) {
  import(kBudgets, kBudgetsHeader, "ENG,6100,2026,3,,1,,,\nENG,5000,2026,3,,1,,,\n");
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // The cases run in order on one server: budget 2 is deleted before the GET that must miss it.
  // PUT on budgets/batch gets 405 although budgets/{id} takes PUT, so a literal path does not fall
  // back to the id pattern.
  const Case cases[] = {
      {"GET", "/api/v1/actuals/ingest", 405, "POST"},
      {"DELETE", "/api/v1/actuals/ingest", 405, "POST"},
      {"GET", "/api/v1/actuals/batch", 405, "POST"},
      {"DELETE", "/api/v1/budgets/batch", 405, "POST"},
      {"PUT", "/api/v1/budgets/batch", 405, "POST"},
      {"POST", "/api/v1/budgets/7", 405, "DELETE, GET, HEAD, PUT"},
      {"PATCH", "/api/v1/actuals/7", 405, "DELETE, GET, HEAD"},
      {"PUT", "/api/v1/budgets", 405, "GET, HEAD, POST"},
      {"POST", "/api/v1/actuals", 405, "GET, HEAD"},
      {"DELETE", "/api/v1/budgets/2", 204, ""},
      {"HEAD", "/api/v1/budgets/1", 200, ""},
      {"GET", "/api/v1/budgets/2", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = request(server_.port(), c.method, c.target);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    // Checked for every case, so an answer other than 405 must name no methods.
    EXPECT_EQ(res.header("Allow"), c.allow);
  }
}

}  // namespace
}  // namespace vantrel::apitest
