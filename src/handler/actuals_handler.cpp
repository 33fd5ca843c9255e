#include "handler/actuals_handler.hpp"

#include "handler/helpers.hpp"

namespace vantrel::handler {

// Only the body's shape is checked here; unknown codes and values the schema refuses come back
// from the repository as 500. A replacing ingest answers 201 like a new one.
void ActualsHandler::Ingest(http::Response& w, http::Request& r) const {
  auto req = decodeBody<model::IngestActualsRequest>(r);
  releaseBody(r);
  if (!req) {
    writeError(w, 400, "invalid request body");
    return;
  }
  auto actual = repo_.Ingest(r.ctx, *req);
  if (!actual) {
    writeError(w, 500, actual.error().text);
    return;
  }
  streamJSON(w, 201, *actual);
}

}  // namespace vantrel::handler
