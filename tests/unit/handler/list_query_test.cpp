/*
 * Query strings and Accept headers are turned into list filters, an output format and batch
 * options, and the tests check values, defaults and error texts. The parsed query is also the
 * source of the next page's target, so filters must survive being read and written again. Unknown
 * names are ignored, but a bad value for a known one is an error that names the parameter.
 */
#include "handler/list_query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::handler {
namespace {

http::Request withQuery(std::string query, std::string accept = "") {
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/budgets";
  r.rawQuery = std::move(query);
  // The header is added only when there is a value, so the default tests a request with no Accept
  // at all.
  if (!accept.empty()) r.headers.emplace_back("accept", std::move(accept));
  return r;
}

TEST(ListQuery, ReadsFiltersAndPagingWithDefaults) {
  auto q = listQueryFromRequest(
      withQuery("year=2026&period=3&dept=R%26D&account=6100&version=forecast_1&limit=50&after=7&"
                "color=blue"),
      true);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->filter.year, 2026);
  EXPECT_EQ(q->filter.period, 3);
  EXPECT_EQ(q->filter.deptCode, "R&D");
  EXPECT_EQ(q->filter.glCode, "6100");
  EXPECT_EQ(q->filter.version, "forecast_1");
  EXPECT_EQ(q->filter.limit, 50);
  EXPECT_EQ(q->filter.after, 7);
  EXPECT_FALSE(q->csv);
  // The target repeats each filter that was set, puts 99 in place of the old after=7 and drops
  // color. R&D has to be encoded again, or its & would start a new parameter.
  EXPECT_EQ(nextPageTarget("/api/v1/budgets", *q, 99),
            "/api/v1/budgets?year=2026&period=3&dept=R%26D&account=6100&version=forecast_1&"
            "limit=50&after=99");

  // A parameter without a value counts as not given: year stays 0, which means no filter and is
  // left out of the target. The limit is written even when it is the default.
  auto plain = listQueryFromRequest(withQuery("year=&limit="), false);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->filter.year, 0);
  EXPECT_EQ(plain->filter.limit, kDefaultPageSize);
  EXPECT_EQ(nextPageTarget("/api/v1/actuals", *plain, 1000),
            "/api/v1/actuals?limit=1000&after=1000");
  // Only budgets take a version; the actuals list ignores it as it ignores any other name.
  auto actuals = listQueryFromRequest(withQuery("version=nonsense"), false);
  ASSERT_TRUE(actuals);
  EXPECT_EQ(actuals->filter.version, "");
}

TEST(ListQuery, BadValuesNameTheParameter) {
  // Text that is no number, or too large for an integer, gets the same message as a number out of
  // range. An empty error text marks a query that must be accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"limit=0", R"("limit": must be 1 to 10000)"},
      {"limit=10001", R"("limit": must be 1 to 10000)"},
      {"limit=ten", R"("limit": must be 1 to 10000)"},
      {"limit=99999999999999999999", R"("limit": must be 1 to 10000)"},
      {"after=-1", R"("after": must be an integer of 0 or more)"},
      {"after=1.5", R"("after": must be an integer of 0 or more)"},
      {"year=20x6", R"("year": must be 1 to 9999)"},
      {"period=13", R"("period": must be 1 to 12)"},
      {"period=0", R"("period": must be 1 to 12)"},
      {"version=draft", R"("version": must be original, forecast_1, forecast_2 or forecast_3)"},
      {"format=xml", R"("format": must be json or csv)"},
      {"limit=5&limit=0", ""},  // the first value counts
  };
  for (const auto& [query, error] : cases) {
    SCOPED_TRACE(query);
    auto q = listQueryFromRequest(withQuery(query), true);
    if (error.empty()) {
      EXPECT_TRUE(q);
      continue;
    }
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text, "invalid query parameter " + error);
  }
}

TEST(ListQuery, CsvByFormatOrByAccept) {
  struct Case {
    std::string query, accept;
    bool csv;
  };
  // The format parameter wins over Accept. Otherwise the higher q decides, so CSV at the implied 1
  // beats JSON at 0.5; at equal q the type listed first wins. A q of 0 rules CSV out, and
  // wildcards alone do not select it.
  const Case cases[] = {
      {"format=csv", "", true},
      {"format=json", "text/csv", false},
      {"", "text/csv", true},
      {"", "Text/CSV; charset=utf-8", true},
      {"", "text/csv, application/json", true},
      {"", "application/json, text/csv", false},
      {"", "application/json;q=0.5, text/csv", true},
      {"", "text/csv;q=0", false},
      {"", "text/*, */*", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " | " + c.accept);
    auto q = listQueryFromRequest(withQuery(c.query, c.accept), false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->csv, c.csv);
  }
}

TEST(BatchOptions, ModeAndDryRun) {
  // Without parameters a batch merges and is really written; replacing and dry runs must be asked
  // for.
  auto defaults = batchOptionsFromRequest(withQuery(""));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->replace);
  EXPECT_FALSE(defaults->dryRun);
  auto both = batchOptionsFromRequest(withQuery("mode=replace&dry_run=true"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->replace);
  EXPECT_TRUE(both->dryRun);
  auto merge = batchOptionsFromRequest(withQuery("mode=merge&dry_run=false"));
  ASSERT_TRUE(merge);
  EXPECT_FALSE(merge->replace);
  EXPECT_FALSE(merge->dryRun);
  // An unknown word is refused and not read as the default: taking dry_run=yes for false would
  // write data the client meant only to try.
  const std::pair<std::string, std::string> bad[] = {
      {"mode=overwrite", R"(invalid query parameter "mode": must be merge or replace)"},
      {"dry_run=yes", R"(invalid query parameter "dry_run": must be true or false)"},
  };
  for (const auto& [query, error] : bad) {
    auto o = batchOptionsFromRequest(withQuery(query));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text, error);
  }
}

}  // namespace
}  // namespace vantrel::handler
