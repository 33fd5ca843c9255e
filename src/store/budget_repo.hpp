#pragma once
// BudgetRepo: the only code that reads and writes the budgets table.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

class BudgetRepo {
 public:
  explicit BudgetRepo(Db& db) : db_(db) {}

  // Inserts a line with every value bound as sent (no column default applies) and reads it back.
  [[nodiscard]] Result<model::Budget> Create(const Context& ctx,
                                             const model::CreateBudgetRequest& req) const;
  // Changes version, amount and notes of line `id` and reads it back.
  [[nodiscard]] Result<model::Budget> Update(const Context& ctx, std::int64_t id,
                                             const model::UpdateBudgetRequest& req) const;
  // Deleting an id that names no line succeeds.
  [[nodiscard]] Result<void> Delete(const Context& ctx, std::int64_t id) const;
  // The budget rows of one department code, year, period and version in GL code order.
  [[nodiscard]] Result<std::vector<model::BudgetRow>> List(const Context& ctx,
                                                           std::int64_t fiscalYear,
                                                           std::int64_t fiscalPeriod,
                                                           std::string_view deptCode,
                                                           std::string_view version) const;
  // The store's data version (see Db::dataVersion).
  [[nodiscard]] Result<std::uint64_t> DataVersion(const Context& ctx) const {
    return db_.dataVersion(ctx);
  }

 private:
  Db& db_;
};

// Reads the twelve columns of one stored budget line.
[[nodiscard]] Result<model::Budget> scanBudget(const Row& row);

// Parses a stored timestamp, "2026-03-01T10:00:00Z" or "2026-03-01 10:00:00", as UTC.
[[nodiscard]] Result<model::Time> parseTime(std::string_view s);

}  // namespace vantrel::store
