// Placeholder until these endpoints land.
#include "handler/variance_handler.hpp"

namespace vantrel::handler {
void VarianceHandler::Report(http::Response& w, http::Request&) const { w.status = 501; }
void VarianceHandler::Alerts(http::Response& w, http::Request&) const { w.status = 501; }
}  // namespace vantrel::handler
