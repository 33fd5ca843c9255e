#pragma once
// ActualsRepo: the only code that reads and writes the actuals table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/batch.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// Summed actual amounts per GL account code.
using ActualsByGL = std::unordered_map<std::string, double>;

class ActualsRepo {
 public:
  explicit ActualsRepo(Db& db) : db_(db) {}

  // The statement of a batch for `rows` rows: ?1 is the batch's time (ingested_at of the rows it
  // inserts), then each row's year, period, department id, GL account id, amount, currency and
  // source. A row replaces amount, currency and source, and leaves a figure that holds those
  // values already as it is: such a row changes nothing, and counts as unchanged. Public for
  // the benchmark that runs it on SQLite alone, the ceiling of an import.
  static constexpr std::size_t kBatchColumns = 7;
  static std::string BatchUpsertSQL(std::size_t rows);

  // Stores one figure by department and GL account code, or replaces amount and source of the
  // figure already stored for that key; answers the stored row.
  [[nodiscard]] Result<model::Actual> Ingest(const Context& ctx,
                                             const model::IngestActualsRequest& req) const;
  // The month's amounts summed per GL code, for one department or (empty code) for all.
  [[nodiscard]] Result<ActualsByGL> ListByPeriod(const Context& ctx, std::int64_t fiscalYear,
                                                 std::int64_t fiscalPeriod,
                                                 std::string_view deptCode) const;

  // Stores a batch of figures, all or none, by the single ingest's rules, except that a
  // replaced figure takes the row's amount, currency and source (its id and ingested_at stay).
  // `preErrors` are the rows the caller has rejected already, every one of them; the store
  // adds unknown codes and keys that repeat, and when any row is rejected stores nothing and
  // answers the errors (see BatchResult). An error is the batch's own failure.
  [[nodiscard]] Result<BatchResult> ImportBatch(const Context& ctx, std::span<const ActualRow> rows,
                                                BatchOptions options,
                                                std::vector<RowError> preErrors) const;

  // Hands the selected figures to `fn` in id order, each with its department and GL codes
  // (the Actual carries its GLCode). An error from `fn` stops the read and is returned
  // unchanged. The rows stream from one read: memory does not grow with the selection.
  using EachActual = std::function<Result<void>(const model::Actual&, std::string_view deptCode,
                                                std::string_view glCode)>;
  [[nodiscard]] Result<void> Each(const Context& ctx, const ListFilter& filter,
                                  const EachActual& fn) const;
  // The figure with this id, with its GLCode; kNoRows when there is none.
  [[nodiscard]] Result<model::Actual> Get(const Context& ctx, std::int64_t id) const;
  // Deleting an id that names no figure succeeds.
  [[nodiscard]] Result<void> Delete(const Context& ctx, std::int64_t id) const;

 private:
  Db& db_;
};

}  // namespace vantrel::store
