/*
 * Turns webhook requests into calls on the service, for creation, or directly on the repository,
 * for the rest, and maps each outcome to a status. Input is checked before storage is asked, and
 * every failed step writes its error and returns, so a request gets one answer. Listing deliveries
 * adds paging by the last id sent.
 */
#include "handler/webhooks_handler.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "handler/helpers.hpp"
#include "handler/list_query.hpp"
#include "handler/query_decoder.hpp"

namespace vantrel::handler {

void WebhooksHandler::Create(http::Response& w, http::Request& r) const {
  auto req = decodeBody<model::WebhookRequest>(r);
  releaseBody(r);
  if (!req) {
    writeError(w, 400, "invalid body: " + req.error().text);
    return;
  }
  auto hook = svc_.Create(r.ctx, *req);
  if (!hook) {
    // Only a parse error is blamed on the client; other failures answer 500.
    writeError(w, hook.error().is(ErrorKind::kParse) ? 400 : 500, hook.error().text);
    return;
  }
  writeJSON(w, 201, *hook);
}

void WebhooksHandler::List(http::Response& w, http::Request& r) const {
  auto hooks = repo_.List(r.ctx);
  if (!hooks) {
    writeError(w, 500, hooks.error().text);
    return;
  }
  writeJSON(w, 200, *hooks);
}

void WebhooksHandler::Delete(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  auto gone = repo_.Delete(r.ctx, *id);
  if (!gone) {
    writeError(w, 500, gone.error().text);
    return;
  }
  // Two levels of result: the outer one failing is a storage error (500), while a false inside
  // means no such webhook was there to delete (404).
  if (!*gone) {
    writeError(w, 404, "webhook " + std::to_string(*id) + " not found");
    return;
  }
  w.status = 204;
}

void WebhooksHandler::Deliveries(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  const QueryValues q = decodeQuery(r.rawQuery);
  auto limit =
      intQueryParameterOr(q, "limit", 1, kMaxPageSize, kDefaultPageSize, "must be 1 to 10000");
  if (!limit) {
    writeError(w, 400, limit.error().text);
    return;
  }
  auto after = intQueryParameterOr(q, "after", 0, INT64_MAX, 0, "must be an integer of 0 or more");
  if (!after) {
    writeError(w, 400, after.error().text);
    return;
  }
  // Tells an unknown webhook (404) from one that has no deliveries yet, which answers 200 with an
  // empty list.
  auto exists = repo_.Exists(r.ctx, *id);
  if (!exists) {
    writeError(w, 500, exists.error().text);
    return;
  }
  if (!*exists) {
    writeError(w, 404, "webhook " + std::to_string(*id) + " not found");
    return;
  }
  // One attempt more than the page tells whether another page follows.
  std::vector<model::WebhookDelivery> page;
  auto listed = repo_.Deliveries(r.ctx, *id, *after, *limit + 1,
                                 [&](const model::WebhookDelivery& d) -> Result<void> {
                                   page.push_back(d);
                                   return {};
                                 });
  if (!listed) {
    writeError(w, 500, listed.error().text);
    return;
  }
  // With limit=2 and attempts 5, 7 and 9 read, 9 is dropped and the link says after=7, so the next
  // page starts at 9. The limit is at least 1, so an attempt is left for back() once the extra one
  // is gone.
  if (page.size() > static_cast<std::size_t>(*limit)) {
    page.pop_back();
    w.setHeader("Link", "</api/v1/webhooks/" + std::to_string(*id) +
                            "/deliveries?limit=" + std::to_string(*limit) +
                            "&after=" + std::to_string(page.back().ID) + ">; rel=\"next\"");
  }
  writeJSON(w, 200, page);
}

}  // namespace vantrel::handler
