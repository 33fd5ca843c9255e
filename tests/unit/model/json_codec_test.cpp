// Records written through their field tables: member order, omitted members, times and
// optional numbers.

#include "model/json_codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono;

// Builds a UTC second count from calendar fields by way of sys_days. Nothing here checks the
// fields, and a year past 9999 is accepted, which the encoding failure in the times test relies
// on.
constexpr model::Time at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Leaves Notes at its default so that the caller decides whether the member appears. The numbers
// set here all differ from one another, so two members swapped in the field table would change the
// expected text.
model::Budget sampleBudget() {
  model::Budget b;
  b.ID = 7;
  b.FiscalYear = 2026;
  b.FiscalPeriod = 3;
  b.Version = "original";
  b.DepartmentID = 1;
  b.GLAccountID = 4;
  b.Amount = 1500.5;
  b.Currency = "DKK";
  b.CreatedBy = "alice";
  b.CreatedAt = at(2026, 3, 1, 10, 0, 0);
  b.UpdatedAt = at(2026, 3, 2, 23, 59, 59);
  return b;
}

// An empty Notes drops the whole member, key included, while a filled one lands between currency
// and created_by. Comparing complete documents pins the order of all the other members as well.
TEST(JsonCodecEncode, BudgetOmitsEmptyNotesAndPlacesThemBeforeCreatedBy) {
  model::Budget b = sampleBudget();
  EXPECT_EQ(model::encodeJSON(b).value(),
            R"({"id":7,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
            R"("department_id":1,"gl_account_id":4,"amount":1500.5,"currency":"DKK",)"
            R"("created_by":"alice","created_at":"2026-03-01T10:00:00Z",)"
            R"("updated_at":"2026-03-02T23:59:59Z"})");
  b.Notes = "Q1 <draft>";
  EXPECT_EQ(model::encodeJSON(b).value(),
            R"({"id":7,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
            R"("department_id":1,"gl_account_id":4,"amount":1500.5,"currency":"DKK",)"
            R"("notes":"Q1 \u003cdraft\u003e","created_by":"alice",)"
            R"("created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-02T23:59:59Z"})");
}

// Only members marked for omission may vanish: zeros, empty texts and false are still written. An
// Actual's untouched time is the epoch, not an empty text.
TEST(JsonCodecEncode, ZeroRecordsWriteEveryMember) {
  EXPECT_EQ(model::encodeJSON(model::Actual{}).value(),
            R"({"id":0,"fiscal_year":0,"fiscal_period":0,"department_id":0,"gl_account_id":0,)"
            R"("gl_code":"","amount":0,"currency":"","source":"",)"
            R"("ingested_at":"1970-01-01T00:00:00Z"})");
  // Here created_at comes out as an empty text, unlike the epoch that the ingested_at of an Actual
  // gives.
  EXPECT_EQ(model::encodeJSON(model::Department{}).value(),
            R"({"id":0,"code":"","name":"","cost_center":"","active":false,"created_at":""})");
  // The initialiser is positional, so the two texts after the code are the description and then
  // the type. Reordering the struct's members would silently change what this line tests.
  EXPECT_EQ(model::encodeJSON(model::GLAccount{0, "4000", "Sales", "revenue", true, true}).value(),
            R"({"id":0,"code":"4000","description":"Sales","type":"revenue",)"
            R"("favour_high":true,"active":true})");
}

// Regression (found by the fuzzer): escapes that outgrow the reserved size force the output to
// grow in the middle of a record, and later members must still land right after it.
TEST(JsonCodecEncode, OutputGrowingMidRecordStaysIntact) {
  // Every length up to a few hundred, so the growth falls on each kind of write in turn.
  for (std::size_t n = 0; n < 400; ++n) {
    // Names the failing length, since the checks below are not fatal and several lengths may fail
    // in one run.
    SCOPED_TRACE(n);
    model::GLAccount a;
    // Code needs no escapes and grows one byte per character, whereas each '&' or '<' becomes six.
    // At n = 399 the type and the description take 2394 bytes each in the output, against 399 in
    // memory.
    a.Code = std::string(n, 'c');
    a.Type = std::string(n, '&');
    a.Description = std::string(n, '<');
    std::string escaped;
    for (std::size_t i = 0; i < n; ++i) escaped += "\\u0026";
    std::string lt;
    for (std::size_t i = 0; i < n; ++i) lt += "\\u003c";
    // The description comes before the type in the document, although the record above was filled
    // the other way round.
    const std::string want = R"({"id":0,"code":")" + a.Code + R"(","description":")" + lt +
                             R"(","type":")" + escaped + R"(","favour_high":false,"active":false})";
    const std::string doc = model::encodeJSON(a).value();
    EXPECT_EQ(doc, want);
    // Decoding has to turn the escapes back into the raw characters. The length 0 takes empty
    // texts through the same round trip.
    const auto back = model::decodeJSON<model::GLAccount>(doc);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->Type, a.Type);
    EXPECT_EQ(back->Description, a.Description);
  }
}

TEST(JsonCodecEncode, TimesInRfc3339Utc) {
  struct Case {
    model::Time in;
    std::string want;
  };
  // The edges are one second before the epoch, where the count is negative, a leap day, and the
  // first and last years that fit four digits. Year 1 also shows the padding with zeros.
  const Case cases[] = {
      {at(2026, 3, 1, 10, 0, 0), "2026-03-01T10:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
      {at(2024, 2, 29, 0, 0, 1), "2024-02-29T00:00:01Z"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {at(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    model::Actual a;
    a.IngestedAt = c.in;
    const std::string doc = model::encodeJSON(a).value();
    // The needle ends with the closing quote and brace, so a fraction or offset after the seconds,
    // or a member after ingested_at, would fail the search.
    EXPECT_NE(doc.find("\"ingested_at\":\"" + c.want + "\"}"), std::string::npos) << doc;
  }
  model::Actual late;
  // One second after the last case above. The year needs five digits, so the encoder must report
  // an error instead of writing a longer time.
  late.IngestedAt = at(10000, 1, 1, 0, 0, 0);
  const auto r = model::encodeJSON(late);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kEncode));
}

// Lines has three states to tell apart: absent gives null, present but empty gives [], and filled
// gives the objects in vector order. An absent percentage is written as null, not left out.
TEST(JsonCodecEncode, ReportListsAndOptionalNumbers) {
  model::VarianceReport rep;
  rep.Department = "ENG";
  rep.FiscalYear = 2026;
  rep.FiscalPeriod = 3;
  rep.Version = "original";
  rep.Currency = "DKK";
  const std::string head =
      R"({"department":"ENG","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
      R"("currency":"DKK",)";
  EXPECT_EQ(model::encodeJSON(rep).value(),
            head + R"("lines":null,"total_budget":0,"total_actual":0,"total_variance":0,)"
                   R"("total_variance_pct":null})");

  // Makes the optional hold an empty vector, which must no longer be written as null.
  rep.Lines.emplace();
  EXPECT_NE(model::encodeJSON(rep).value().find(R"("lines":[],)"), std::string::npos);

  model::VarianceLine zeroBudget{"6000", "Travel",     "opex",         0,    120,
                                 120,    std::nullopt, "unfavourable", "DKK"};
  model::VarianceLine normal{"4000", "Sales", "revenue", 1000, 1100, 100, 10, "favourable", "DKK"};
  rep.Lines = {normal, zeroBudget};
  // The totals are set by hand to fit the two lines: 1000 + 0, 1100 + 120, their difference 220,
  // and 220 / 1000 = 22 percent.
  rep.TotalBudget = 1000;
  rep.TotalActual = 1220;
  rep.TotalVariance = 220;
  rep.VariancePct = 22;
  EXPECT_EQ(model::encodeJSON(rep).value(),
            head + R"("lines":[)"
                   R"({"gl_account_id":"4000","gl_description":"Sales","gl_type":"revenue",)"
                   R"("budget":1000,"actual":1100,"variance_abs":100,"variance_pct":10,)"
                   R"("status":"favourable","currency":"DKK"},)"
                   R"({"gl_account_id":"6000","gl_description":"Travel","gl_type":"opex",)"
                   R"("budget":0,"actual":120,"variance_abs":120,"variance_pct":null,)"
                   R"("status":"unfavourable","currency":"DKK"}],)"
                   R"("total_budget":1000,"total_actual":1220,"total_variance":220,)"
                   R"("total_variance_pct":22})");

  // A non-finite number deep inside fails the whole document.
  (*rep.Lines)[1].VarianceAbs = std::numeric_limits<double>::infinity();
  const auto r = model::encodeJSON(rep);
  // The infinity sits in the second line, after a good one, yet the result holds only an error and
  // no partial document.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kEncode));
}

TEST(JsonCodecEncode, TopLevelListsAndMaps) {
  EXPECT_EQ(model::encodeJSON(std::vector<model::Department>{}).value(), "[]");
  // An absent list at the top level is null, just as it is for a member, while the empty vector
  // above gives brackets.
  EXPECT_EQ(model::encodeJSON(std::optional<std::vector<model::AlertThreshold>>{}).value(), "null");
  const std::vector<model::AlertThreshold> alerts{
      {"6000", "Travel", 100, 150.25, 50.25, "unfavourable", "ENG"}};
  EXPECT_EQ(model::encodeJSON(std::optional{alerts}).value(),
            R"([{"gl_code":"6000","description":"Travel","budget":100,"actual":150.25,)"
            R"("variance_pct":50.25,"status":"unfavourable","department":"ENG"}])");
  // The map sorts its keys by unsigned byte: "B" (0x42), "a" (0x61), "b" (0x62), then "é", which
  // starts with 0xc3. Values are escaped like record members, and the non-ASCII key is written as
  // plain UTF-8.
  const std::map<std::string, std::string> m{
      {"b", "x"}, {"a", "y"}, {"B", "<z>"}, {"\xc3\xa9", ""}};
  EXPECT_EQ(model::encodeJSON(m).value(), R"({"B":"\u003cz\u003e","a":"y","b":"x","é":""})");
}

TEST(JsonCodecEncode, RequestRecordsUseTheirKeys) {
  model::UpdateBudgetRequest u{3, 99.5, "n", "forecast_1", "bob"};
  EXPECT_EQ(model::encodeJSON(u).value(),
            R"({"id":3,"amount":99.5,"notes":"n","version":"forecast_1","created_by":"bob"})");
  // An empty notes is written here, unlike in a Budget, so omission belongs to the record's own
  // table and not to the key name.
  model::CreateBudgetRequest c;
  EXPECT_EQ(model::encodeJSON(c).value(),
            R"({"fiscal_year":0,"fiscal_period":0,"version":"","department_id":0,)"
            R"("gl_account_id":0,"amount":0,"currency":"","notes":"","created_by":""})");
}

}  // namespace
}  // namespace vantrel
