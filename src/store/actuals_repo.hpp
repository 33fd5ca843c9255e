#pragma once
// ActualsRepo: the only code that reads and writes the actuals table.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// Summed actual amounts per GL account code.
using ActualsByGL = std::unordered_map<std::string, double>;

class ActualsRepo {
 public:
  explicit ActualsRepo(Db& db) : db_(db) {}

  // Stores one figure by department and GL account code, or replaces amount and source of the
  // figure already stored for that key; answers the stored row.
  [[nodiscard]] Result<model::Actual> Ingest(const Context& ctx,
                                             const model::IngestActualsRequest& req) const;
  // The month's amounts summed per GL code, for one department or (empty code) for all.
  [[nodiscard]] Result<ActualsByGL> ListByPeriod(const Context& ctx, std::int64_t fiscalYear,
                                                 std::int64_t fiscalPeriod,
                                                 std::string_view deptCode) const;

 private:
  Db& db_;
};

}  // namespace vantrel::store
