#include "handler/budget_handler.hpp"

#include "handler/helpers.hpp"
#include "handler/locks_handler.hpp"
#include "handler/record_endpoints.hpp"

namespace vantrel::handler {

// Values are not checked here: the schema behind the repository refuses what does not fit and
// its text comes back as a 500.
void BudgetHandler::Create(http::Response& w, http::Request& r) const {
  auto req = decodeBody<model::CreateBudgetRequest>(r);
  releaseBody(r);
  if (!req) {
    writeError(w, 400, "invalid request body");
    return;
  }
  auto b = svc_.Create(r.ctx, *req);
  if (!b) {
    if (answerLockRefusal(w, b.error())) return;
    writeError(w, 500, b.error().text);
    return;
  }
  streamJSON(w, 201, *b);
}

void BudgetHandler::Update(http::Response& w, http::Request& r) const {
  // The id is read first, so a bad id wins over a bad body.
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  auto req = decodeBody<model::UpdateBudgetRequest>(r);
  releaseBody(r);
  if (!req) {
    writeError(w, 400, "invalid request body");
    return;
  }
  auto b = svc_.Update(r.ctx, *id, *req);
  if (!b) {
    if (answerLockRefusal(w, b.error())) return;
    writeError(w, 500, b.error().text);
    return;
  }
  streamJSON(w, 200, *b);
}

void BudgetHandler::Delete(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  if (auto deleted = svc_.Delete(r.ctx, *id); !deleted) {
    if (answerLockRefusal(w, deleted.error())) return;
    writeError(w, 500, deleted.error().text);
    return;
  }
  w.status = 204;
}

// Rows are checked here for their values; codes and keys that repeat are the store's.
void BudgetHandler::ImportBatch(http::Response& w, http::Request& r) const {
  importBatch<store::BudgetRow>(w, r, &decodeBudgetBatch,
                                [&](std::span<const store::BudgetRow> rows,
                                    store::BatchOptions options, std::vector<store::RowError> pre) {
                                  return repo_.ImportBatch(r.ctx, rows, options, std::move(pre));
                                });
}

void BudgetHandler::List(http::Response& w, http::Request& r) const {
  listRecords<model::Budget>(
      w, r, "/api/v1/budgets", true,
      [&](const store::ListFilter& f, const auto& fn) { return repo_.Each(r.ctx, f, fn); });
}

void BudgetHandler::Get(http::Response& w, http::Request& r) const {
  getRecord(w, r, "budget", [&](std::int64_t id) { return repo_.Get(r.ctx, id); });
}

}  // namespace vantrel::handler
