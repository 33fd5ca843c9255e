#include "store/report_repo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "store/actuals_repo.hpp"
#include "store/batch.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "store/reference_repo.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

// The sum of `amounts` in the order given.
AmountSum sumOf(std::initializer_list<double> amounts) {
  AmountSum s;
  for (double a : amounts) s.add(a);
  return s;
}

TEST(AmountSumTest, OneAmountComesBackUnchanged) {
  const double amounts[] = {0,    -0.0,  400,    2500.005, -2499.995,  0.1,
                            1e-3, -1e-3, 0.5,    -0.5,     1e15 + 0.5, -123456789.125,
                            1e18, -2e18, 999.99, 1.0 / 3};
  for (double a : amounts) {
    SCOPED_TRACE(a);
    const AmountSum s = sumOf({a});
    EXPECT_EQ(s.value(), a);
    EXPECT_GE(s.fraction(), 0);
    EXPECT_LT(s.fraction(), std::int64_t{1} << AmountSum::kFractionBits);
  }
}

TEST(AmountSumTest, SumsIgnoreOrderAndHistory) {
  // Added one by one in double precision these differ: 0.6000000000000001 against 0.6.
  EXPECT_EQ(sumOf({0.1, 0.2, 0.3}), sumOf({0.3, 0.2, 0.1}));
  EXPECT_EQ(sumOf({0.1, 0.2, 0.3}).value(), 0.6);
  // A term that comes and goes leaves no trace.
  AmountSum s = sumOf({1e9, 0.07});
  s -= sumOf({1e9});
  EXPECT_EQ(s.value(), 0.07);
  EXPECT_EQ(s, sumOf({0.07}));
  AmountSum gone = sumOf({123.45, -0.01});
  gone -= sumOf({-0.01, 123.45});
  EXPECT_EQ(gone.value(), 0);
  EXPECT_EQ(gone.units(), 0);
  EXPECT_EQ(gone.fraction(), 0);
  // Negative sums keep a non-negative fraction: -0.25 is -1 and three quarters.
  const AmountSum negative = sumOf({-0.25});
  EXPECT_EQ(negative.units(), -1);
  EXPECT_EQ(negative.fraction(), std::int64_t{3} << (AmountSum::kFractionBits - 2));
}

TEST(AmountSumTest, OversizedAmountsAreCountedApart) {
  AmountSum s = sumOf({1.5, 0x1p61, -1e300, 0x1p61 - 512});
  EXPECT_EQ(s.oversized(), 2);
  EXPECT_EQ(s.value(), 1.5 + (0x1p61 - 512));
  AmountSum d = sumOf({2.5});
  d -= s;  // a difference with an oversized term is not exact either
  EXPECT_EQ(d.oversized(), 2);
}

// Budget lines and actuals written every way the system (or another process) writes them,
// with the kept totals compared to a fresh sum over the rows after each round.
class ReportTotalsTest : public support::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    budgets_ = std::make_unique<BudgetRepo>(*db_);
    actuals_ = std::make_unique<ActualsRepo>(*db_);
    reference_ = std::make_unique<ReferenceRepo>(*db_);
  }

  // Exact figures per key: the sum, and the number of rows in it.
  using Key = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t, std::string>;
  struct Figure {
    std::int64_t units = 0, fraction = 0, lines = 0, oversized = 0;
    bool operator==(const Figure&) const = default;
  };
  using Figures = std::map<Key, Figure>;

  Figures read(std::string_view sql) {
    Figures out;
    auto r = db_->query(Context{}, sql, {}, [&](const Row& row) -> Result<void> {
      Key k;
      Figure f;
      auto s = row.scanAll(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                           std::get<4>(k), f.units, f.fraction, f.lines, f.oversized);
      if (s) out[k] = f;
      return s;
    });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }

  std::int64_t queryCount(std::string_view sql) {
    std::int64_t n = -1;
    auto r = db_->queryRow(Context{}, sql, {}, [&](const Row& row) { return row.scan(0, n); });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return n;
  }

  // The rows summed here, with AmountSum, for the key of each total.
  Figures scan(std::string_view sql) {
    std::map<Key, std::pair<AmountSum, std::int64_t>> sums;
    auto r = db_->query(Context{}, sql, {}, [&](const Row& row) -> Result<void> {
      Key k;
      double amount = 0;
      auto s = row.scanAll(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                           std::get<4>(k), amount);
      if (!s) return s;
      auto& [sum, n] = sums[k];
      sum.add(amount);
      ++n;
      return {};
    });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    Figures out;
    for (const auto& [k, v] : sums) {
      out[k] = Figure{v.first.units(), v.first.fraction(), v.second, v.first.oversized()};
    }
    return out;
  }

  // The keys where `got` and `want` differ, at most a few, for the failure message.
  static std::string differences(const Figures& got, const Figures& want) {
    std::string out;
    int shown = 0;
    auto show = [&](const Key& k, const Figure* g, const Figure* w) {
      if (++shown > 5) return;
      auto text = [](const Figure* f) {
        return f ? std::to_string(f->units) + "+" + std::to_string(f->fraction) + "/2^62 in " +
                       std::to_string(f->lines) + " (" + std::to_string(f->oversized) +
                       " oversized)"
                 : std::string("none");
      };
      out += "\n  " + std::to_string(std::get<0>(k)) + " " + std::get<1>(k) + " dept " +
             std::to_string(std::get<2>(k)) + " month " + std::to_string(std::get<3>(k)) + " " +
             std::get<4>(k) + ": kept " + text(g) + ", scanned " + text(w);
    };
    for (const auto& [k, f] : got) {
      const auto it = want.find(k);
      if (it == want.end() || !(it->second == f))
        show(k, &f, it == want.end() ? nullptr : &it->second);
    }
    for (const auto& [k, f] : want) {
      if (!got.contains(k)) show(k, nullptr, &f);
    }
    return out;
  }

  void expectTotalsEqualScan() {
    const Figures budgetScan = scan(
        "SELECT b.fiscal_year, b.version, b.department_id, b.fiscal_period, g.type, b.amount "
        "FROM budgets b JOIN gl_accounts g ON g.id = b.gl_account_id");
    const Figures budgetKept = read(
        "SELECT fiscal_year, version, department_id, fiscal_period, gl_type, units, fraction, "
        "lines, oversized FROM budget_totals");
    EXPECT_TRUE(budgetKept == budgetScan) << "budgets:" << differences(budgetKept, budgetScan);
    const Figures actualScan = scan(
        "SELECT a.fiscal_year, '', a.department_id, a.fiscal_period, g.type, a.amount "
        "FROM actuals a JOIN gl_accounts g ON g.id = a.gl_account_id");
    const Figures actualKept = read(
        "SELECT fiscal_year, '', department_id, fiscal_period, gl_type, units, fraction, lines, "
        "oversized FROM actual_totals");
    EXPECT_TRUE(actualKept == actualScan) << "actuals:" << differences(actualKept, actualScan);
    EXPECT_FALSE(budgetScan.empty());
  }

  // A deterministic stream of awkward amounts: cents, halves of cents, negatives, tiny
  // fractions, large values, zero.
  double amount() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto r = static_cast<std::int64_t>(state_ >> 33);
    if (r % 97 == 0) return r % 2 ? 1e30 : -0x1p61;  // too large for exact sums
    switch (r % 7) {
      case 0:
        return static_cast<double>(r % 100000) / 100;
      case 1:
        return -static_cast<double>(r % 100000) / 1000;
      case 2:
        return static_cast<double>(r % 1000) + 0.005;
      case 3:
        return static_cast<double>(r % 7) * 1e-7;
      case 4:
        return 1e12 + static_cast<double>(r % 97) / 8;
      case 5:
        return 0;
      default:
        return 1.0 / static_cast<double>(r % 9 + 1);
    }
  }
  std::int64_t pick(std::int64_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((state_ >> 33) % static_cast<std::uint64_t>(n));
  }

  std::unique_ptr<BudgetRepo> budgets_;
  std::unique_ptr<ActualsRepo> actuals_;
  std::unique_ptr<ReferenceRepo> reference_;
  std::uint64_t state_ = 42;
};

constexpr const char* kVersions[] = {"original", "forecast_1", "forecast_2", "forecast_3"};
constexpr const char* kGLCodes[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                                    "6120", "6300", "6310", "6400", "6500", "6600"};
constexpr const char* kDepartments[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};

TEST_F(ReportTotalsTest, TotalsAlwaysEqualTheScan) {
  const Context ctx;
  std::vector<std::int64_t> budgetIDs;
  // Single lines through the repositories: creates, changes of amount and version, deletes,
  // and actuals that replace one another.
  for (int i = 0; i < 150; ++i) {
    model::CreateBudgetRequest req;
    req.FiscalYear = 2026;
    req.FiscalPeriod = pick(12) + 1;
    req.Version = kVersions[pick(4)];
    req.DepartmentID = pick(5) + 1;
    req.GLAccountID = pick(12) + 1;
    req.Amount = amount();
    req.Currency = "DKK";
    req.CreatedBy = "test";
    if (auto b = budgets_->Create(ctx, req)) budgetIDs.push_back(b->ID);  // or a duplicate key
    model::IngestActualsRequest a;
    a.FiscalYear = 2026;
    a.FiscalPeriod = pick(12) + 1;
    a.DeptCode = kDepartments[pick(5)];
    a.GLCode = kGLCodes[pick(12)];
    a.Amount = amount();
    a.Currency = "DKK";
    ASSERT_TRUE(actuals_->Ingest(ctx, a).has_value());
  }
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());
  for (std::size_t i = 0; i < budgetIDs.size(); i += 3) {
    model::UpdateBudgetRequest u;
    u.Amount = amount();
    u.Version = kVersions[pick(4)];
    (void)budgets_->Update(ctx, budgetIDs[i], u);  // a new version may collide: then unchanged
    if (i % 2 == 0) {
      ASSERT_TRUE(
          budgets_->Delete(ctx, budgetIDs[i + 1 < budgetIDs.size() ? i + 1 : i]).has_value());
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());

  // Bulk statements, as a batch import or another process writes: many rows per statement,
  // rows moved between departments, months and accounts of other types, deleted in ranges.
  run("INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
      "amount, created_by) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 1999) SELECT 2027, i % 12 + 1, 'original', i / 12 % 5 + 1, i / 60 % 12 + 1, "
      "(i * 7919 % 100003) / 100.0 - 250.005, 'bulk' FROM n WHERE i < 720");
  run("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 719) "
      "SELECT 2027, i % 12 + 1, i / 12 % 5 + 1, i / 60 % 12 + 1, (i * 104729 % 99991) / 1000.0 "
      "FROM n WHERE true ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO "
      "UPDATE "
      "SET amount = amount + excluded.amount");
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());
  run("UPDATE budgets SET amount = amount * 1.1 + 0.003 WHERE fiscal_year = 2027 AND "
      "fiscal_period IN (2, 5)");
  run("UPDATE OR IGNORE budgets SET fiscal_period = 13 - fiscal_period WHERE fiscal_year = 2027 "
      "AND department_id = 2");
  run("UPDATE OR IGNORE budgets SET department_id = 5 WHERE fiscal_year = 2027 AND "
      "department_id = 3 AND fiscal_period < 4");
  run("UPDATE OR IGNORE budgets SET gl_account_id = 12 WHERE fiscal_year = 2027 AND "
      "gl_account_id = 1");  // revenue lines become opex lines
  run("UPDATE OR IGNORE actuals SET amount = -amount, fiscal_year = 2026 WHERE id % 5 = 0");
  run("UPDATE budgets SET notes = 'only a note'");
  run("DELETE FROM budgets WHERE fiscal_year = 2027 AND fiscal_period BETWEEN 3 AND 6");
  run("DELETE FROM actuals WHERE id % 3 = 0");
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());

  // Reference changes: an account changes its type, through the repository and directly; one
  // moves back and forth in a single statement's transaction.
  model::GLAccount account{
      .Code = "6300", .Description = "Software Subscriptions", .Type = "capex"};
  auto changed = reference_->CreateGLAccount(ctx, account);
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  run("UPDATE gl_accounts SET type = 'revenue', favour_high = 1 WHERE code IN ('5000', '6100')");
  run("UPDATE gl_accounts SET description = 'Renamed', type = type WHERE code = '4100'");
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());

  // Batch imports, which keep the totals themselves (their triggers off): merging into lines
  // that exist, and replacing scopes, which deletes the lines a batch leaves out.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    std::vector<BudgetRow> budgetRows;
    std::vector<ActualRow> actualRows;
    for (int i = 0; i < 120; ++i) {
      BudgetRow b;
      b.deptCode = kDepartments[i % 3];
      b.glCode = kGLCodes[i / 3 % 12];
      b.fiscalYear = 2027;
      b.fiscalPeriod = i / 36 % 12 + 1;
      b.version = "original";
      b.amount = amount();
      b.createdBy = "batch";
      budgetRows.push_back(b);
      ActualRow a;
      a.deptCode = kDepartments[i % 4];
      a.glCode = kGLCodes[i / 4 % 12];
      a.fiscalYear = 2026;
      a.fiscalPeriod = i / 48 % 12 + 1;
      a.amount = amount();
      actualRows.push_back(a);
    }
    BatchOptions options;
    options.replace = replace;
    auto budgets = budgets_->ImportBatch(ctx, budgetRows, options, {});
    ASSERT_TRUE(budgets.has_value()) << budgets.error().text;
    ASSERT_EQ(budgets->rejected, 0);
    auto actuals = actuals_->ImportBatch(ctx, actualRows, options, {});
    ASSERT_TRUE(actuals.has_value()) << actuals.error().text;
    ASSERT_EQ(actuals->rejected, 0);
    ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());
  }

  // Everything goes: no total is left behind.
  run("DELETE FROM budgets");
  run("DELETE FROM actuals");
  EXPECT_EQ(queryCount("SELECT count(*) FROM budget_totals"), 0);
  EXPECT_EQ(queryCount("SELECT count(*) FROM actual_totals"), 0);
}

// A file that had lines before the totals existed gets them filled by the migration.
TEST_F(ReportTotalsTest, MigrationFillsTheTotalsOfExistingLines) {
  for (int i = 0; i < 300; ++i) {
    run("INSERT OR IGNORE INTO budgets (fiscal_year, fiscal_period, version, department_id, "
        "gl_account_id, amount, created_by) VALUES (2026, ?, ?, ?, ?, ?, 'old')",
        {pick(12) + 1, kVersions[pick(4)], pick(5) + 1, pick(12) + 1, amount()});
    run("INSERT OR IGNORE INTO actuals (fiscal_year, fiscal_period, department_id, "
        "gl_account_id, amount) VALUES (2026, ?, ?, ?, ?)",
        {pick(12) + 1, pick(5) + 1, pick(12) + 1, amount()});
  }
  // Back to the first schema version, as a file of the first release would be.
  for (const char* sql :
       {"DROP TRIGGER budgets_totals_insert", "DROP TRIGGER budgets_totals_delete",
        "DROP TRIGGER budgets_totals_update", "DROP TRIGGER actuals_totals_insert",
        "DROP TRIGGER actuals_totals_delete", "DROP TRIGGER actuals_totals_update",
        "DROP TRIGGER budgets_totals_amount", "DROP TRIGGER actuals_totals_amount",
        "DROP TRIGGER gl_accounts_totals_type", "DROP TABLE budget_totals",
        "DROP TABLE actual_totals", "DROP INDEX budgets_report", "DROP INDEX actuals_report",
        // The tables of the versions after it.
        "DROP TABLE audit", "DROP TABLE period_locks", "DROP TABLE api_tokens",
        "DROP TABLE webhook_alerts", "DROP TABLE webhook_outbox", "DROP TABLE webhook_deliveries",
        "DROP TABLE webhooks", "PRAGMA user_version = 1"}) {
    ASSERT_NO_FATAL_FAILURE(run(sql));
  }
  db_->close();
  ASSERT_NO_FATAL_FAILURE(openStore());
  ASSERT_NO_FATAL_FAILURE(expectTotalsEqualScan());
}

}  // namespace
}  // namespace vantrel::store
