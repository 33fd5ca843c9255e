// Placeholder until these endpoints land.
#include "handler/actuals_handler.hpp"

namespace vantrel::handler {
void ActualsHandler::Ingest(http::Response& w, http::Request&) const { w.status = 501; }
}  // namespace vantrel::handler
