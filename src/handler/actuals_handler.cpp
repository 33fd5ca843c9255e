#include "handler/actuals_handler.hpp"

#include "handler/helpers.hpp"
#include "handler/locks_handler.hpp"
#include "handler/record_endpoints.hpp"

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
    if (answerLockRefusal(w, actual.error())) return;
    writeError(w, 500, actual.error().text);
    return;
  }
  streamJSON(w, 201, *actual);
}

// Rows are checked here for their values; codes and keys that repeat are the store's.
void ActualsHandler::ImportBatch(http::Response& w, http::Request& r) const {
  importBatch<store::ActualRow>(w, r, &decodeActualsBatch,
                                [&](std::span<const store::ActualRow> rows,
                                    store::BatchOptions options, std::vector<store::RowError> pre) {
                                  return repo_.ImportBatch(r.ctx, rows, options, std::move(pre));
                                });
}

void ActualsHandler::List(http::Response& w, http::Request& r) const {
  listRecords<model::Actual>(
      w, r, "/api/v1/actuals", false,
      [&](const store::ListFilter& f, const auto& fn) { return repo_.Each(r.ctx, f, fn); });
}

void ActualsHandler::Get(http::Response& w, http::Request& r) const {
  getRecord(w, r, "actual", [&](std::int64_t id) { return repo_.Get(r.ctx, id); });
}

void ActualsHandler::Delete(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  if (auto deleted = repo_.Delete(r.ctx, *id); !deleted) {
    if (answerLockRefusal(w, deleted.error())) return;
    writeError(w, 500, deleted.error().text);
    return;
  }
  w.status = 204;
}

}  // namespace vantrel::handler
