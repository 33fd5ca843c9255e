#pragma once
// BudgetRepo: the only code that reads and writes the budgets table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/batch.hpp"
#include "store/db.hpp"

namespace vantrel::store {

class BudgetRepo {
 public:
  explicit BudgetRepo(Db& db) : db_(db) {}

  // The statements of a batch, public for the benchmark that runs them on SQLite alone, the
  // ceiling of an import. A batch reads the lines stored in each department's month and
  // version it names (BatchScopeSQL: year, period, version, department id; it answers id, GL
  // account id, amount, currency, notes, created_by, created_at and updated_at), then inserts
  // the rows whose key is not stored (BatchInsertSQL for `rows` rows: ?1 the batch's time,
  // created_at and updated_at, then each row's year, period, version, department id, GL
  // account id, amount, currency, notes and created_by) and updates the lines whose amount,
  // currency or notes it changes (BatchUpdateSQL: ?1 the time, updated_at, then each row's id,
  // amount, currency and notes); a row that holds a line's values already changes nothing,
  // not even updated_at.
  static constexpr std::size_t kBatchInsertColumns = 9;
  static constexpr std::size_t kBatchUpdateColumns = 4;
  static std::string BatchInsertSQL(std::size_t rows);
  static std::string BatchUpdateSQL(std::size_t rows);
  static std::string_view BatchScopeSQL();
  // The delete of one line by id (?1), which a replacing batch runs for each line it drops.
  static std::string_view DeleteSQL();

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

  // List's read, for a batch of reads on PostgreSQL (Db::queryEach): query() is the read, and
  // once the batch has run take() gives what List would have given.
  class ListRead {
   public:
    ListRead(const BudgetRepo& repo, std::int64_t fiscalYear, std::int64_t fiscalPeriod,
             std::string_view deptCode, std::string_view version);
    ListRead(const ListRead&) = delete;
    ListRead& operator=(const ListRead&) = delete;
    BatchQuery& query() { return query_; }
    [[nodiscard]] Result<std::vector<model::BudgetRow>> take();

   private:
    std::vector<model::BudgetRow> rows_;
    bool scanFailed_ = false;
    BatchQuery query_;
  };
  Db& db() const { return db_; }
  // Stores a batch of lines, all or none, by department, GL account, year, month and version:
  // a line that exists takes the row's amount, currency and notes (and a new updated_at),
  // unless it holds them already; any other row inserts a line. An empty version is
  // "original", an empty currency "DKK". `preErrors` and the answer as for
  // ActualsRepo::ImportBatch.
  [[nodiscard]] Result<BatchResult> ImportBatch(const Context& ctx, std::span<const BudgetRow> rows,
                                                BatchOptions options,
                                                std::vector<RowError> preErrors) const;
  // Hands the selected lines to `fn` in id order, each with its department and GL codes. An
  // error from `fn` stops the read and is returned unchanged; memory does not grow with the
  // selection.
  using EachBudget = std::function<Result<void>(const model::Budget&, std::string_view deptCode,
                                                std::string_view glCode)>;
  [[nodiscard]] Result<void> Each(const Context& ctx, const ListFilter& filter,
                                  const EachBudget& fn) const;
  // The line with this id; kNoRows when there is none.
  [[nodiscard]] Result<model::Budget> Get(const Context& ctx, std::int64_t id) const;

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
