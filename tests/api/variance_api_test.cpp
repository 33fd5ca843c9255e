/*
 * Asks a real server process for the variance report and its alerts and compares the answers with
 * expected JSON text, rounding and signs of zero included. The first suite posts its budgets and
 * actuals through the API before its first test; the expected strings near the top are worked out
 * from exactly those rows, so the two must be changed together. The second suite starts a server
 * for each test, because its tests change the data, and asks again after each change to catch an
 * answer kept from before it. Budgets are posted by seeded row id and actuals by code, which is
 * why the id maps have to agree with the seed.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::testing {
namespace {

using support::expectJSON;
using support::HttpResponse;
using support::ServerProcess;

// Seeded row ids: department ENG is 1, SALES 2, MKTG 3; GL accounts in seed order.
const std::map<std::string, int> kGLAccountID = {
    {"4000", 1}, {"4100", 2}, {"5000", 3}, {"5100", 4},  {"6100", 5},  {"6110", 6},
    {"6120", 7}, {"6300", 8}, {"6310", 9}, {"6400", 10}, {"6500", 11}, {"6600", 12},
};
// Both maps are read with at(), so a code that is missing here throws instead of posting a budget
// for a wrong id.
const std::map<std::string, int> kDepartmentID = {{"ENG", 1}, {"SALES", 2}, {"MKTG", 3}};

// The worked example of ENG, March 2026, as the report answers it.
const std::string kEngReport =
    R"({"department":"ENG","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
    R"("currency":"DKK","lines":[)"
    R"({"gl_account_id":"4000","gl_description":"Subscription Revenue","gl_type":"revenue",)"
    R"("budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
    R"("status":"favourable","currency":"DKK"},)"
    R"({"gl_account_id":"4100","gl_description":"Professional Services","gl_type":"revenue",)"
    R"("budget":400,"actual":399.5,"variance_abs":-0.5,"variance_pct":-0.13,)"
    R"("status":"unfavourable","currency":"DKK"},)"
    R"({"gl_account_id":"5000","gl_description":"Cloud Infrastructure","gl_type":"cogs",)"
    R"("budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
    R"("status":"unfavourable","currency":"DKK"},)"
    R"({"gl_account_id":"6300","gl_description":"Software Subscriptions","gl_type":"opex",)"
    R"("budget":2500,"actual":2500.005,"variance_abs":0.005000000000109139,"variance_pct":0,)"
    R"("status":"on_budget","currency":"DKK"},)"
    R"({"gl_account_id":"6310","gl_description":"Travel \u0026 Entertainment","gl_type":"opex",)"
    R"("budget":0,"actual":150,"variance_abs":150,"variance_pct":null,)"
    R"("status":"unfavourable","currency":"DKK"},)"
    R"({"gl_account_id":"6400","gl_description":"Marketing \u0026 Advertising","gl_type":"opex",)"
    R"("budget":1000,"actual":0,"variance_abs":-1000,"variance_pct":-100,)"
    R"("status":"favourable","currency":"EUR"}],)"
    R"("total_budget":4700,"total_actual":3850.505,"total_variance":-849.4949999999999,)"
    R"("total_variance_pct":-18.07})"
    "\n";

// The alert each line of the worked example raises once its percentage reaches the threshold.
const std::map<std::string, std::string> kEngAlert = {
    {"4000", R"({"gl_code":"4000","description":"Subscription Revenue","budget":400,)"
             R"("actual":400.5,"variance_pct":0.13,"status":"favourable","department":"ENG"})"},
    {"4100", R"({"gl_code":"4100","description":"Professional Services","budget":400,)"
             R"("actual":399.5,"variance_pct":-0.13,"status":"unfavourable","department":"ENG"})"},
    {"5000", R"({"gl_code":"5000","description":"Cloud Infrastructure","budget":400,)"
             R"("actual":400.5,"variance_pct":0.13,"status":"unfavourable","department":"ENG"})"},
    {"6300", R"({"gl_code":"6300","description":"Software Subscriptions","budget":2500,)"
             R"("actual":2500.005,"variance_pct":0,"status":"on_budget","department":"ENG"})"},
    {"6400", R"({"gl_code":"6400","description":"Marketing \u0026 Advertising","budget":1000,)"
             R"("actual":0,"variance_pct":-100,"status":"favourable","department":"ENG"})"},
};

// The alerts are joined in the order of `codes`, which has to be the order the server lists them
// in. Account 6310 has no entry in kEngAlert: its budget is 0, its percentage null, and it raises
// no alert at any threshold, so asking for it here would throw.
std::string alertList(const std::vector<std::string>& codes) {
  if (codes.empty()) return "null\n";
  std::string out = "[";
  for (const auto& code : codes) {
    // `out` already holds the bracket, so a length above 1 means that an alert stands before this
    // one.
    if (out.size() > 1) out += ",";
    out += kEngAlert.at(code);
  }
  return out + "]\n";
}

// A report without lines; `department` is given as it appears inside the JSON string.
std::string emptyReport(const std::string& department, const std::string& year,
                        const std::string& period, const std::string& version) {
  // Year and period are put in as text, which lets a case expect the extremes of a 64-bit integer
  // as easily as 0. Nothing is escaped here.
  return R"({"department":")" + department + R"(","fiscal_year":)" + year + R"(,"fiscal_period":)" +
         period + R"(,"version":")" + version +
         R"(","currency":"DKK","lines":null,"total_budget":0,"total_actual":0,)"
         R"("total_variance":0,"total_variance_pct":null})"
         "\n";
}

// One server for the suite; its fixture rows are written once through the API and only read
// afterwards, each case in a department and month of its own.
class VarianceApiTest : public ::testing::Test {
 protected:
  // An ASSERT in budget() or actual() leaves only that helper. The failure is recorded, but the
  // remaining rows are still posted, so the first message is the one to read.
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();

    // The worked example.
    budget("ENG", 3, "4000", "400");
    // The two revenue lines miss their budget by the same 0.5 in opposite directions. 0.5 / 400 is
    // 0.125 %, which is reported as 0.13 above budget and as -0.13 below it, so halves round away
    // from zero on both sides.
    budget("ENG", 3, "4100", "400");
    // The same overshoot as on 4000, but on a cost account, where being above budget is
    // unfavourable.
    budget("ENG", 3, "5000", "400");
    // With 2500.005 spent, the deviation is 0.0002 %. It rounds to 0 and the line counts as on
    // budget, although its absolute variance is not zero.
    budget("ENG", 3, "6300", "2500");
    // A budget of 0 leaves nothing to divide by: the 150 spent shows as a variance of 150 with a
    // null percentage.
    budget("ENG", 3, "6310", "0");
    // The line keeps its own currency in the report, yet its 1000 goes into the total unconverted:
    // 3 * 400 + 2500 + 0 + 1000 = 4700. It has no actual, which the report shows as 0 and -100 %.
    budget("ENG", 3, "6400", "1000", "EUR");
    actual("ENG", 3, "4000", "400.5");
    actual("ENG", 3, "4100", "399.5");
    actual("ENG", 3, "5000", "400.5");
    actual("ENG", 3, "6300", "2500.005");
    actual("ENG", 3, "6310", "150");
    // An actual without a budget line is left out of the report and of its totals: total_actual is
    // 3850.505, without these 999.
    actual("ENG", 3, "6500", "999");
    // A small shortfall: the percentages are negative zero.
    budget("SALES", 3, "5000", "2500");
    // 0.005 below 2500 is -0.0002 %, which rounds to zero but keeps its minus sign.
    actual("SALES", 3, "5000", "2499.995");
    // A budget so small that the percentage overflows to infinity.
    budget("MKTG", 5, "5000", "1e-300");
    // 1e10 / 1e-300 * 100 is about 1e312, beyond the largest double of about 1.8e308.
    actual("MKTG", 5, "5000", "1e10");
  }
  // Destroys the server object as the suite ends, not at program exit when the static pointer
  // would go.
  static void TearDownTestSuite() { server_.reset(); }

  // `amount` goes into the JSON as an unquoted number, exactly as written, so a case can send
  // 1e-300 without a double being formatted on the way. Year and version are fixed, as the report
  // queries expect them.
  static void budget(const std::string& dept, int period, const std::string& gl,
                     const std::string& amount, const std::string& currency = "DKK") {
    const std::string body = R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                             R"(,"version":"original","department_id":)" +
                             std::to_string(kDepartmentID.at(dept)) + R"(,"gl_account_id":)" +
                             std::to_string(kGLAccountID.at(gl)) + R"(,"amount":)" + amount +
                             R"(,"currency":")" + currency + R"(","created_by":"test"})";
    const auto res = support::request(server_->port(), "POST", "/api/v1/budgets", body);
    // A request that got no answer is told apart from one that was refused: the first shows the
    // client's error, the second the body.
    ASSERT_TRUE(res.ok()) << res.error;
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // Takes codes where budget() takes ids, because the ingest endpoint looks the rows up itself.
  // The currency is always DKK, even where the budget line is in EUR.
  static void actual(const std::string& dept, int period, const std::string& gl,
                     const std::string& amount) {
    const std::string body = R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                             R"(,"dept_code":")" + dept + R"(","gl_code":")" + gl +
                             R"(","amount":)" + amount + R"(,"currency":"DKK","source":"test"})";
    const auto res = support::request(server_->port(), "POST", "/api/v1/actuals/ingest", body);
    ASSERT_TRUE(res.ok()) << res.error;
    ASSERT_EQ(res.status, 201) << res.body;
  }

  // Checks nothing itself, since some tests expect errors.
  static HttpResponse get(const std::string& target) {
    return support::request(server_->port(), "GET", target);
  }

  static std::unique_ptr<ServerProcess> server_;
};

// A static member, because gtest builds a new fixture object for each test while the server has to
// outlive them all.
std::unique_ptr<ServerProcess> VarianceApiTest::server_;

// The spellings pin how a query is read. Signs and leading zeros are accepted in numbers, escapes
// work in names as well as in values, an empty version means the default, and the first of several
// equal names wins. A piece with a broken escape or a semicolon is dropped, so the good `year` or
// `period` after it counts. In the last target, 2 + 9997 separators make 9999, hence 10000 pieces,
// the most that is still read.
TEST_F(VarianceApiTest, WorkedExampleToTheLastDigit) {
  // Every one of these queries reads as year 2026, period 3, ENG, version "original".
  const std::string targets[] = {
      "/api/v1/variance?year=2026&period=3&dept=ENG",
      "/api/v1/variance?dept=ENG&period=3&year=2026&version=",
      "/api/v1/variance?year=2026&period=3&dept=ENG&version=original",
      "/api/v1/variance?year=%2B2026&period=03&d%65pt=E%4EG",
      "/api/v1/variance?year=02026&period=%2B3&dept=ENG",
      "/api/v1/variance?dept=ENG&dept=SALES&year=2026&year=1999&period=3",
      "/api/v1/variance?year=%zz&year=2026&period=3;x&period=3&dept=ENG&&",
      "/api/v1/variance?year=2026&period=3&dept=ENG" + std::string(9997, '&'),  // 10000 pieces
  };
  for (const auto& target : targets) {
    // The target made of separators is about ten thousand characters long, so the trace shows only
    // its start.
    SCOPED_TRACE(target.substr(0, 80));
    expectJSON(get(target), 200, kEngReport);
  }
}

// The minus sign has to survive in the line's percentage and in the total's, while the status is
// still on_budget.
TEST_F(VarianceApiTest, NegativeZeroPercentages) {
  expectJSON(
      get("/api/v1/variance?year=2026&period=3&dept=SALES"), 200,
      R"({"department":"SALES","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
      R"("currency":"DKK","lines":[{"gl_account_id":"5000","gl_description":"Cloud Infrastructure",)"
      R"("gl_type":"cogs","budget":2500,"actual":2499.995,"variance_abs":-0.005000000000109139,)"
      R"("variance_pct":-0,"status":"on_budget","currency":"DKK"}],"total_budget":2500,)"
      R"("total_actual":2499.995,"total_variance":-0.005000000000109139,"total_variance_pct":-0})"
      "\n");
}

TEST_F(VarianceApiTest, QueryValuesFallBackSilently) {
  struct Case {
    std::string query;
    std::string body;
  };
  // The last case has one separator more than the longest query accepted above: 2 + 9998 make
  // 10001 pieces, and even the valid year, period and department before them are lost.
  const Case cases[] = {
      {"", emptyReport("", "0", "0", "original")},
      {"?", emptyReport("", "0", "0", "original")},
      // Without a department no budget line matches, though every department's actuals are read.
      {"?year=2026&period=3", emptyReport("", "2026", "3", "original")},
      {"?year=2026&period=3&dept=eng", emptyReport("eng", "2026", "3", "original")},
      {"?year=2026&period=3&dept=%20ENG", emptyReport(" ENG", "2026", "3", "original")},
      {"?year=2026&period=3&dept=ENG+", emptyReport("ENG ", "2026", "3", "original")},
      {"?year=2026&period=3&dept=%3Cb%3E%26",
       emptyReport(R"(\u003cb\u003e\u0026)", "2026", "3", "original")},
      {"?year=2026&period=3&dept=ENG&version=forecast_1",
       emptyReport("ENG", "2026", "3", "forecast_1")},
      {"?year=2026&period=3&dept=ENG&version=Forecast_1",
       emptyReport("ENG", "2026", "3", "Forecast_1")},
      {"?year=abc&period=3&dept=ENG", emptyReport("ENG", "0", "3", "original")},
      {"?year=2026.0&period=3&dept=ENG", emptyReport("ENG", "0", "3", "original")},
      {"?year=%202026&period=3&dept=ENG", emptyReport("ENG", "0", "3", "original")},
      {"?year=+2026&period=3&dept=ENG", emptyReport("ENG", "0", "3", "original")},  // '+' is ' '
      {"?year=2026;&period=3&dept=ENG", emptyReport("ENG", "0", "3", "original")},
      {"?year=2026&period=0&dept=ENG", emptyReport("ENG", "2026", "0", "original")},
      {"?year=2026&period=13&dept=ENG", emptyReport("ENG", "2026", "13", "original")},
      {"?year=9223372036854775808&period=-9223372036854775809&dept=ENG",
       emptyReport("ENG", "9223372036854775807", "-9223372036854775808", "original")},
      // More than 10000 pieces: the whole query is ignored.
      {"?year=2026&period=3&dept=ENG" + std::string(9998, '&'),
       emptyReport("", "0", "0", "original")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    expectJSON(get("/api/v1/variance" + c.query), 200, c.body);
  }
}

// A line is selected when the size of its rounded percentage, without its sign, is at least the
// threshold. So -100 passes 100 but not 100.01, and 0.13 passes although the unrounded figure is
// 0.125.
TEST_F(VarianceApiTest, AlertsByThreshold) {
  // Every line of the worked example but 6310, whose null percentage is not selected even by a
  // threshold of minus infinity.
  const std::vector<std::string> all = {"4000", "4100", "5000", "6300", "6400"};
  struct Case {
    std::string query;
    std::vector<std::string> codes;  // empty: the answer is null
  };
  // Unreadable text falls back to 10, and so does 1e400, which is too large for a double, whereas
  // a written inf is a real value that nothing here reaches. Hexadecimal floats are read: 0x1p3 is
  // 8 and 0X1P-3 is 0.125, which lets 0.13 through but not the 0 of 6300. With nan no comparison
  // holds, so the list is empty. Of two thresholds the first counts, so 0.14 followed by 0 gives
  // only 6400.
  const Case cases[] = {
      {"", {"6400"}},  // 10 by default
      {"&threshold=", {"6400"}},
      {"&threshold=abc", {"6400"}},
      {"&threshold=1e400", {"6400"}},
      {"&threshold=+0", {"6400"}},  // a raw '+' is a space: unreadable
      {"&threshold=0.5%20", {"6400"}},
      {"&threshold=100.01", {}},
      {"&threshold=100", {"6400"}},
      {"&threshold=5.5", {"6400"}},
      {"&threshold=0.13", {"4000", "4100", "5000", "6400"}},
      {"&threshold=0.14&threshold=0", {"6400"}},
      {"&threshold=0", all},
      {"&threshold=-1", all},
      {"&threshold=%2B0", all},
      {"&threshold=-Inf", all},
      {"&threshold=0x1p3", {"6400"}},
      {"&threshold=0x1p3&threshold=0", {"6400"}},
      {"&threshold=0X1P-3", {"4000", "4100", "5000", "6400"}},  // 0.125
      {"&threshold=inf", {}},
      {"&threshold=nan", {}},
      {"&threshold=NaN", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expectJSON(get("/api/v1/variance/alerts?year=2026&period=3&dept=ENG" + c.query), 200,
               alertList(c.codes));
  }
  // No lines, no alerts: null rather than an empty list.
  expectJSON(get("/api/v1/variance/alerts?year=2026&period=3&threshold=0"), 200, "null\n");
  // Without parameters, year and period read as 0 and no budget line matches.
  expectJSON(get("/api/v1/variance/alerts"), 200, "null\n");
}

// A percentage that overflows cannot be written as JSON; the client gets an error, not a
// success with an empty body, and the server goes on serving.
TEST_F(VarianceApiTest, InfinitePercentageAnswers500) {
  // The alerts fail too because the default threshold of 10 selects the infinite line. With nan,
  // further down, even infinity fails the comparison, so the line never has to be written.
  const std::string targets[] = {
      "/api/v1/variance?year=2026&period=5&dept=MKTG",
      "/api/v1/variance/alerts?year=2026&period=5&dept=MKTG",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto res = get(target);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // The wording of the message is left open. Checking both ends of the body shows that the error
    // object is whole and that no part of a report was sent before it.
    EXPECT_TRUE(res.body.starts_with(R"({"error":")") && res.body.ends_with("\"}\n")) << res.body;
  }
  // A threshold that selects nothing keeps the overflowing line out of the alerts.
  expectJSON(get("/api/v1/variance/alerts?year=2026&period=5&dept=MKTG&threshold=nan"), 200,
             "null\n");
  expectJSON(get("/api/v1/variance?year=2026&period=3&dept=ENG"), 200, kEngReport);
}

// HEAD has to answer like GET with the body left out. A wrong method on a known path gives 405
// with the methods allowed, while a trailing slash makes it an unknown path, hence 404.
TEST_F(VarianceApiTest, RouterAnswers) {
  const std::string target = "/api/v1/variance?year=2026&period=3&dept=ENG";
  const auto getRes = get(target);
  const auto headRes = support::request(server_->port(), "HEAD", target);
  ASSERT_TRUE(headRes.ok()) << headRes.error;
  EXPECT_EQ(headRes.status, 200);
  EXPECT_TRUE(headRes.body.empty());
  // Two requests can fall in different seconds, so Date is the one header that may differ. The
  // rest are compared in order, values included.
  auto withoutDate = [](const support::HeaderList& headers) {
    support::HeaderList out;
    for (const auto& h : headers) {
      if (h.first != "Date") out.push_back(h);
    }
    return out;
  };
  EXPECT_EQ(withoutDate(headRes.headers), withoutDate(getRes.headers));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string allow;  // empty: no Allow header expected
  };
  const Case cases[] = {
      {"POST", "/api/v1/variance/alerts", 405, "GET, HEAD"},
      {"DELETE", "/api/v1/variance", 405, "GET, HEAD"},
      {"GET", "/api/v1/variance/", 404, ""},
      {"GET", "/api/v1/variance/alerts/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto res = support::request(server_->port(), c.method, c.target);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Allow"), c.allow);
  }
}

// Answers are made again whenever the data behind them changed, whether through this server or
// by another process writing the file; repeating a request never shows older figures.
class VarianceFreshnessTest : public ::testing::Test {
 protected:
  // Each test gets a server of its own with a single budget line of 100, so changes made by one
  // test can't reach the other. The amount matters: report() relies on it.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
    const auto res = support::request(
        server_->port(), "POST", "/api/v1/budgets",
        R"({"fiscal_year":2026,"fiscal_period":4,"version":"original","department_id":1,)"
        R"("gl_account_id":1,"amount":100,"currency":"DKK","created_by":"test"})");
    ASSERT_EQ(res.status, 201) << res.body;
  }

  // Department, account and month are the same on each call, so a second ingest replaces the
  // figure and doesn't add to it; the tests expect the latest amount alone.
  static std::string ingestBody(int amount) {
    return R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"4000",)"
           R"("amount":)" +
           std::to_string(amount) + R"(,"currency":"DKK","source":"test"})";
  }

  // The report of ENG, April 2026, with its one line.
  static std::string report(const std::string& description, int actual) {
    // With a budget of 100 the variance and its percentage are the same number, 130 giving 30 and
    // 30 %, so one string serves for both, in the line and in the totals. `actual` must not be
    // 100, because the status below knows only above and below budget.
    const std::string variance = std::to_string(actual - 100);
    return R"({"department":"ENG","fiscal_year":2026,"fiscal_period":4,"version":"original",)"
           R"("currency":"DKK","lines":[{"gl_account_id":"4000","gl_description":")" +
           description + R"(","gl_type":"revenue","budget":100,"actual":)" +
           std::to_string(actual) + R"(,"variance_abs":)" + variance + R"(,"variance_pct":)" +
           variance + R"(,"status":")" + (actual > 100 ? "favourable" : "unfavourable") +
           R"(","currency":"DKK"}],"total_budget":100,"total_actual":)" + std::to_string(actual) +
           R"(,"total_variance":)" + variance + R"(,"total_variance_pct":)" + variance + "}\n";
  }

  static constexpr const char* kReport = "/api/v1/variance?year=2026&period=4&dept=ENG";
  // At a threshold of 15, the first amount to raise an alert is 115.
  static constexpr const char* kAlerts =
      "/api/v1/variance/alerts?year=2026&period=4&dept=ENG&threshold=15";

  std::unique_ptr<ServerProcess> server_;
};

// A reader asks only after the writer has its 201, so an older amount in any answer is a stale
// one, not a race in the test.
TEST_F(VarianceFreshnessTest, WritesThroughTheServerShowAtOnceOnEveryConnection) {
  // Writer and reader on connections of their own, so they are served by different threads
  // of the server.
  support::Client writer(server_->port());
  std::vector<std::unique_ptr<support::Client>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<support::Client>(server_->port()));
  // The amount rises by one each round, so an answer that lags by a single write already differs.
  // 40 rounds also cross the alert threshold on the way.
  for (int amount = 101; amount <= 140; ++amount) {
    SCOPED_TRACE(amount);
    const auto ingested = writer.request("POST", "/api/v1/actuals/ingest", ingestBody(amount));
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    for (auto& reader : readers) {
      // Twice: the second may come from what the first left behind.
      for (int repeat = 0; repeat < 2; ++repeat) {
        const auto res = reader->request("GET", kReport);
        ASSERT_TRUE(res.ok()) << res.error;
        ASSERT_EQ(res.body, report("Subscription Revenue", amount));
      }
    }
    // The readers take turns by remainder, so each of the four connections asks for the alerts ten
    // times, on both sides of the threshold.
    const auto alerts = readers[amount % 4]->request("GET", kAlerts);
    ASSERT_EQ(alerts.status, 200);
    // 114 is 14 % above budget and raises nothing; 115 is exactly 15 % and does.
    if (amount < 115) {
      EXPECT_EQ(alerts.body, "null\n");
    } else {
      // The comma after the number keeps 115 from matching the start of a longer one.
      EXPECT_NE(alerts.body.find(R"("actual":)" + std::to_string(amount) + ","), std::string::npos)
          << alerts.body;
    }
  }
}

// Here the server takes no part in the write, so it can learn of the change only from the database
// itself.
TEST_F(VarianceFreshnessTest, ChangesMadeByAnotherProcessShowOnTheNextRequest) {
  ASSERT_EQ(
      support::request(server_->port(), "POST", "/api/v1/actuals/ingest", ingestBody(110)).status,
      201);
  struct Step {
    std::string sql;       // run by this test process on the file, beside the server
    std::string expected;  // the report afterwards
  };
  // The steps build on each other and each changes a different table. After the first the amount
  // stays 130, the second changes only the description, and the third renames the department, so
  // the unchanged query for ENG finds no lines. An answer checked against the actuals alone would
  // pass the first step and fail the others.
  const Step steps[] = {
      {"UPDATE actuals SET amount = 130", report("Subscription Revenue", 130)},
      {"UPDATE gl_accounts SET description = 'Renamed' WHERE code = '4000'",
       report("Renamed", 130)},
      {"UPDATE departments SET code = 'ENX' WHERE code = 'ENG'",
       emptyReport("ENG", "2026", "4", "original")},
  };
  // Shows that the server has answered with the older figure before anything changes, as otherwise
  // the first step would prove nothing about stale answers.
  const auto warm = support::request(server_->port(), "GET", kReport);
  ASSERT_EQ(warm.body, report("Subscription Revenue", 110));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    // Several connections, so every reader thread of the server has seen the older data.
    for (int i = 0; i < 4; ++i) support::request(server_->port(), "GET", kReport);
    // Used here for its effect; the rows it returns are ignored. An update that did not take place
    // shows up as the old report in the checks below.
    support::queryDatabase(server_->dbPath(), step.sql);
    for (int i = 0; i < 4; ++i) {
      const auto res = support::request(server_->port(), "GET", kReport);
      ASSERT_TRUE(res.ok()) << res.error;
      // EXPECT and not ASSERT, so all four answers are compared and a single stale one stands out.
      EXPECT_EQ(res.body, step.expected);
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
