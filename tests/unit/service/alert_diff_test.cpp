/*
 * Checks how two lists of alert lines are turned into alert and clear events, how a list is
 * written as JSON, and when two alert selections count as the same key. The diff cases build their
 * lines with one helper and compare the events as short texts, order included, while separate
 * tests look at the JSON each event carries. The selection cases check equality and hash together,
 * because an unordered set needs both to agree.
 */
#include "service/alert_diff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/json_codec.hpp"

namespace vantrel::service {
namespace {

// Derives the percentage from the two amounts, so 100 and 150 give 50, and a zero budget gives 0
// instead of a division by zero. The status is not derived: a caller who wants "favourable" must
// say so.
model::AlertThreshold line(std::string gl, double budget, double actual,
                           std::string status = "unfavourable") {
  return model::AlertThreshold{.GLCode = std::move(gl),
                               .Description = "desc",
                               .Budget = budget,
                               .Actual = actual,
                               .VariancePct = budget == 0 ? 0 : (actual - budget) / budget * 100,
                               .Status = std::move(status),
                               .Department = "ENG"};
}

// Events as "kind gl" texts, in order.
std::vector<std::string> summary(const std::vector<AlertEvent>& events) {
  std::vector<std::string> out;
  // Leaves out the JSON, so the table below checks only which events arise and in what order.
  for (const auto& e : events) out.push_back(std::string(eventName(e.Kind)) + " " + e.GLCode);
  return out;
}

// Lines are paired by their account across the two lists, so a changed line gives a single alert
// and not a clear followed by an alert. Alerts come first and clears last, even when the cleared
// code sorts lowest, as the mixed case shows.
TEST(AlertDiffTest, EventsTurnThePreviousLinesIntoTheCurrentOnes) {
  const auto a = line("4000", 100, 150);
  const auto b = line("5000", 100, 50, "favourable");
  const auto c = line("6000", 200, 300);
  auto bMoved = b;
  // The helper has already computed b's percentage, so it must be updated along with the amount:
  // 40 of 100 is -60 percent.
  bMoved.Actual = 40;
  bMoved.VariancePct = -60;
  auto aRenamed = a;
  // Only the text differs here, and the figures stay equal. This still has to count as a change.
  aRenamed.Description = "renamed";
  auto cStatus = c;
  cStatus.Status = "favourable";

  struct Case {
    const char* name;
    std::vector<model::AlertThreshold> before, after;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"nothing before or after", {}, {}, {}},
      {"unchanged", {a, b}, {a, b}, {}},
      {"all entered", {}, {a, b}, {"alert 4000", "alert 5000"}},
      {"all left", {a, b}, {}, {"clear 4000", "clear 5000"}},
      {"figures changed", {a, b}, {a, bMoved}, {"alert 5000"}},
      {"description changed", {a}, {aRenamed}, {"alert 4000"}},
      {"status changed", {c}, {cStatus}, {"alert 6000"}},
      {"one in, one out, one changed",
       {a, b},
       {bMoved, c},
       {"alert 5000", "alert 6000", "clear 4000"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto events = diffAlerts(tc.before, tc.after);
    // Fatal, because the events are dereferenced next. A failing diff therefore ends the test, and
    // the trace names its case.
    ASSERT_TRUE(events) << events.error().text;
    EXPECT_EQ(summary(*events), tc.events);
  }
}

TEST(AlertDiffTest, EventsCarryTheLineAsTheAlertsAnswerWritesIt) {
  const auto a = line("4000", 100, 150);
  auto moved = a;
  // 175 against a budget of 100 is 75 percent, so both fields are changed to keep the line
  // consistent.
  moved.Actual = 175;
  moved.VariancePct = 75;

  // With nothing before, the line counts as entered, and its event holds the complete object in
  // the alerts list's form.
  auto entered = diffAlerts({}, std::vector{a});
  ASSERT_TRUE(entered);
  ASSERT_EQ(entered->size(), 1U);
  EXPECT_EQ((*entered)[0].Json,
            R"({"gl_code":"4000","description":"desc","budget":100,"actual":150,)"
            R"("variance_pct":50,"status":"unfavourable","department":"ENG"})");

  // A clear carries the line as it last was, an alert the line as it is now.
  auto changed = diffAlerts(std::vector{a}, std::vector{moved});
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1U);
  EXPECT_NE((*changed)[0].Json.find(R"("actual":175)"), std::string::npos);
  auto cleared = diffAlerts(std::vector{moved}, {});
  ASSERT_TRUE(cleared);
  ASSERT_EQ(cleared->size(), 1U);
  EXPECT_NE((*cleared)[0].Json.find(R"("actual":175)"), std::string::npos);
}

// The infinite amount has no JSON form. It fails the diff on leaving as well as on entering,
// because a clear also carries the line's JSON.
TEST(AlertDiffTest, ALineThatCannotBeWrittenFailsTheDiff) {
  auto bad = line("4000", 100, 150);
  bad.Actual = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(diffAlerts({}, std::vector{bad}));
  EXPECT_FALSE(diffAlerts(std::vector{bad}, {}));
  EXPECT_FALSE(alertsJson(std::vector{bad}));
}

TEST(AlertDiffTest, AlertsJsonIsTheAlertsArrayAndEmptyIsBrackets) {
  auto none = alertsJson({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");
  const auto a = line("4000", 100, 150);
  const auto b = line("5000", 100, 50, "favourable");
  // The text has to equal, byte for byte, what the general encoder gives for the same vector.
  auto two = alertsJson(std::vector{a, b});
  ASSERT_TRUE(two);
  const auto expected = model::encodeJSON(std::vector{a, b});
  ASSERT_TRUE(expected);
  EXPECT_EQ(*two, *expected);
}

TEST(AlertSelectionTest, EqualSelectionsShareOneKey) {
  const VarianceFilter eng{
      .FiscalYear = 2026, .FiscalPeriod = 3, .DeptCode = "ENG", .Version = "original"};
  // Copies the base filter and applies one change to the copy, so each case differs only in the
  // fields that its lambda sets.
  auto other = [&](auto change) {
    VarianceFilter f = eng;
    change(f);
    return f;
  };
  // NaN compares unequal even to itself, so without special treatment a selection holding it would
  // not match its own key. The sign differs in the pair below to show that it does not count
  // either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    AlertSelection a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same", AlertSelection::of(eng, 10), AlertSelection::of(eng, 10), true},
      {"minus zero is zero", AlertSelection::of(eng, -0.0), AlertSelection::of(eng, 0), true},
      {"every NaN is one", AlertSelection::of(eng, nan), AlertSelection::of(eng, -nan), true},
      {"threshold differs", AlertSelection::of(eng, 10), AlertSelection::of(eng, 10.5), false},
      {"year differs", AlertSelection::of(eng, 10),
       AlertSelection::of(other([](auto& f) { f.FiscalYear = 2025; }), 10), false},
      {"period differs", AlertSelection::of(eng, 10),
       AlertSelection::of(other([](auto& f) { f.FiscalPeriod = 4; }), 10), false},
      {"department differs", AlertSelection::of(eng, 10),
       AlertSelection::of(other([](auto& f) { f.DeptCode = "OPS"; }), 10), false},
      {"version differs", AlertSelection::of(eng, 10),
       AlertSelection::of(other([](auto& f) { f.Version = "forecast"; }), 10), false},
      // Texts are compared whole, not joined: "AB"+"C" is not "A"+"BC".
      {"texts not joined",
       AlertSelection::of(other([](auto& f) { f.DeptCode = "AB", f.Version = "C"; }), 10),
       AlertSelection::of(other([](auto& f) { f.DeptCode = "A", f.Version = "BC"; }), 10), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.a == tc.b, tc.equal);
    if (tc.equal) {
      // Checked only for equal pairs, since different selections are allowed to share a hash.
      EXPECT_EQ(AlertSelectionHash{}(tc.a), AlertSelectionHash{}(tc.b));
    }
  }
  // Only the left sides go in. Six of the nine are ENG at 10 and collapse into one entry, which
  // leaves the three others beside it.
  std::unordered_set<AlertSelection, AlertSelectionHash> keys;
  for (const auto& tc : cases) keys.insert(tc.a);
  EXPECT_EQ(keys.size(), 4U);  // ENG at 10, at 0 and at NaN, and AB/C
}

}  // namespace
}  // namespace vantrel::service
