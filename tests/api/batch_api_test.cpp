// The batch imports: JSON and CSV bodies, their counts, merge and replace, dry runs, rows
// rejected all or nothing (also in the middle of a large batch), unreadable bodies, and the
// CSV round trip from one database's export into a fresh one.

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

constexpr const char* kActualsBatch = "/api/v1/actuals/batch";
constexpr const char* kBudgetsBatch = "/api/v1/budgets/batch";
// Sent with the CSV posts; post() sends JSON bodies with an empty header list instead, so this
// header is what marks a body as CSV.
const HeaderList kCsv = {{"Content-Type", "text/csv; charset=utf-8"}};

// Every literal data row for actuals below follows this column order with seven cells; the test of
// a row with eight cells counts on that number.
constexpr const char* kActualsHeader =
    "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\r\n";
// An empty version cell is stored as original and an empty currency cell as DKK, so many rows
// below leave them blank. The commas must stay, since cells are matched to the header by count.
constexpr const char* kBudgetsHeader =
    "dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency,notes,created_by\r\n";

// Builds the whole body of a 200 answer to the byte, trailing newline included, for an exact
// comparison. The change_set member is absent on purpose: post() has already checked and cut it.
std::string counts(int rows, int inserted, int updated, int unchanged, int deleted,
                   bool dryRun = false) {
  return "{\"rows\":" + std::to_string(rows) + ",\"inserted\":" + std::to_string(inserted) +
         ",\"updated\":" + std::to_string(updated) + ",\"unchanged\":" + std::to_string(unchanged) +
         ",\"deleted\":" + std::to_string(deleted) + ",\"dry_run\":" + (dryRun ? "true" : "false") +
         "}\n";
}

// The seed's twelve GL account codes.
const char* const kGL[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                           "6120", "6300", "6310", "6400", "6500", "6600"};

// Row `i` of a large actuals file: a key of its own for every i (5 departments, 12 accounts,
// 12 months, then the next year), the amount i.25.
std::string actualRow(int i) {
  // The index works like a number with mixed digits: department turns fastest, then account, month
  // and year. For i = 12344 that is 12344 % 5 = 4 (PRODUCT), 2468 % 12 = 8 (6310), 205 % 12 = 1
  // (month 2) and 12344 / 720 = 17 (2017), so the row is "PRODUCT,6310,2017,2,12344.25,DKK,file".
  static const char* kDept[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
  return std::string(kDept[i % 5]) + "," + kGL[(i / 5) % 12] + "," +
         std::to_string(2000 + i / 720) + "," + std::to_string(1 + (i / 60) % 12) + "," +
         std::to_string(i) + ".25,DKK,file\r\n";
}

// gtest constructs a new fixture, and with it a new server_, for each test. The tests depend on
// this: they expect budget and actual tables without rows at the start, and ids that count from 1.
class BatchApiTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test posts to a server that
  // did not come up.
  void SetUp() override { ASSERT_TRUE(server_.waitReady()) << server_.stderrText(); }

  // The answer, with the change set a stored batch names (the one of its X-Change-Set header,
  // null when it stored nothing) checked and left out, as the bodies below are written.
  HttpResponse post(const std::string& target, const std::string& body, bool csv = true) {
    HttpResponse res = request(server_.port(), "POST", target, body, csv ? kCsv : HeaderList{});
    const std::string header = res.header("X-Change-Set");
    // With a header of 7 the body must end in ,"change_set":7} and a newline; without the header
    // it must end in null.
    const std::string member = ",\"change_set\":" + (header.empty() ? "null" : header) + "}\n";
    // There is no assertion here. When the member and the header disagree, the body keeps its
    // change_set and the caller's exact comparison fails on it. Answers other than 200 pass
    // through untouched.
    if (res.status == 200 && res.body.ends_with(member)) {
      res.body.replace(res.body.size() - member.size(), member.size(), "}\n");
    }
    return res;
  }
  // First column of the first row as text, so counts are compared with strings such as "4".
  std::string sql(const std::string& statement) { return queryValue(server_.dbPath(), statement); }
  // One string for each row, its columns joined by "|", as in "45000.0|EUR|corrected". The order
  // is the query's, so a query that can return several rows needs ORDER BY.
  std::vector<std::string> rows(const std::string& statement) {
    return queryDatabase(server_.dbPath(), statement);
  }

  ServerProcess server_;
};

TEST_F(BatchApiTest, MergeCountsInsertsUpdatesAndUnchangedRows) {
  // Three different keys, since an actual is identified by department, account, year and month;
  // amount, currency and source are not part of the key.
  const std::string month = std::string(kActualsHeader) +
                            "ENG,6100,2026,3,309200,DKK,payroll\r\n"
                            "ENG,5000,2026,3,44850.75,DKK,cloud\r\n"
                            "SALES,6100,2026,3,1000,DKK,payroll\r\n";
  expectJSON(post(kActualsBatch, month), 200, counts(3, 3, 0, 0, 0));
  // The same bytes again match the stored rows in key and values, so all three count as unchanged
  // and none as updated.
  expectJSON(post(kActualsBatch, month), 200, counts(3, 0, 0, 3, 0));
  // A replaced figure takes the row's amount, currency and source; its id stays.
  const std::string id = sql("SELECT id FROM actuals WHERE amount = 44850.75");
  // The 5000 row has a stored key with other values and counts as updated; the 6100 row equals
  // what is stored. The SALES row is not in this batch, and merge, the default mode, leaves it
  // alone, hence 0 deleted.
  expectJSON(
      post(kActualsBatch, std::string(kActualsHeader) + "ENG,5000,2026,3,45000,EUR,corrected\r\n"
                                                        "ENG,6100,2026,3,309200,DKK,payroll\r\n"),
      200, counts(2, 0, 1, 1, 0));
  // Account 5000 is the third seed code and so has id 3. A single row with the earlier id shows
  // that the figure was changed in place, not deleted and inserted again.
  EXPECT_EQ(rows("SELECT id, amount, currency, source FROM actuals WHERE gl_account_id = 3"),
            (std::vector<std::string>{id + "|45000.0|EUR|corrected"}));

  // The same through a JSON array; keys in any order and case, unknown ones skipped.
  expectJSON(post(kActualsBatch,
                  R"([{"Amount":7,"dept_code":"MKTG","gl_code":"6400","fiscal_year":2026,)"
                  R"("fiscal_period":3,"campaign":"spring"}])",
                  false),
             200, counts(1, 1, 0, 0, 0));
  // Three rows from the first CSV and one from the JSON array; the repeated and corrected rows
  // added none.
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "4");
}

TEST_F(BatchApiTest, BudgetLinesUpdateAmountCurrencyAndNotes) {
  // Both lines share department, account, year and month and differ in version, which is part of a
  // budget line's key, so neither updates the other and both are inserted.
  const std::string lines = std::string(kBudgetsHeader) +
                            "ENG,6100,2026,3,,310000,,Q1 hires,ann\r\n"
                            "ENG,6100,2026,3,forecast_1,320000,EUR,,ann\r\n";
  expectJSON(post(kBudgetsBatch, lines), 200, counts(2, 2, 0, 0, 0));
  EXPECT_EQ(rows("SELECT version, amount, currency, notes, created_by FROM budgets ORDER BY id"),
            (std::vector<std::string>{"original|310000.0|DKK|Q1 hires|ann",
                                      "forecast_1|320000.0|EUR||ann"}));
  // Version is written out here but was blank in the first import. The row still finds that line,
  // because the blank was stored as original; without that the count would be one insert.
  expectJSON(post(kBudgetsBatch, std::string(kBudgetsHeader) +
                                     "ENG,6100,2026,3,original,315000,SEK,revised,bob\r\n"),
             200, counts(1, 0, 1, 0, 0));
  // Id 1 is the line of the first import, so the update kept the row; forecast_1 has id 2 and is
  // not named by this batch.
  EXPECT_EQ(rows("SELECT amount, currency, notes FROM budgets WHERE id = 1"),
            std::vector<std::string>{"315000.0|SEK|revised"});
}

TEST_F(BatchApiTest, DryRunCountsAndStoresNothing) {
  // The counts are those a real run would give, one insert here, with dry_run true as the only
  // difference. Nothing is stored, so post() finds no X-Change-Set header and requires a null
  // change_set.
  expectJSON(post(std::string(kActualsBatch) + "?dry_run=true",
                  std::string(kActualsHeader) + "ENG,6100,2026,3,1,DKK,x\r\n"),
             200, counts(1, 1, 0, 0, 0, true));
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), "0");
  // Both parameters together: replace must respect the dry run as well. The table is empty, so
  // there is nothing for it to count as deleted.
  expectJSON(post(std::string(kBudgetsBatch) + "?dry_run=true&mode=replace",
                  std::string(kBudgetsHeader) + "ENG,6100,2026,3,,1,,,\r\n"),
             200, counts(1, 1, 0, 0, 0, true));
  EXPECT_EQ(sql("SELECT count(*) FROM budgets"), "0");
}

// Replace makes the batch the whole truth for each department and month (actuals) or
// department, year and version (budgets) it names; nothing outside those is touched.
TEST_F(BatchApiTest, ReplaceDeletesWhatTheBatchLeavesOut) {
  // Three ENG rows in March, one ENG row in April and one SALES row in March: the last two lie
  // just outside the department and month that the replace below names.
  expectJSON(post(kActualsBatch, std::string(kActualsHeader) + "ENG,6100,2026,3,1,DKK,a\r\n"
                                                               "ENG,5000,2026,3,2,DKK,a\r\n"
                                                               "ENG,6300,2026,3,3,DKK,a\r\n"
                                                               "ENG,6300,2026,4,4,DKK,a\r\n"
                                                               "SALES,6300,2026,3,5,DKK,a\r\n"),
             200, counts(5, 5, 0, 0, 0));
  // The batch names only ENG in 2026-03. Its 6100 row is already stored and unchanged; 5000 and
  // 6300 of that month are missing from the batch and are the 2 deleted.
  expectJSON(post(std::string(kActualsBatch) + "?mode=replace",
                  std::string(kActualsHeader) + "ENG,6100,2026,3,1,DKK,a\r\n"),
             200, counts(1, 0, 0, 1, 2));
  EXPECT_EQ(rows("SELECT amount FROM actuals ORDER BY id"),
            (std::vector<std::string>{"1.0", "4.0", "5.0"}));

  // Amounts 1 and 2 share ENG, 2026 and original; 3 differs in version and 4 in year, so each of
  // these two tests one part of the replaced scope.
  expectJSON(post(kBudgetsBatch, std::string(kBudgetsHeader) + "ENG,6100,2026,1,,1,,,\r\n"
                                                               "ENG,6100,2026,2,,2,,,\r\n"
                                                               "ENG,6100,2026,2,forecast_1,3,,,\r\n"
                                                               "ENG,6100,2027,2,,4,,,\r\n"),
             200, counts(4, 4, 0, 0, 0));
  // For budgets the scope is the whole year, not the month: a single December row removes the
  // lines of January and February, although it names neither those months nor their account.
  expectJSON(post(std::string(kBudgetsBatch) + "?mode=replace",
                  std::string(kBudgetsHeader) + "ENG,5000,2026,12,original,9,,,\r\n"),
             200, counts(1, 1, 0, 0, 2));
  EXPECT_EQ(rows("SELECT amount FROM budgets ORDER BY id"),
            (std::vector<std::string>{"3.0", "4.0", "9.0"}));
}

// One bad row rejects the batch, wherever it is: nothing of it is stored, and the answer names
// every bad row (the first 100) by its number.
TEST_F(BatchApiTest, BadRowsInTheMiddleOfALargeBatchStoreNothing) {
  // One row is stored first, so that the rejected batches have something they could damage, and so
  // that the final import meets one row it already knows.
  expectJSON(post(kActualsBatch, std::string(kActualsHeader) + actualRow(0)), 200,
             counts(1, 1, 0, 0, 0));
  const auto before = rows("SELECT id, amount FROM actuals ORDER BY id");
  ASSERT_EQ(before.size(), 1u);

  std::string body = kActualsHeader;
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    if (i == 12344) {
      body += "NOPE,6100,2026,3,1,DKK,x\r\n";
    } else if (i == 30000) {
      body += "ENG,6100,2026,13,1,DKK,x\r\n";
    } else if (i == 45000) {
      body += actualRow(7);  // the key of row 8 again
    } else if (i == 59998) {
      body += "ENG,6100,2026,3,12,5,DKK,x\r\n";  // "12,5": one cell too many
    } else {
      body += actualRow(i);
    }
  }
  expectJSON(post(kActualsBatch, body), 400,
             errorJSON("invalid request body: line 60000: 8 cells where the header has 7"));

  // The searched text is 20 characters long and is replaced by an amount too large for a double.
  // The row then has seven cells again, so the file can be read and the row checks get their turn.
  body.replace(body.rfind("ENG,6100,2026,3,12,5"), 20, "ENG,6100,2026,3,1e999");
  // The rows come in file order, one error each. Row 59999 also repeats the key of row 18861
  // (18860 = 26 * 720 + 2 * 60 + 4 * 5, so ENG, 6100, 2026, month 3), but the answer names only
  // its amount.
  expectJSON(post(kActualsBatch, body), 422,
             "{\"error\":\"4 rows rejected\",\"rows\":["
             "{\"row\":12345,\"error\":\"department \\\"NOPE\\\" not found\"},"
             "{\"row\":30001,\"error\":\"fiscal_period 13 is outside 1 to 12\"},"
             "{\"row\":45001,\"error\":\"the same department, GL account, year and month as "
             "row 8\"},"
             "{\"row\":59999,\"error\":\"amount \\\"1e999\\\" is not a finite number\"}]}\n");
  // The other 59996 rows were valid and must be absent too; comparing ids and amounts also shows
  // that the row stored beforehand was not rewritten.
  EXPECT_EQ(rows("SELECT id, amount FROM actuals ORDER BY id"), before);

  // The same file without its bad rows goes in whole.
  body = kActualsHeader;
  for (int i = 0; i < n; ++i) body += actualRow(i);
  // actualRow(0) has been stored since the start of the test, so it counts as unchanged and the
  // other 59999 as inserted.
  expectJSON(post(kActualsBatch, body), 200, counts(n, n - 1, 0, 1, 0));
  EXPECT_EQ(sql("SELECT count(*) FROM actuals"), std::to_string(n));
}

TEST_F(BatchApiTest, OnlyTheFirstHundredRowErrorsAreListed) {
  std::string body = kBudgetsHeader;
  // Periods run from 13 to 162, all out of range, so row r carries period 12 + r and each listed
  // error can be told from its neighbours.
  for (int i = 0; i < 150; ++i) body += "ENG,6100,2026," + std::to_string(13 + i) + ",,1,,,\r\n";
  auto res = post(kBudgetsBatch, body);
  expectJSONAnswer(res, 422);
  // The number in the text is the full count of 150, although the list stops earlier.
  EXPECT_TRUE(res.body.starts_with(
      "{\"error\":\"150 rows rejected\",\"rows\":[{\"row\":1,\"error\":\"fiscal_period 13 is "
      "outside 1 to 12\"},"))
      << res.body.substr(0, 200);
  // Row 100 has period 112. The closing brackets belong to the match: they prove that no row 101
  // follows.
  EXPECT_TRUE(
      res.body.ends_with("{\"row\":100,\"error\":\"fiscal_period 112 is outside 1 to 12\"}]}\n"))
      << res.body.substr(res.body.size() - 200);
  EXPECT_EQ(sql("SELECT count(*) FROM budgets"), "0");
}

TEST_F(BatchApiTest, RowRulesOfBothEndpoints) {
  struct Case {
    const char* target;
    std::string body;
    bool csv;
    std::string rowsJSON;  // the "rows" array of the 422
  };
  // The raw strings use the delimiter j because the first message contains a parenthesis followed
  // by a quote, which would end a plain raw string. In the second case a blank version and a
  // written original are the same key, and the error falls on the later row.
  const Case cases[] = {
      {kBudgetsBatch, std::string(kBudgetsHeader) + "ENG,6100,2026,3,draft,1,,,\r\n", true,
       R"j([{"row":1,"error":"unknown version \"draft\" (original, forecast_1, forecast_2 or forecast_3)"}])j"},
      {kBudgetsBatch,
       std::string(kBudgetsHeader) + "ENG,6100,2026,3,,1,,,\r\nENG,6100,2026,3,original,2,,,\r\n",
       true,
       R"j([{"row":2,"error":"the same department, GL account, year, month and version as row 1"}])j"},
      {kBudgetsBatch, std::string(kBudgetsHeader) + "ENG,9999,2026,3,,1,,,\r\n", true,
       R"j([{"row":1,"error":"GL account \"9999\" not found"}])j"},
      {kActualsBatch, std::string(kActualsHeader) + "ENG,6100,2026,3,,DKK,x\r\n", true,
       R"j([{"row":1,"error":"missing amount"}])j"},
      {kActualsBatch, std::string(kActualsHeader) + "ENG,6100,2026,3,twelve,DKK,x\r\n", true,
       R"j([{"row":1,"error":"amount \"twelve\" is not a number"}])j"},
      {kActualsBatch,
       R"j([{"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,"fiscal_period":3,"amount":"5"},)j"
       R"j( 42])j",
       false,
       R"j([{"row":1,"error":"cannot read a string into number field \"amount\""},)j"
       R"j({"row":2,"error":"not an object but a number"}])j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = post(c.target, c.body, c.csv);
    // Each rejected row is one object and no message contains a brace, so counting "{" gives the
    // number for the error text: 1 yields "1 row rejected", the JSON case with its two bad
    // elements "2 rows rejected".
    const std::size_t n = std::count(c.rowsJSON.begin(), c.rowsJSON.end(), '{');
    expectJSON(res, 422,
               "{\"error\":\"" + std::to_string(n) + (n == 1 ? " row" : " rows") +
                   " rejected\",\"rows\":" + c.rowsJSON + "}\n");
  }
  // One sum over both tables, since the cases go to both endpoints; none may have left a row.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM actuals) + (SELECT count(*) FROM budgets)"), "0");
}

TEST_F(BatchApiTest, UnreadableBodiesAndParametersAre400) {
  struct Case {
    std::string target, body;
    bool csv;
    std::string error;
  };
  // The error texts are already escaped as they stand inside the JSON answer. Offsets count from
  // 0: in the first body the stray "}" is the 41st character, so offset 40. The two parameter
  // cases send a valid empty array, so that only the parameter can be at fault.
  const Case cases[] = {
      {kActualsBatch, R"([{"dept_code":"ENG"},{"dept_code":"ENG",}])", false,
       "invalid request body: invalid character '}' looking for beginning of object key string "
       "at offset 40"},
      {kActualsBatch, R"({"dept_code":"ENG"})", false,
       "invalid request body: a JSON array of rows expected, not an object"},
      {kActualsBatch, "", false, "invalid request body: empty input"},
      {kBudgetsBatch, std::string(kBudgetsHeader) + "ENG,6100,2026,3,,\"1,,,\r\n", true,
       "invalid request body: line 2: quoted cell not closed"},
      {kBudgetsBatch, "dept_code,gl_code,fiscal_year,amount\r\n", true,
       "invalid request body: line 1: no \\\"fiscal_period\\\" column"},
      {kBudgetsBatch, "", true, "invalid request body: no header row"},
      {std::string(kActualsBatch) + "?mode=overwrite", "[]", false,
       "invalid query parameter \\\"mode\\\": must be merge or replace"},
      {std::string(kBudgetsBatch) + "?dry_run=1", "[]", false,
       "invalid query parameter \\\"dry_run\\\": must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    expectJSON(post(c.target, c.body, c.csv), 400, "{\"error\":\"" + c.error + "\"}\n");
  }
  // An empty batch is a batch of no rows.
  expectJSON(post(kActualsBatch, "[]", false), 200, counts(0, 0, 0, 0, 0));
  // A header without rows is a valid empty batch, unlike the wholly empty CSV body above, which
  // has no header row and is a 400.
  expectJSON(post(kBudgetsBatch, kBudgetsHeader), 200, counts(0, 0, 0, 0, 0));
}

// Texts that need quotes or look like formulas, and codes that do, come back the same after an
// export from one database and an import into a fresh one with the same reference data; so do
// the amounts, to the last bit.
TEST(BatchRoundTrip, CsvExportImportsIntoAFreshDatabaseAsTheSameRecords) {
  // Two servers with a database each, which is why this test does without the fixture and its
  // single server.
  ServerProcess from;
  ServerProcess to;
  ASSERT_TRUE(from.waitReady()) << from.stderrText();
  ASSERT_TRUE(to.waitReady()) << to.stderrText();
  // Rows refer to departments by code, so the target needs this one before the import. Its leading
  // "-" is a character that spreadsheets read as the start of a formula.
  for (ServerProcess* s : {&from, &to}) {
    auto res = request(s->port(), "POST", "/api/v1/departments",
                       R"({"code":"-OPS","name":"Operations","cost_center":"CC-9"})");
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // A leading apostrophe guards a text that looks like a formula and is taken off on import: '=1+2
  // is stored as =1+2. The other cells cover doubled quotes, a line break inside quotes, a leading
  // tab, UTF-8 beyond ASCII, and amounts that are tiny, huge or not exact in binary.
  const std::string budgets =
      std::string(kBudgetsHeader) +
      "ENG,6100,2026,3,,310000.1,,\"plan, \"\"A\"\"\r\nline two\",ann\r\n"
      "-OPS,5000,2026,3,forecast_3,-0.000123,EUR,'=1+2,''@bob\r\n"
      "SALES,4100,2026,4,forecast_1,1e21,DKK,\t tab first,\r\n"
      "SALES,4100,2026,5,forecast_1,0.1,DKK,caf\xC3\xA9 \xE2\x82\xAC,'-x\r\n";
  const std::string actuals = std::string(kActualsHeader) +
                              "ENG,6100,2026,3,309200.3333333333,DKK,'+payroll\r\n"
                              "-OPS,6300,2026,3,-5,,\"multi\nline\"\r\n"
                              "SALES,5000,2026,12,123456789.125,SEK,'''=x\r\n";
  // If either import failed, the comparisons below would have nothing to compare, so both are
  // fatal.
  ASSERT_EQ(request(from.port(), "POST", kBudgetsBatch, budgets, kCsv).status, 200);
  ASSERT_EQ(request(from.port(), "POST", kActualsBatch, actuals, kCsv).status, 200);

  for (const char* list : {"/api/v1/budgets", "/api/v1/actuals"}) {
    SCOPED_TRACE(list);
    auto exported = request(from.port(), "GET", std::string(list) + "?format=csv");
    ASSERT_EQ(exported.status, 200);
    // The exported body goes in unedited. It also carries time columns that the batch headers
    // above lack, and the import must accept the file with them.
    auto imported = request(to.port(), "POST", std::string(list) + "/batch", exported.body, kCsv);
    ASSERT_EQ(imported.status, 200) << imported.body;
    // The same file again from the fresh database, but for the times of the import.
    auto again = request(to.port(), "GET", std::string(list) + "?format=csv");
    // Both sides have their UTC times replaced by the same letter, because the second database
    // stamps its rows at its own import; all other bytes must agree.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_EQ(std::regex_replace(again.body, stamp, "T"),
              std::regex_replace(exported.body, stamp, "T"));
  }
  // Every bit of an amount (SQLite's quote; PostgreSQL's own text is the shortest exact one)
  // and every byte of a text.
  const std::string amount = byEngine("quote(amount)", "amount::text");
  // Hex text makes tabs, line breaks and separators visible in a comparison: "A" becomes 41 on
  // both engines.
  const auto bytes = [](const std::string& column) {
    return byEngine("hex(" + column + ")", "encode(convert_to(" + column + ", 'UTF8'), 'hex')");
  };
  // The expected row count keeps two empty results from passing as equal.
  struct Check {
    std::string query;
    std::size_t rows;
  };
  // The joins compare department and account codes instead of their ids, and ordering by the row's
  // own id also checks that the import kept the order of the export.
  const Check checks[] = {
      {"SELECT d.code, g.code, fiscal_year, fiscal_period, version, " + amount + ", currency, " +
           bytes("notes") + ", " + bytes("created_by") +
           " FROM budgets b JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON "
           "g.id = b.gl_account_id ORDER BY b.id",
       4},
      {"SELECT d.code, g.code, fiscal_year, fiscal_period, " + amount + ", currency, " +
           bytes("source") +
           " FROM actuals a JOIN departments d ON d.id = a.department_id JOIN gl_accounts g ON "
           "g.id = a.gl_account_id ORDER BY a.id",
       3},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.query);
    const auto want = queryDatabase(from.dbPath(), c.query);
    EXPECT_EQ(want.size(), c.rows);
    EXPECT_EQ(queryDatabase(to.dbPath(), c.query), want);
  }
  // Only one apostrophe is taken off: the cell '''=x is stored as ''=x. The loop above has shown
  // that the second database holds the same text, so asking the first is enough.
  EXPECT_EQ(queryValue(from.dbPath(), "SELECT source FROM actuals WHERE currency = 'SEK'"), "''=x");
  EXPECT_EQ(queryValue(from.dbPath(), "SELECT notes FROM budgets WHERE currency = 'EUR'"), "=1+2");
}

}  // namespace
}  // namespace vantrel::apitest
