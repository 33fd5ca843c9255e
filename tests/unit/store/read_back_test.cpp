// Reading stored records back: lists by every filter in id order, paging across a delete, one
// record by id, and the delete of an actual figure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.hpp"
#include "model/records.hpp"
#include "store/actuals_repo.hpp"
#include "store/batch.hpp"
#include "store/budget_repo.hpp"
#include "support/store_fixture.hpp"

// g++ 12 warns about designated initializers that leave members to their defaults, which is
// what the filter table here means.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace vantrel::store {
namespace {

using Strings = std::vector<std::string>;

// Fills a store with a small, regular set of actuals and budgets, then checks what the two
// repositories hand back when records are listed, paged, fetched by id or deleted. SetUp runs
// before each test and imports both batches, so expected ids follow from the loop nesting there.
// The list helpers turn the records passed to the Each callback into strings that start with the
// id, which lets one vector comparison check selection, content and order together. Changing the
// batch loops therefore means recomputing the expected strings and ids in the tests.
class ReadBackTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp returns only from that function; this wrapper stops
    // here as well, before db_ is dereferenced below.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    actuals_ = std::make_unique<ActualsRepo>(*db_);
    budgets_ = std::make_unique<BudgetRepo>(*db_);
    // Two departments, accounts, years and months: every filter splits the set. The batch
    // order is not the key order, so that id order shows.
    std::vector<ActualRow> a;
    std::vector<BudgetRow> b;
    // The nesting fixes the ids: account changes slowest, then department, year and period. An
    // actual's id is 8 for account 4000, plus 4 for ENG, plus 2 for 2025, plus 1 for period 3,
    // plus 1. ENG/4000/2025-3 is thus 8+4+2+1+1 = 16.
    for (const char* gl : {"6100", "4000"}) {
      for (const char* dept : {"SALES", "ENG"}) {
        for (std::int64_t year : {2026, 2025}) {
          for (std::int64_t period : {4, 3}) {
            a.push_back(ActualRow{dept, gl, year, period, 1, "DKK", "erp"});
            // Two budgets follow each actual, so the actual with id n corresponds to budgets 2n-1
            // (original) and 2n (forecast_1). Actual 8 matches budgets 15 and 16.
            for (const char* version : {"original", "forecast_1"}) {
              b.push_back(BudgetRow{dept, gl, year, period, version, 2, "DKK", "", "planner"});
            }
          }
        }
      }
    }
    auto ra = actuals_->ImportBatch(ctx_, a, {}, {});
    // Four choices of two values give 2*2*2*2 = 16 actuals, and the extra version loop makes 32
    // budgets. A short import stops the test here, before its body could report misleading id
    // mismatches.
    ASSERT_TRUE(ra && ra->inserted == 16) << (ra ? "" : ra.error().text);
    auto rb = budgets_->ImportBatch(ctx_, b, {}, {});
    ASSERT_TRUE(rb && rb->inserted == 32) << (rb ? "" : rb.error().text);
  }

  // "id:DEPT/GL/YEAR-PERIOD" per figure, in the order read.
  Strings listActuals(const ListFilter& f) {
    Strings out;
    auto r = actuals_->Each(
        ctx_, f,
        [&](const model::Actual& a, std::string_view dept, std::string_view gl) -> Result<void> {
          // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which does
          // not compile in a lambda returning Result<void>.
          EXPECT_EQ(a.GLCode, gl);
          out.push_back(std::to_string(a.ID) + ":" + std::string(dept) + "/" + std::string(gl) +
                        "/" + std::to_string(a.FiscalYear) + "-" + std::to_string(a.FiscalPeriod));
          return {};
        });
    // The error text is read only when the expectation fails, so a successful result is never
    // asked for its error.
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }
  Strings listBudgets(const ListFilter& f) {
    Strings out;
    auto r = budgets_->Each(
        ctx_, f,
        [&](const model::Budget& b, std::string_view dept, std::string_view gl) -> Result<void> {
          out.push_back(std::to_string(b.ID) + ":" + std::string(dept) + "/" + std::string(gl) +
                        "/" + std::to_string(b.FiscalYear) + "-" + std::to_string(b.FiscalPeriod) +
                        "/" + b.Version);
          return {};
        });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }

  const Context ctx_{};
  // Held by pointer because the repositories need *db_, which is dereferenced only in SetUp, after
  // the base has run; until then both are null.
  std::unique_ptr<ActualsRepo> actuals_;
  std::unique_ptr<BudgetRepo> budgets_;
};

TEST_F(ReadBackTest, EachFilterSelectsItsRecordsInIdOrder) {
  struct Case {
    const char* name;
    ListFilter filter;
    Strings want;
  };
  // Members left out of a filter do not restrict the list. The after bound is exclusive: account
  // 4000 in 2025 has ids 11, 12, 15 and 16, and after = 12 leaves 15 and 16.
  const Case cases[] = {
      {"one department's month (through the index)",
       {.year = 2025, .period = 3, .deptCode = "ENG"},
       {"8:ENG/6100/2025-3", "16:ENG/4000/2025-3"}},
      {"the whole key",
       {.year = 2026, .period = 4, .deptCode = "SALES", .glCode = "4000"},
       {"9:SALES/4000/2026-4"}},
      {"a month",
       {.year = 2026, .period = 3},
       {"2:SALES/6100/2026-3", "6:ENG/6100/2026-3", "10:SALES/4000/2026-3", "14:ENG/4000/2026-3"}},
      {"a period of any year",
       {.period = 4, .deptCode = "ENG", .glCode = "6100"},
       {"5:ENG/6100/2026-4", "7:ENG/6100/2025-4"}},
      {"an account",
       {.year = 2025, .glCode = "4000", .after = 12},
       {"15:ENG/4000/2025-4", "16:ENG/4000/2025-3"}},
      {"a limit",
       {.limit = 3},
       {"1:SALES/6100/2026-4", "2:SALES/6100/2026-3", "3:SALES/6100/2025-4"}},
      {"after the last", {.after = 16}, {}},
      {"an unknown department", {.deptCode = "NOPE"}, {}},
      {"an unknown department's month", {.year = 2026, .period = 3, .deptCode = "NOPE"}, {}},
      {"codes compare with case", {.glCode = "eng"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listActuals(c.filter), c.want);
  }
  // An empty filter must return the whole set, so the default limit may not cut the list below 16.
  EXPECT_EQ(listActuals({}).size(), 16u);

  // Without a version both budgets of a key come back, original first: SALES/4000/2026-3 is actual
  // 10, hence budgets 19 and 20. In the page case forecast_1 has the even ids, so after 28 come 30
  // and 32.
  const Case budgetCases[] = {
      {"one department's month and version (through the index)",
       {.year = 2025, .period = 3, .deptCode = "ENG", .version = "forecast_1"},
       {"16:ENG/6100/2025-3/forecast_1", "32:ENG/4000/2025-3/forecast_1"}},
      {"a version",
       {.year = 2026, .deptCode = "SALES", .glCode = "6100", .version = "original"},
       {"1:SALES/6100/2026-4/original", "3:SALES/6100/2026-3/original"}},
      {"without a version",
       {.year = 2026, .period = 3, .deptCode = "SALES", .glCode = "4000"},
       {"19:SALES/4000/2026-3/original", "20:SALES/4000/2026-3/forecast_1"}},
      {"a page",
       {.version = "forecast_1", .after = 28, .limit = 2},
       {"30:ENG/4000/2025-4/forecast_1", "32:ENG/4000/2025-3/forecast_1"}},
      {"an unknown version", {.version = "forecast_9"}, {}},
  };
  for (const Case& c : budgetCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listBudgets(c.filter), c.want);
  }
}

TEST_F(ReadBackTest, PagesByTheLastIdSeeNoRecordTwiceAndMissNoneAcrossADelete) {
  Strings seen;
  ListFilter page{.glCode = "6100", .limit = 3};
  // No bound on the rounds: the loop ends at the first empty page, which relies on page.after
  // moving forward each time. The pages are 1,2,3, then 4,6,7, then 8, then empty.
  for (int round = 0;; ++round) {
    Strings got = listActuals(page);
    if (got.empty()) break;
    seen.insert(seen.end(), got.begin(), got.end());
    if (round == 0) {
      // One figure already read and one not yet read go away between two pages.
      ASSERT_TRUE(actuals_->Delete(ctx_, 1).has_value());
      ASSERT_TRUE(actuals_->Delete(ctx_, 5).has_value());
    }
    // The next page starts after the last id read, parsed from the text before the first colon, so
    // the helper's string must keep the id in front.
    page.after = std::stoll(got.back().substr(0, got.back().find(':')));
  }
  // Id 1 stays in the list because it was read before its delete; id 5 is absent because it went
  // before its page was read.
  EXPECT_EQ(seen, (Strings{"1:SALES/6100/2026-4", "2:SALES/6100/2026-3", "3:SALES/6100/2025-4",
                           "4:SALES/6100/2025-3", "6:ENG/6100/2026-3", "7:ENG/6100/2025-4",
                           "8:ENG/6100/2025-3"}));
}

TEST_F(ReadBackTest, GetReadsOneRecordAndDeleteRemovesAnActual) {
  auto a = actuals_->Get(ctx_, 9);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->ID, 9);
  EXPECT_EQ(a->GLCode, "4000");
  EXPECT_EQ(a->FiscalYear, 2026);
  EXPECT_EQ(a->FiscalPeriod, 4);
  EXPECT_EQ(a->Source, "erp");
  // Budget 20 is the forecast_1 version belonging to actual 10, so the even id already implies the
  // version checked here.
  auto b = budgets_->Get(ctx_, 20);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  EXPECT_EQ(b->Version, "forecast_1");
  EXPECT_EQ(b->CreatedBy, "planner");

  ASSERT_TRUE(actuals_->Delete(ctx_, 9).has_value());
  ASSERT_TRUE(actuals_->Delete(ctx_, 9).has_value());  // again, and an unknown id: no error
  ASSERT_TRUE(actuals_->Delete(ctx_, 999).has_value());
  // A deleted id and one that was never used must look the same to Get: both report kNoRows,
  // although Delete accepts both without error.
  for (std::int64_t id : {9, 999}) {
    auto gone = actuals_->Get(ctx_, id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ErrorKind::kNoRows);
  }
  auto none = budgets_->Get(ctx_, 999);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::kNoRows);
  // Three Delete calls succeeded but only id 9 existed, so exactly one of the 16 actuals is gone.
  EXPECT_EQ(listActuals({}).size(), 15u);
}

TEST_F(ReadBackTest, AnErrorOfTheCallbackStopsTheReadAndComesBackUnchanged) {
  int calls = 0;
  auto r = actuals_->Each(
      ctx_, {}, [&](const model::Actual&, std::string_view, std::string_view) -> Result<void> {
        // Failing on the second record shows both sides: a successful return lets the read go on,
        // and the error ends it. A count of 2 with 16 records stored proves no further callback
        // ran.
        if (++calls == 2) return fail("client went away", ErrorKind::kCanceled);
        return {};
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "client went away");
  EXPECT_EQ(calls, 2);
  // The counter is shared by both lambdas through capture by reference, so it must restart before
  // the budget read.
  calls = 0;
  auto rb = budgets_->Each(
      ctx_, {}, [&](const model::Budget&, std::string_view, std::string_view) -> Result<void> {
        ++calls;
        // Here the very first record fails, so the count must stay at 1 although 32 budgets are
        // stored.
        return fail("stop");
      });
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().text, "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantrel::store
