/*
 * Batch uploads in CSV and JSON are decoded into store rows, and the tests hold both formats to
 * the same row results. Problems come in two levels: a bad value is recorded against its row while
 * decoding goes on, but a body whose structure cannot be read fails as a whole. Row errors count
 * data rows from 1, whereas CSV structure errors name lines of the text, header and blank lines
 * included.
 */
#include "handler/batch_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vantrel::handler {
namespace {

// Joins the errors into one string, so a single comparison checks their number, order, row numbers
// and wording, and a failure shows the complete list.
std::string errorsOf(const std::vector<store::RowError>& errors) {
  std::string out;
  for (const auto& e : errors) out += std::to_string(e.row) + ": " + e.error + "\n";
  return out;
}

// Seven columns, so each data row needs seven cells even when the last ones are empty. In
// "ENG,6100,2026,13,1,," the two final commas stand for an empty currency and an empty source.
constexpr const char* kActualsHeader =
    "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\r\n";

TEST(BatchDecoder, CsvAndJsonGiveTheSameActualRows) {
  // The CSV body differs from the usual header on purpose: a byte-order mark, another column
  // order, a capital in Amount, an unknown id column and no currency column. The guarded source
  // '=SUM(A1) must lose its quote to match the JSON value, which carries no guard.
  const std::string csv = std::string("\xEF\xBB\xBF") +
                          "source,Amount,dept_code,gl_code,fiscal_year,fiscal_period,id\r\n"
                          "\"pay, roll\",309200,ENG,6100,2026,3,17\r\n"
                          "'=SUM(A1),-12.5,SALES,5000,2026,12,\r\n";
  // The last piece uses the delimiter j because its text contains )" after SUM(A1, which would end
  // a plain R"( literal early. DEPT_CODE checks that key case is ignored, the null currency that
  // null reads as absent, and the nested extra value that unknown keys are skipped whole.
  const std::string json =
      R"([{"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,"fiscal_period":3,)"
      R"("amount":309200,"source":"pay, roll"},)"
      R"( {"DEPT_CODE":"SALES","gl_code":"5000","fiscal_year":2026,"fiscal_period":12,)"
      R"j("amount":-12.5,"source":"=SUM(A1)","currency":null,"extra":[1,{"x":2}]}])j";
  for (const auto& [format, body] :
       {std::pair{BatchFormat::kCsv, csv}, std::pair{BatchFormat::kJson, json}}) {
    SCOPED_TRACE(body);
    auto batch = decodeActualsBatch(body, format);
    ASSERT_TRUE(batch) << batch.error().text;
    EXPECT_EQ(errorsOf(batch->errors), "");
    ASSERT_EQ(batch->rows.size(), 2u);
    const auto& a = batch->rows[0];
    EXPECT_EQ(a.deptCode, "ENG");
    EXPECT_EQ(a.glCode, "6100");
    EXPECT_EQ(a.fiscalYear, 2026);
    EXPECT_EQ(a.fiscalPeriod, 3);
    EXPECT_EQ(a.amount, 309200);
    EXPECT_EQ(a.currency, "");  // as the single ingest stores it
    EXPECT_EQ(a.source, "pay, roll");
    const auto& b = batch->rows[1];
    EXPECT_EQ(b.deptCode, "SALES");
    EXPECT_EQ(b.amount, -12.5);
    EXPECT_EQ(b.fiscalPeriod, 12);
    EXPECT_EQ(b.source, "=SUM(A1)");
  }
}

TEST(BatchDecoder, BudgetRowsTakeTheirDefaults) {
  // Empty cells in the first row take the defaults, version original and currency DKK. An actual
  // row differs: its missing currency stays empty.
  auto batch = decodeBudgetBatch(
      "dept_code,gl_code,fiscal_year,fiscal_period,amount,version,currency,notes,created_by\n"
      "ENG,6100,2026,3,10,,,,\n"
      "ENG,6100,2026,3,10,forecast_2,EUR,'-note,ann\n",
      BatchFormat::kCsv);
  ASSERT_TRUE(batch) << batch.error().text;
  EXPECT_EQ(errorsOf(batch->errors), "");
  ASSERT_EQ(batch->rows.size(), 2u);
  EXPECT_EQ(batch->rows[0].version, "original");
  EXPECT_EQ(batch->rows[0].currency, "DKK");
  EXPECT_EQ(batch->rows[1].version, "forecast_2");
  EXPECT_EQ(batch->rows[1].currency, "EUR");
  EXPECT_EQ(batch->rows[1].notes, "-note");
  EXPECT_EQ(batch->rows[1].createdBy, "ann");
}

// Bad rows are kept in place (row n is rows[n-1]) with one error each, so the store can number
// its own errors alike; good rows around them are read as usual.
TEST(BatchDecoder, RowErrorsNameTheRowAndKeepTheOthers) {
  struct Case {
    const char* row;  // the CSV cells
    std::string error;
  };
  // CSV numbers are read strictly. A blank cell counts as missing, not as 0; 3.0 is refused as an
  // integer although its value is whole; 1e999 overflows and is reported like inf and nan.
  const Case cases[] = {
      {"ENG,6100,2026,13,1,,", "fiscal_period 13 is outside 1 to 12"},
      {"ENG,6100,2026,0,1,,", "fiscal_period 0 is outside 1 to 12"},
      {"ENG,6100,2026,3,,,", "missing amount"},
      {"ENG,6100,2026,3, ,,", "missing amount"},
      {"ENG,6100,2026,3,12abc,,", "amount \"12abc\" is not a number"},
      {"ENG,6100,2026,3,\"1,5\",,", "amount \"1,5\" is not a number"},
      {"ENG,6100,2026,3,0x10,,", "amount \"0x10\" is not a number"},
      {"ENG,6100,2026,3,nan,,", "amount \"nan\" is not a finite number"},
      {"ENG,6100,2026,3,-inf,,", "amount \"-inf\" is not a finite number"},
      {"ENG,6100,2026,3,1e999,,", "amount \"1e999\" is not a finite number"},
      {"ENG,6100,20x6,3,1,,", "fiscal_year \"20x6\" is not an integer"},
      {"ENG,6100,,3,1,,", "missing fiscal_year"},
      {"ENG,6100,2026,3.0,1,,", "fiscal_period \"3.0\" is not an integer"},
      {"ENG,6100,2026,+-3,1,,", "fiscal_period \"+-3\" is not an integer"},
  };
  std::string body = kActualsHeader;
  std::string want;
  std::int64_t row = 0;
  for (const auto& c : cases) {
    // The amount " +7.5 " also shows that spaces around a number and one leading plus are
    // accepted.
    body += "ENG,4000,2026,1, +7.5 ,,\r\n";  // a good row between the bad ones
    body += std::string(c.row) + "\r\n";
    row += 2;
    want += std::to_string(row) + ": " + c.error + "\n";
  }
  auto batch = decodeActualsBatch(body, BatchFormat::kCsv);
  ASSERT_TRUE(batch) << batch.error().text;
  EXPECT_EQ(errorsOf(batch->errors), want);
  // Bad rows keep a slot too. Dropping them would shift the later rows away from the numbers in
  // the error list.
  ASSERT_EQ(batch->rows.size(), static_cast<std::size_t>(row));
  EXPECT_EQ(batch->rows[0].amount, 7.5);
  EXPECT_EQ(batch->rows[0].glCode, "4000");
}

TEST(BatchDecoder, JsonRowErrors) {
  // JSON values must have the right type: the string "1" is refused as an amount, whereas CSV,
  // where each cell is text, parses it.
  auto batch = decodeBudgetBatch(
      R"([{"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"fiscal_period":3,"amount":1},)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"fiscal_period":3,"amount":"1"},)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"fiscal_period":3,"amount":null},)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"fiscal_period":3,"amount":1e400},)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"fiscal_period":3,"amount":1,)"
      R"("version":"draft"},)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026.5,"fiscal_period":3,"amount":1},)"
      R"([1,2], "x", null, true, 3,)"
      R"({"dept_code":"ENG","gl_code":"1","fiscal_year":2026,"amount":1}])",
      BatchFormat::kJson);
  ASSERT_TRUE(batch) << batch.error().text;
  // An amount of null is reported as missing, but the absent fiscal_period in row 12 reads as 0
  // and fails the range check instead. Elements that are not objects each take a row number of
  // their own, which is why the count reaches 12.
  EXPECT_EQ(errorsOf(batch->errors),
            "2: cannot read a string into number field \"amount\"\n"
            "3: missing amount\n"
            "4: cannot read number 1e400 into number field \"amount\": out of range\n"
            "5: unknown version \"draft\" (original, forecast_1, forecast_2 or forecast_3)\n"
            "6: cannot read number 2026.5 into integer field \"fiscal_year\": not an integer\n"
            "7: not an object but an array\n"
            "8: not an object but a string\n"
            "9: not an object but null\n"
            "10: not an object but a boolean\n"
            "11: not an object but a number\n"
            "12: fiscal_period 0 is outside 1 to 12\n");
  EXPECT_EQ(batch->rows.size(), 12u);
}

// A body that is not rows at all is refused as a whole, naming the place.
TEST(BatchDecoder, UnreadableBodiesNameThePlace) {
  struct Case {
    BatchFormat format;
    std::string body;
    std::string error;
  };
  const std::string h = kActualsHeader;
  const Case cases[] = {
      {BatchFormat::kJson, "", "empty input"},
      {BatchFormat::kJson, R"({"amount":1})", "a JSON array of rows expected, not an object"},
      {BatchFormat::kJson, R"([{"amount":1},{"amount":}])",
       "invalid character '}' looking for beginning of value at offset 24"},
      {BatchFormat::kJson, "[{\"amount\":1}", "unexpected end of input"},
      {BatchFormat::kCsv, "", "no header row"},
      {BatchFormat::kCsv, "\r\n\r\n", "no header row"},
      {BatchFormat::kCsv, "dept_code,gl_code,fiscal_year,fiscal_period\n",
       "line 1: no \"amount\" column"},
      {BatchFormat::kCsv, "dept_code,gl_code,fiscal_year,fiscal_period,amount,AMOUNT\n",
       "line 1: column \"amount\" named twice"},
      {BatchFormat::kCsv, h + "ENG,6100,2026,3,1,,\nENG,6100,2026,3,1\n",
       "line 3: 5 cells where the header has 7"},
      {BatchFormat::kCsv, h + "ENG,6100,2026,3,1,,\"x\n\ny", "line 2: quoted cell not closed"},
      {BatchFormat::kCsv, h + "\n\nENG,6100,2026,3,1,,x\"y\n",
       "line 4: quote inside an unquoted cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto batch = decodeActualsBatch(c.body, c.format);
    ASSERT_FALSE(batch);
    // Both formats share the prefix and the decode kind, so a caller can treat an unreadable body
    // alike whichever format was sent.
    EXPECT_EQ(batch.error().text, "invalid request body: " + c.error);
    EXPECT_EQ(batch.error().kind, ErrorKind::kDecode);
  }
}

TEST(BatchDecoder, EmptyBatchesAreNoRows) {
  // A header without rows is a valid empty batch, unlike a CSV body with no header at all, which
  // is an error.
  for (const auto& [format, body] : {std::pair{BatchFormat::kJson, std::string(" [ ] ")},
                                     std::pair{BatchFormat::kCsv, std::string(kActualsHeader)}}) {
    auto batch = decodeActualsBatch(body, format);
    ASSERT_TRUE(batch) << batch.error().text;
    EXPECT_TRUE(batch->rows.empty());
    EXPECT_TRUE(batch->errors.empty());
  }
}

}  // namespace
}  // namespace vantrel::handler
