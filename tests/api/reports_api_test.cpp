// The report endpoints over ranges of months, through the real binary over loopback: the
// worked example spread over a quarter, unbudgeted lines, subtotals and the net result, every
// grouping, forecast and version arithmetic, CSV, parameter errors, and answers that never
// outlive the data they were made from.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace vantrel::testing {
namespace {

using apitest::HttpResponse;
using apitest::ServerProcess;

// Seeded department and GL account ids; the suite adds the accounts 1500 (13) and 7000 (14).
const std::map<std::string, int> kDepartmentID = {
    {"ENG", 1}, {"SALES", 2}, {"MKTG", 3}, {"FINANCE", 4}, {"PRODUCT", 5}};
// The ids 13 and 14 hold because the suite posts 1500 before 7000 right after the twelve seeded
// accounts. Swapping those posts, or seeding another account, would point budgets at the wrong
// account.
const std::map<std::string, int> kGLAccountID = {
    {"4000", 1}, {"4100", 2}, {"5000", 3},  {"5100", 4},  {"6100", 5},  {"6110", 6},  {"6120", 7},
    {"6300", 8}, {"6310", 9}, {"6400", 10}, {"6500", 11}, {"6600", 12}, {"1500", 13}, {"7000", 14},
};

// Returns void because the ASSERT macros need that. A failure ends this helper and marks the test
// as failed, but the caller carries on with its next row.
void post(int port, const std::string& path, const std::string& body) {
  const auto res = apitest::request(port, "POST", path, body);
  ASSERT_TRUE(res.ok()) << res.error;
  ASSERT_EQ(res.status, 201) << path << " " << body << ": " << res.body;
}

// Budgets name their department and account by id, so the codes are looked up in the maps above;
// at() throws for a code that isn't there. The amount is text placed unquoted in the body, so
// "500.005" or "1e300" reaches the server exactly as written.
void budget(int port, int year, const std::string& dept, int period, const std::string& gl,
            const std::string& amount, const std::string& version = "original",
            const std::string& currency = "DKK") {
  post(port, "/api/v1/budgets",
       R"({"fiscal_year":)" + std::to_string(year) + R"(,"fiscal_period":)" +
           std::to_string(period) + R"(,"version":")" + version + R"(","department_id":)" +
           std::to_string(kDepartmentID.at(dept)) + R"(,"gl_account_id":)" +
           std::to_string(kGLAccountID.at(gl)) + R"(,"amount":)" + amount + R"(,"currency":")" +
           currency + R"(","created_by":"test"})");
}

// Ingested actuals name department and account by code, so no id lookup is involved, unlike in
// budget.
void actual(int port, int year, const std::string& dept, int period, const std::string& gl,
            const std::string& amount) {
  post(port, "/api/v1/actuals/ingest",
       R"({"fiscal_year":)" + std::to_string(year) + R"(,"fiscal_period":)" +
           std::to_string(period) + R"(,"dept_code":")" + dept + R"(","gl_code":")" + gl +
           R"(","amount":)" + amount + R"(,"currency":"DKK","source":"test"})");
}

// The API's error body for `message`, its quotes escaped.
std::string errorBody(const std::string& message) {
  std::string escaped;
  // Quotes are the one thing escaped here, so a message must hold no backslash or control
  // character. For example, unknown department "eng" becomes unknown department \"eng\".
  for (char c : message) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return apitest::errorJSON(escaped);
}

// The worked example's ENG lines spread over January to March 2026: the quarter's figures are
// the March example's, and the 999 on "6500" (unbudgeted) is now a line of its own.
const std::string kEngQuarterLines =
    R"({"gl_code":"4000","gl_description":"Subscription Revenue","gl_type":"revenue",)"
    R"("budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
    R"("status":"favourable","unbudgeted":false},)"
    R"({"gl_code":"4100","gl_description":"Professional Services","gl_type":"revenue",)"
    R"("budget":400,"actual":399.5,"variance_abs":-0.5,"variance_pct":-0.13,)"
    R"("status":"unfavourable","unbudgeted":false},)"
    R"({"gl_code":"5000","gl_description":"Cloud Infrastructure","gl_type":"cogs",)"
    R"("budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
    R"("status":"unfavourable","unbudgeted":false},)"
    R"({"gl_code":"6300","gl_description":"Software Subscriptions","gl_type":"opex",)"
    R"("budget":2500,"actual":2500.005,"variance_abs":0.005000000000109139,"variance_pct":0,)"
    R"("status":"on_budget","unbudgeted":false},)"
    R"({"gl_code":"6310","gl_description":"Travel \u0026 Entertainment","gl_type":"opex",)"
    R"("budget":0,"actual":150,"variance_abs":150,"variance_pct":null,)"
    R"("status":"unfavourable","unbudgeted":false},)"
    R"({"gl_code":"6400","gl_description":"Marketing \u0026 Advertising","gl_type":"opex",)"
    R"("budget":1000,"actual":0,"variance_abs":-1000,"variance_pct":-100,)"
    R"("status":"favourable","unbudgeted":false},)"
    R"({"gl_code":"6500","gl_description":"Consulting \u0026 Contractors","gl_type":"opex",)"
    R"("budget":0,"actual":999,"variance_abs":999,"variance_pct":null,)"
    R"("status":"unfavourable","unbudgeted":true})";

const std::string kEngQuarter =
    R"({"fiscal_year":2026,"from_period":1,"to_period":3,"department":"ENG",)"
    R"("version":"original","group":"account","currency":"DKK","lines":[)" +
    kEngQuarterLines +
    R"(],"subtotals":[)"
    R"({"gl_type":"revenue","budget":800,"actual":800,"variance_abs":0,"variance_pct":0,)"
    R"("status":"on_budget"},)"
    R"({"gl_type":"cogs","budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
    R"("status":"unfavourable"},)"
    R"({"gl_type":"opex","budget":3500,"actual":3649.005,"variance_abs":149.0050000000001,)"
    R"("variance_pct":4.26,"status":"unfavourable"}],)"
    R"("net":{"budget":-3100,"actual":-3249.505,"variance_abs":-149.5050000000001,)"
    R"("variance_pct":4.82,"status":"unfavourable"}})"
    "\n";

// One server for the suite; its rows are written once through the API and only read after.
class ReportsApiTest : public ::testing::Test {
 protected:
  // The server is static because gtest makes a new fixture object for each test, while this data
  // should be written once. The tests select by year, department and version, so new rows should
  // use a combination that no expected figure covers.
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
    const int p = server_->port();
    post(p, "/api/v1/gl-accounts",
         R"({"code":"1500","description":"Equipment","type":"capex","favour_high":false})");
    // The leading equals sign, the comma and the quotes are there for the CSV test, where this
    // description must be both quoted and kept from being read as a formula.
    post(p, "/api/v1/gl-accounts",
         R"({"code":"7000","description":"=Rent, \"HQ\"","type":"opex","favour_high":false})");

    // ENG, first quarter of 2026 (see kEngQuarter), and rows the quarter leaves out.
    const struct {
      const char* gl;
      const char* budgets[3];  // "" for no line
      // As with the budgets, an empty string posts nothing for that month.
      const char* actuals[3];
    } eng[] = {
        {"4000", {"100", "100", "200"}, {"100", "100", "200.5"}},
        {"4100", {"150", "150", "100"}, {"150", "150", "99.5"}},
        {"5000", {"200", "200", ""}, {"200", "200.5", ""}},
        {"6300", {"1000", "1000", "500"}, {"1000", "1000", "500.005"}},
        {"6310", {"", "", "0"}, {"50", "50", "50"}},
        {"6400", {"400", "300", "300"}, {"", "", ""}},
        {"6500", {"", "", ""}, {"333", "333", "333"}},
    };
    // The rows add up to the figures in kEngQuarterLines: 4000 has budgets of 100 + 100 + 200 =
    // 400 and actuals of 100 + 100 + 200.5 = 400.5.
    for (const auto& row : eng) {
      for (int m = 0; m < 3; ++m) {
        // The budgets on 6400 are entered in EUR, and the expected report still shows 400 + 300 +
        // 300 = 1000 under DKK. Amounts are summed as they stand, neither converted nor left out.
        const std::string currency = std::string(row.gl) == "6400" ? "EUR" : "DKK";
        // Tests for an empty string, not for a zero amount. The "0" on 6310 in March is posted as
        // a real budget line, which is why that account reports unbudgeted false with a budget of
        // 0, while 6500 has no line at all and reports true.
        if (*row.budgets[m])
          budget(p, 2026, "ENG", m + 1, row.gl, row.budgets[m], "original", currency);
        if (*row.actuals[m]) actual(p, 2026, "ENG", m + 1, row.gl, row.actuals[m]);
      }
    }
    // The amount 7777 is far from the real figures, so a report that took in April or the
    // forecast_1 version by mistake would show it plainly.
    budget(p, 2026, "ENG", 4, "4000", "7777");
    actual(p, 2026, "ENG", 4, "6500", "7777");
    budget(p, 2026, "ENG", 2, "4000", "7777", "forecast_1");
    // Two more departments in the quarter: a capex line (out of the net) and a text that needs
    // quoting in CSV.
    budget(p, 2026, "PRODUCT", 1, "1500", "5000");
    // Capex is listed among the subtotals but must not reach the net, so this pair shows up in one
    // and not in the other.
    actual(p, 2026, "PRODUCT", 1, "1500", "4000");
    budget(p, 2026, "PRODUCT", 3, "4000", "1000");
    actual(p, 2026, "PRODUCT", 3, "4000", "1100");
    budget(p, 2026, "SALES", 2, "7000", "100");
    actual(p, 2026, "SALES", 2, "7000", "80");

    // FINANCE, 2025: a year's original budget, a forecast, actuals to April.
    for (int m = 1; m <= 12; ++m) {
      // Twelve months give 1200 for the original budget and 1320 for forecast_1. The two differ in
      // each month, so a report using the wrong version gives a different figure.
      budget(p, 2025, "FINANCE", m, "6300", "100");
      budget(p, 2025, "FINANCE", m, "6300", "110", "forecast_1");
    }
    // The sum to March is 285. April's 500 stands out, so a forecast through 3 that counted one
    // month too many would jump to 785.
    const char* toDate[] = {"90", "95", "100", "500"};
    for (int m = 1; m <= 4; ++m) actual(p, 2025, "FINANCE", m, "6300", toDate[m - 1]);
    // An actual with no budget in any version, so the forecast has an unbudgeted line to show as
    // well.
    actual(p, 2025, "FINANCE", 2, "6500", "50");

    // An amount too large to sum exactly.
    budget(p, 2024, "MKTG", 5, "5000", "1e300");
    // Year 2024 and department MKTG are used for nothing else here, so the failure this pair
    // causes stays out of the other reports.
    actual(p, 2024, "MKTG", 5, "5000", "10");
  }
  // Destroys the server when the suite ends instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { server_.reset(); }

  static HttpResponse get(const std::string& target) {
    return apitest::request(server_->port(), "GET", target);
  }

  static std::unique_ptr<ServerProcess> server_;
};

std::unique_ptr<ServerProcess> ReportsApiTest::server_;

// The four spellings cover the defaults and the decoding. Empty parameters count as not given, and
// a missing from means 1. Leading zeros are accepted, %2B3 decodes to "+3" and is read as 3, and
// percent escapes work in names as well as values. Where a parameter is repeated the first one
// counts, so the trailing to=9 changes nothing.
TEST_F(ReportsApiTest, WorkedExampleOverAQuarter) {
  // Every one of these reads as 2026, January to March, ENG, "original", by account, JSON.
  const std::string targets[] = {
      "/api/v1/reports/variance?year=2026&from=1&to=3&dept=ENG",
      "/api/v1/reports/variance?dept=ENG&to=3&year=2026&version=&group=&format=",
      "/api/v1/reports/variance?year=02026&from=01&to=%2B3&d%65pt=E%4EG&version=original",
      "/api/v1/reports/variance?year=2026&to=3&dept=ENG&group=account&format=json&to=9",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    apitest::expectJSON(get(target), 200, kEngQuarter);
  }
}

// Department lines show net results, so SALES, with nothing but opex, has -100 against -80: a
// variance of 20, a percentage of 20 / -100 = -20, and a favourable status. For the company,
// revenue is 800 + 1000 = 1800 and opex 3500 + 100 = 3600, so the net budget is 1800 - 400 - 3600
// = -2200. PRODUCT's 5000 of capex appears in the subtotals alone; counting it would give -7200.
TEST_F(ReportsApiTest, GroupingsOfTheWholeCompany) {
  // By department: each department's net result; PRODUCT's capex stays out of it.
  apitest::expectJSON(
      get("/api/v1/reports/variance?year=2026&to=3&group=department"), 200,
      R"({"fiscal_year":2026,"from_period":1,"to_period":3,"department":"","version":"original",)"
      R"("group":"department","currency":"DKK","lines":[)"
      R"({"department":"ENG","budget":-3100,"actual":-3249.505,"variance_abs":-149.5050000000001,)"
      R"("variance_pct":4.82,"status":"unfavourable","unbudgeted":false},)"
      R"({"department":"PRODUCT","budget":1000,"actual":1100,"variance_abs":100,)"
      R"("variance_pct":10,"status":"favourable","unbudgeted":false},)"
      R"({"department":"SALES","budget":-100,"actual":-80,"variance_abs":20,"variance_pct":-20,)"
      R"("status":"favourable","unbudgeted":false}],"subtotals":[)"
      R"({"gl_type":"revenue","budget":1800,"actual":1900,"variance_abs":100,"variance_pct":5.56,)"
      R"("status":"favourable"},)"
      R"({"gl_type":"cogs","budget":400,"actual":400.5,"variance_abs":0.5,"variance_pct":0.13,)"
      R"("status":"unfavourable"},)"
      R"({"gl_type":"opex","budget":3600,"actual":3729.005,"variance_abs":129.0050000000001,)"
      R"("variance_pct":3.58,"status":"unfavourable"},)"
      R"({"gl_type":"capex","budget":5000,"actual":4000,"variance_abs":-1000,"variance_pct":-20,)"
      R"("status":"favourable"}],)"
      R"("net":{"budget":-2200,"actual":-2229.505,"variance_abs":-29.50500000000011,)"
      R"("variance_pct":1.34,"status":"unfavourable"}})"
      "\n");
  // By department and account: the departments in code order, each with its accounts.
  const auto lines = get("/api/v1/reports/variance?year=2026&from=1&to=3&group=line");
  apitest::expectJSONAnswer(lines, 200);
  // Just the start of one line for each department is looked for, since its position in the body
  // is enough to show the order.
  const std::string eng = R"({"department":"ENG","gl_code":"4000",)";
  const std::string product = R"({"department":"PRODUCT","gl_code":"1500",)";
  const std::string sales = R"({"department":"SALES","gl_code":"7000",)";
  EXPECT_LT(lines.body.find(eng), lines.body.find(product)) << lines.body;
  EXPECT_LT(lines.body.find(product), lines.body.find(sales)) << lines.body;
  // The net is the same as in the grouping by department: grouping changes how the lines are
  // split, not what is summed.
  EXPECT_NE(lines.body.find(R"("net":{"budget":-2200,"actual":-2229.505,)"), std::string::npos);
  // No data: empty lists, not null.
  apitest::expectJSON(
      get("/api/v1/reports/variance?year=2031&group=line"), 200,
      R"({"fiscal_year":2031,"from_period":1,"to_period":12,"department":"","version":"original",)"
      R"("group":"line","currency":"DKK","lines":[],"subtotals":[],"net":{"budget":0,"actual":0,)"
      R"("variance_abs":0,"variance_pct":null,"status":"on_budget"}})"
      "\n");
}

TEST_F(ReportsApiTest, ForecastAndVersions) {
  apitest::expectJSON(
      get("/api/v1/reports/forecast?year=2025&through=3&dept=FINANCE"), 200,
      R"({"fiscal_year":2025,"through":3,"department":"FINANCE","version":"forecast_1",)"
      R"("group":"account","currency":"DKK","lines":[)"
      R"({"gl_code":"6300","gl_description":"Software Subscriptions","gl_type":"opex",)"
      R"("actual_to_date":285,"remaining_budget":990,"projected":1275,"budget":1200,)"
      R"("variance_abs":75,"variance_pct":6.25,"status":"unfavourable","unbudgeted":false},)"
      R"({"gl_code":"6500","gl_description":"Consulting \u0026 Contractors","gl_type":"opex",)"
      R"("actual_to_date":50,"remaining_budget":0,"projected":50,"budget":0,)"
      R"("variance_abs":50,"variance_pct":null,"status":"unfavourable","unbudgeted":true}],)"
      R"("subtotals":[{"gl_type":"opex","actual_to_date":335,"remaining_budget":990,)"
      R"("projected":1325,"budget":1200,"variance_abs":125,"variance_pct":10.42,)"
      R"("status":"unfavourable"}],"net":{"actual_to_date":-335,"remaining_budget":-990,)"
      R"("projected":-1325,"budget":-1200,"variance_abs":-125,"variance_pct":10.42,)"
      R"("status":"unfavourable"}})"
      "\n");
  // The rest of the year from the original budget itself, by department.
  apitest::expectJSON(
      get("/api/v1/reports/forecast?year=2025&through=4&version=original&group=department"), 200,
      R"({"fiscal_year":2025,"through":4,"department":"","version":"original",)"
      R"("group":"department","currency":"DKK","lines":[{"department":"FINANCE",)"
      R"("actual_to_date":-835,"remaining_budget":-800,"projected":-1635,"budget":-1200,)"
      R"("variance_abs":-435,"variance_pct":36.25,"status":"unfavourable","unbudgeted":false}],)"
      R"("subtotals":[{"gl_type":"opex","actual_to_date":835,"remaining_budget":800,)"
      R"("projected":1635,"budget":1200,"variance_abs":435,"variance_pct":36.25,)"
      R"("status":"unfavourable"}],"net":{"actual_to_date":-835,"remaining_budget":-800,)"
      R"("projected":-1635,"budget":-1200,"variance_abs":-435,"variance_pct":36.25,)"
      R"("status":"unfavourable"}})"
      "\n");
  // April to June gives 3 * 100 = 300 against 3 * 110 = 330. The base isn't given and falls back
  // to original. Actuals play no part, so April's 500 doesn't show, and a difference between two
  // plans has no status.
  apitest::expectJSON(
      get("/api/v1/reports/versions?year=2025&from=4&to=6&dept=FINANCE&compare=forecast_1"), 200,
      R"({"fiscal_year":2025,"from_period":4,"to_period":6,"department":"FINANCE",)"
      R"("base":"original","compare":"forecast_1","group":"account","currency":"DKK","lines":[)"
      R"({"gl_code":"6300","gl_description":"Software Subscriptions","gl_type":"opex",)"
      R"("base":300,"compare":330,"difference":30,"difference_pct":10}],)"
      R"("subtotals":[{"gl_type":"opex","base":300,"compare":330,"difference":30,)"
      R"("difference_pct":10}],"net":{"base":-300,"compare":-330,"difference":-30,)"
      R"("difference_pct":10}})"
      "\n");
}

// The CSV form carries the lines and leaves out the subtotals and the net.
TEST_F(ReportsApiTest, LinesAsCSV) {
  const auto res = get("/api/v1/reports/variance?year=2026&from=1&to=3&dept=ENG&format=csv");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
  // Rows end in CRLF. A percentage that is null in JSON is an empty cell here, as for 6310 and
  // 6500 with a budget of 0, and the ampersand is written plainly because JSON escaping doesn't
  // apply.
  EXPECT_EQ(res.body,
            "gl_code,gl_description,gl_type,budget,actual,variance_abs,variance_pct,status,"
            "unbudgeted\r\n"
            "4000,Subscription Revenue,revenue,400,400.5,0.5,0.13,favourable,false\r\n"
            "4100,Professional Services,revenue,400,399.5,-0.5,-0.13,unfavourable,false\r\n"
            "5000,Cloud Infrastructure,cogs,400,400.5,0.5,0.13,unfavourable,false\r\n"
            "6300,Software Subscriptions,opex,2500,2500.005,0.005000000000109139,0,on_budget,"
            "false\r\n"
            "6310,Travel & Entertainment,opex,0,150,150,,unfavourable,false\r\n"
            "6400,Marketing & Advertising,opex,1000,0,-1000,-100,favourable,false\r\n"
            "6500,Consulting & Contractors,opex,0,999,999,,unfavourable,true\r\n");
  // Without format, an Accept header that prefers CSV asks for it.
  const auto accepted =
      apitest::request(server_->port(), "GET", "/api/v1/reports/variance?year=2026&to=3&dept=ENG",
                       "", {{"Accept", "text/csv, application/json;q=0.5"}});
  EXPECT_EQ(accepted.header("Content-Type"), "text/csv; charset=utf-8");
  // The request with the Accept header also leaves out from, so equal bodies confirm that default
  // too.
  EXPECT_EQ(accepted.body, res.body);
  // Quoting, and a text a spreadsheet would run as a formula kept as text.
  const auto sales = get("/api/v1/reports/variance?year=2026&dept=SALES&group=line&format=csv");
  // Two separate steps shape the description. An apostrophe goes in front because the text starts
  // with an equals sign, and then the field is quoted and its inner quotes doubled because it
  // holds a comma and quotes.
  EXPECT_EQ(sales.body,
            "department,gl_code,gl_description,gl_type,budget,actual,variance_abs,variance_pct,"
            "status,unbudgeted\r\n"
            "SALES,7000,\"'=Rent, \"\"HQ\"\"\",opex,100,80,-20,-20,favourable,false\r\n");
  // The other reports, and a header alone when there are no lines.
  const struct {
    // With through=12 nothing of the budget remains, so the projection is just the actuals: -835
    // against -1200 is 365 better, and 365 / -1200 gives -30.42 with a favourable status. A single
    // period=7 compares one month, 100 with 110. The year 2031 has no rows, which leaves the
    // header line.
    std::string target, body;
  } cases[] = {
      {"/api/v1/reports/forecast?year=2025&through=12&dept=FINANCE&group=department&format=csv",
       "department,actual_to_date,remaining_budget,projected,budget,variance_abs,variance_pct,"
       "status,unbudgeted\r\nFINANCE,-835,0,-835,-1200,365,-30.42,favourable,false\r\n"},
      {"/api/v1/reports/versions?year=2025&period=7&compare=forecast_1&format=csv",
       "gl_code,gl_description,gl_type,base,compare,difference,difference_pct\r\n"
       "6300,Software Subscriptions,opex,100,110,10,10\r\n"},
      {"/api/v1/reports/versions?year=2031&compare=forecast_1&format=csv",
       "gl_code,gl_description,gl_type,base,compare,difference,difference_pct\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

// Parameters are checked in a fixed order and the first bad one is reported, so a request with a
// bad year, from and group hears about the year. An empty year counts as missing, not as
// malformed. Unlike from, through may be 0, which asks for a forecast with no actuals yet. Version
// names and department codes are matched with their case, so "Forecast_1" and "eng" are refused.
TEST_F(ReportsApiTest, ParameterErrorsNameTheParameter) {
  const std::string versions = "must be original, forecast_1, forecast_2 or forecast_3";
  const struct {
    // The target leaves out the common path, which the loop below adds; parameter and rule are the
    // two parts that vary in the message.
    std::string target, parameter, rule;
  } cases[] = {
      {"variance", "year", "required"},
      {"variance?year=", "year", "required"},
      {"variance?year=abc", "year", "must be 1 to 9999"},
      {"variance?year=2026.0", "year", "must be 1 to 9999"},
      {"variance?year=+2026", "year", "must be 1 to 9999"},  // '+' is a space
      {"variance?year=0", "year", "must be 1 to 9999"},
      {"variance?year=99999999999999999999", "year", "must be 1 to 9999"},
      {"variance?year=2026&from=0", "from", "must be 1 to 12"},
      {"variance?year=2026&to=13", "to", "must be 1 to 12"},
      {"variance?year=2026&from=x", "from", "must be 1 to 12"},
      {"variance?year=2026&from=5&to=3", "from", "must not be after to"},
      {"variance?year=2026&period=13", "period", "must be 1 to 12"},
      {"variance?year=2026&period=3&from=1", "period", "must not be given with from or to"},
      {"variance?year=2026&version=Forecast_1", "version", versions},
      {"variance?year=2026&group=dept", "group", "must be account, line or department"},
      {"variance?year=2026&format=xml", "format", "must be json or csv"},
      {"variance?year=2026&dept=eng", "dept", R"(unknown department "eng")"},
      {"variance?year=abc&from=13&group=x", "year", "must be 1 to 9999"},  // the first one
      {"forecast?year=2026", "through", "required"},
      {"forecast?year=2026&through=13", "through", "must be 0 to 12"},
      {"forecast?year=2026&through=-1", "through", "must be 0 to 12"},
      {"forecast?through=3", "year", "required"},
      {"forecast?year=2026&through=3&version=budget", "version", versions},
      {"forecast?year=2026&through=3&format=csv&dept=NOPE", "dept", R"(unknown department "NOPE")"},
      {"versions?year=2026", "compare", "required"},
      {"versions?year=2026&compare=forecast_4", "compare", versions},
      {"versions?year=2026&compare=forecast_1&base=x", "base", versions},
      {"versions?year=2026&compare=forecast_1&from=12&to=1", "from", "must not be after to"},
  };
  // Errors are JSON even for the case that asks for CSV.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    apitest::expectJSON(get("/api/v1/reports/" + c.target), 400,
                        errorBody("invalid query parameter \"" + c.parameter + "\": " + c.rule));
  }
  // A sum the report cannot hold exactly is a failure, not a bad request, in every grouping.
  for (const char* query : {"format=json", "format=csv", "group=department"}) {
    SCOPED_TRACE(query);
    // The budget of 1e300 is far above 2^61, which is about 2.3e18. The three queries cover both
    // output formats and the grouping by department, so none of them may answer with a rounded
    // sum.
    apitest::expectJSON(
        get(std::string("/api/v1/reports/variance?year=2024&dept=MKTG&") + query), 500,
        apitest::errorJSON(
            "report: amounts of 2^61 or more in magnitude cannot be summed exactly"));
  }
}

// The reports can only be read, so other methods get 405 with GET and HEAD allowed, while a
// trailing slash or the bare parent path matches no route.
TEST_F(ReportsApiTest, RouterAnswers) {
  const std::string target = "/api/v1/reports/variance?year=2026&to=3&dept=ENG";
  const auto head = apitest::request(server_->port(), "HEAD", target);
  ASSERT_TRUE(head.ok()) << head.error;
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD must announce the length that GET would send, so the size of the known GET answer, final
  // newline included, is the expected value.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kEngQuarter.size()));
  const struct {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/api/v1/reports/variance", 405, "GET, HEAD"},
      {"DELETE", "/api/v1/reports/forecast", 405, "GET, HEAD"},
      {"PUT", "/api/v1/reports/versions", 405, "GET, HEAD"},
      {"GET", "/api/v1/reports/variance/", 404, ""},
      {"GET", "/api/v1/reports", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto res = apitest::request(server_->port(), c.method, c.target);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    // Compared for the 404 cases as well, where the expected text is empty.
    EXPECT_EQ(res.header("Allow"), c.allow);
  }
}

// Answers are made again whenever the data behind them changed, whether through this server or
// by another process writing the file; repeating a request never shows older figures.
class ReportsFreshnessTest : public ::testing::Test {
 protected:
  // Each test gets a server of its own because these tests change the data they read. The budget
  // of 100 is the one that the expected figures below are built on.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
    budget(server_->port(), 2026, "ENG", 4, "4000", "100");
  }

  // The body differs in nothing but the amount, so ingesting it again replaces the earlier actual:
  // the tests expect the latest amount and not a running sum.
  static std::string ingestBody(int amount) {
    return R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"4000",)"
           R"("amount":)" +
           std::to_string(amount) + R"(,"currency":"DKK","source":"test"})";
  }

  // The figures of the one line, a subtotal or the net: budget 100 against `actual`.
  static std::string figures(int actual, bool favourHigh = true) {
    // With a budget of 100 the variance and its percentage are the same number, so one text serves
    // both. An actual of 130 gives 30 and 30 percent, and 90 gives -10 and -10.
    const std::string v = std::to_string(actual - 100);
    // There is no on_budget branch, so callers must not pass 100. The amounts used here are 90 and
    // 101 to 130.
    const bool good = favourHigh ? actual > 100 : actual < 100;
    return R"("budget":100,"actual":)" + std::to_string(actual) + R"(,"variance_abs":)" + v +
           R"(,"variance_pct":)" + v + R"(,"status":")" + (good ? "favourable" : "unfavourable") +
           R"(")";
  }
  // ENG, April 2026, by account.
  static std::string byAccount(const std::string& description, int actual) {
    // One revenue account is all there is, so its line, the subtotal and the net share the same
    // figures.
    return R"({"fiscal_year":2026,"from_period":4,"to_period":4,"department":"ENG",)"
           R"("version":"original","group":"account","currency":"DKK","lines":[)"
           R"({"gl_code":"4000","gl_description":")" +
           description + R"(","gl_type":"revenue",)" + figures(actual) +
           R"(,"unbudgeted":false}],"subtotals":[{"gl_type":"revenue",)" + figures(actual) +
           R"(}],"net":{)" + figures(actual) + "}}\n";
  }
  // The same month by department, from the kept totals: the net of ENG.
  static std::string byDepartment(int actual, bool revenue = true) {
    // The opex form puts a minus sign in front of the number, so the actual must be positive. With
    // 90 the net is -100 against -90: the variance is 100 - 90 = 10, the percentage 10 / -100 =
    // -10, and spending less is favourable. The subtotal is not negated, so its variance is -10.
    const std::string type = revenue ? "revenue" : "opex";
    // As opex the account costs: the net is its negative, and above budget is good.
    const std::string net = revenue ? figures(actual)
                                    : R"("budget":-100,"actual":-)" + std::to_string(actual) +
                                          R"(,"variance_abs":)" + std::to_string(100 - actual) +
                                          R"(,"variance_pct":)" + std::to_string(actual - 100) +
                                          R"(,"status":")" +
                                          (actual < 100 ? "favourable" : "unfavourable") + R"(")";
    return R"({"fiscal_year":2026,"from_period":4,"to_period":4,"department":"",)"
           R"("version":"original","group":"department","currency":"DKK","lines":[)"
           R"({"department":"ENG",)" +
           net + R"(,"unbudgeted":false}],"subtotals":[{"gl_type":")" + type + R"(",)" +
           figures(actual, revenue) + R"(}],"net":{)" + net + "}}\n";
  }

  // A single period stands for a range of one month, which the answer shows as from_period 4 and
  // to_period 4.
  static constexpr const char* kByAccount = "/api/v1/reports/variance?year=2026&period=4&dept=ENG";
  static constexpr const char* kByDepartment =
      "/api/v1/reports/variance?year=2026&period=4&group=department";
  static constexpr const char* kCSV =
      "/api/v1/reports/variance?year=2026&period=4&dept=ENG&format=csv";
  // With through=4 the month's actual falls in actual_to_date, so this report also has to follow
  // each ingest.
  static constexpr const char* kForecast =
      "/api/v1/reports/forecast?year=2026&through=4&version=original&dept=ENG";

  // Held by pointer so that the process starts in SetUp, where a failed start can be reported.
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ReportsFreshnessTest, WritesThroughTheServerShowAtOnceOnEveryConnection) {
  // Writer and readers on connections of their own, served by different threads.
  apitest::Client writer(server_->port());
  // Clients are kept for the whole test, so a reader comes back on the connection that has already
  // seen the older amounts.
  std::vector<std::unique_ptr<apitest::Client>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<apitest::Client>(server_->port()));
  // Thirty writes, each with a new amount, so an answer left over from any earlier round differs
  // from the one expected.
  for (int amount = 101; amount <= 130; ++amount) {
    SCOPED_TRACE(amount);
    // The writer waits for its 201 before any reader asks, so the new figure is already due in the
    // first read.
    const auto ingested = writer.request("POST", "/api/v1/actuals/ingest", ingestBody(amount));
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    // For 101 this is "4000,Subscription Revenue,revenue,100,101,1,". The final comma closes the
    // number, so a longer one can't match.
    const std::string csvLine = "4000,Subscription Revenue,revenue,100," + std::to_string(amount) +
                                "," + std::to_string(amount - 100) + ",";
    for (auto& reader : readers) {
      // Twice: the second may come from what the first left behind.
      for (int repeat = 0; repeat < 2; ++repeat) {
        ASSERT_EQ(reader->request("GET", kByAccount).body,
                  byAccount("Subscription Revenue", amount));
        ASSERT_EQ(reader->request("GET", kByDepartment).body, byDepartment(amount));
        const auto csv = reader->request("GET", kCSV);
        ASSERT_NE(csv.body.find(csvLine), std::string::npos) << csv.body;
        const auto forecast = reader->request("GET", kForecast);
        // Here too the comma ends the number. A piece of the body is enough, because the test is
        // about the amount being current and not about the layout.
        ASSERT_NE(forecast.body.find(R"("actual_to_date":)" + std::to_string(amount) + ","),
                  std::string::npos)
            << forecast.body;
      }
    }
  }
}

TEST_F(ReportsFreshnessTest, ChangesMadeByAnotherProcessShowOnTheNextRequest) {
  // Gives the later UPDATE statements a row to change. The amount differs from the values they
  // set, so an old answer can't pass for a new one.
  ASSERT_EQ(
      apitest::request(server_->port(), "POST", "/api/v1/actuals/ingest", ingestBody(110)).status,
      201);
  struct Step {
    std::string sql;  // run by this test process on the file, beside the server
    std::string target;
    std::string expected;
  };
  // The steps build on each other and their order matters. The 90 from the second still holds in
  // the third and fourth, and the last takes away the code that the by-account request names. The
  // fourth changes the type alone and leaves favour_high as it was, yet 90 against 100 is expected
  // to be favourable in the subtotal, because that is judged by the type.
  const Step steps[] = {
      {"UPDATE actuals SET amount = 130", kByAccount, byAccount("Subscription Revenue", 130)},
      {"UPDATE actuals SET amount = 90", kByDepartment, byDepartment(90)},
      {"UPDATE gl_accounts SET description = 'Renamed' WHERE code = '4000'", kByAccount,
       byAccount("Renamed", 90)},
      // The kept totals follow a change of the account's type made by another process.
      {"UPDATE gl_accounts SET type = 'opex' WHERE code = '4000'", kByDepartment,
       byDepartment(90, false)},
      {"UPDATE departments SET code = 'ENX' WHERE code = 'ENG'", kByAccount,
       errorBody(R"(invalid query parameter "dept": unknown department "ENG")")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    // Several connections, so every reader thread of the server has seen the older data.
    for (int i = 0; i < 4; ++i) apitest::request(server_->port(), "GET", step.target);
    // Runs between the two loops on purpose: the requests before it leave the server with the
    // older figures, and it isn't told of the change. The requests after it must find out for
    // themselves that the file was written.
    apitest::queryDatabase(server_->dbPath(), step.sql);
    // Repeated on new connections, so that one up-to-date answer can't hide a stale one from
    // another thread.
    for (int i = 0; i < 4; ++i) {
      const auto res = apitest::request(server_->port(), "GET", step.target);
      ASSERT_TRUE(res.ok()) << res.error;
      EXPECT_EQ(res.body, step.expected);
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
