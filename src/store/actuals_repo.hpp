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

  // The statements of a batch, public for the benchmark that runs them on SQLite alone, the
  // ceiling of an import. A batch reads the figures stored in each department's month it names
  // (BatchScopeSQL: year, period, department id; it answers id, GL account id, amount,
  // currency, source and ingested_at), then inserts the rows whose key is not stored
  // (BatchInsertSQL for `rows` rows: ?1 the batch's time, then each row's year, period,
  // department id, GL account id, amount, currency and source) and updates the figures whose
  // amount, currency or source it changes (BatchUpdateSQL: each row's id, amount, currency and
  // source); a row that holds a figure's values already changes nothing.
  static constexpr std::size_t kBatchInsertColumns = 7;
  static constexpr std::size_t kBatchUpdateColumns = 4;
  static std::string BatchInsertSQL(std::size_t rows);
  static std::string BatchUpdateSQL(std::size_t rows);
  static std::string_view BatchScopeSQL();
  // The delete of one figure by id (?1), which a replacing batch runs for each figure it drops.
  static std::string_view DeleteSQL();

  // Stores one figure by department and GL account code, or replaces amount and source of the
  // figure already stored for that key; answers the stored row.
  [[nodiscard]] Result<model::Actual> Ingest(const Context& ctx,
                                             const model::IngestActualsRequest& req) const;
  // The month's amounts summed per GL code, for one department or (empty code) for all.
  [[nodiscard]] Result<ActualsByGL> ListByPeriod(const Context& ctx, std::int64_t fiscalYear,
                                                 std::int64_t fiscalPeriod,
                                                 std::string_view deptCode) const;

  // ListByPeriod's read, for a batch of reads on PostgreSQL (Db::queryEach): query() is the
  // read, and once the batch has run take() gives what ListByPeriod would have given.
  class PeriodRead {
   public:
    PeriodRead(const ActualsRepo& repo, std::int64_t fiscalYear, std::int64_t fiscalPeriod,
               std::string_view deptCode);
    PeriodRead(const PeriodRead&) = delete;
    PeriodRead& operator=(const PeriodRead&) = delete;
    BatchQuery& query() { return query_; }
    [[nodiscard]] Result<ActualsByGL> take();

   private:
    ActualsByGL sums_;
    bool sawRow_ = false;
    BatchQuery query_;
  };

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
  // Ingest in steps: the codes' ids, the upsert, the stored row read back.
  [[nodiscard]] Result<model::Actual> ingestByID(const Context& ctx,
                                                 const model::IngestActualsRequest& req) const;

  // Ingest on PostgreSQL: the same steps in one call of the schema's function.
  [[nodiscard]] Result<model::Actual> ingestPg(const Context& ctx,
                                               const model::IngestActualsRequest& req) const;

  Db& db_;
};

}  // namespace vantrel::store
