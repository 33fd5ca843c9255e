// Placeholder until the variance service lands.
#include "service/variance_service.hpp"

namespace vantrel::service {
Result<model::VarianceReport> VarianceService::Report(const Context&, const VarianceFilter&) const {
  return fail("not implemented");
}
Result<std::optional<std::vector<model::AlertThreshold>>> VarianceService::Alerts(
    const Context&, const VarianceFilter&, double) const {
  return fail("not implemented");
}
}  // namespace vantrel::service
