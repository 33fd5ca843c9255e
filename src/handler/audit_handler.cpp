/*
 * Checks the parameters of an audit listing or a revert first (400 when one is refused), then
 * calls the repository and turns its result into the answer. Neither handler keeps state between
 * requests. A repository call that fails answers 500, while a revert that could not be made comes
 * back as an outcome status with its own code.
 */
#include "handler/audit_handler.hpp"

#include <string>
#include <vector>

#include "handler/audit_query.hpp"
#include "handler/helpers.hpp"

namespace vantrel::handler {

void AuditHandler::List(http::Response& w, http::Request& r) const {
  auto filter = auditFilterFromRequest(r);
  if (!filter) {
    writeError(w, 400, filter.error().text);
    return;
  }
  // One entry more than the page tells whether another page follows.
  const auto pageSize = static_cast<std::size_t>(filter->limit);
  // The filter as asked stays unchanged because the next page's link repeats its limit; this copy
  // alone asks for one more.
  store::AuditFilter read = *filter;
  read.limit = filter->limit + 1;
  std::vector<model::AuditEntry> page;
  auto listed = repo_.Each(r.ctx, read, [&](const model::AuditEntry& e) -> Result<void> {
    page.push_back(e);
    return {};
  });
  if (!listed) {
    writeError(w, 500, listed.error().text);
    return;
  }
  // With limit=2, three entries read mean another page: the third is dropped and the link
  // continues after the second's id. The limit is at least 1, so an entry is left for back().
  if (page.size() > pageSize) {
    page.pop_back();
    w.setHeader("Link", "<" + nextAuditPage(*filter, page.back().ID) + ">; rel=\"next\"");
  }
  streamJSON(w, 200, page);
}

void AuditHandler::Revert(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  auto force = forceFromRequest(r);
  if (!force) {
    writeError(w, 400, force.error().text);
    return;
  }
  auto outcome = repo_.Revert(r.ctx, *id, *force);
  if (!outcome) {
    writeError(w, 500, outcome.error().text);
    return;
  }
  using Status = store::RevertOutcome::Status;
  switch (outcome->status) {
    case Status::kReverted:
      writeJSON(w, 200, outcome->result);
      return;
    case Status::kNotFound:
      writeError(w, 404, "change set " + std::to_string(*id) + " not found");
      return;
    case Status::kLaterChanges:
      writeJSON(w, 409,
                model::RevertRefusal{"rows of change set " + std::to_string(*id) +
                                         " have changed since; force=true reverts them all the "
                                         "same",
                                     std::move(outcome->conflicts)});
      return;
    case Status::kRefused:
      writeError(w, 409, outcome->message);
      return;
  }
}

}  // namespace vantrel::handler
