// Placeholder until the actuals repository lands.
#include "store/actuals_repo.hpp"

namespace vantrel::store {
Result<model::Actual> ActualsRepo::Ingest(const Context&, const model::IngestActualsRequest&) const {
  return fail("not implemented");
}
Result<ActualsByGL> ActualsRepo::ListByPeriod(const Context&, std::int64_t, std::int64_t,
                                              std::string_view) const {
  return fail("not implemented");
}
}  // namespace vantrel::store
