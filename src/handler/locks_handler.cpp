/*
 * Turns lock requests into LockRepo calls and their outcomes into HTTP statuses. Input is checked
 * first, so a 400 is answered before the store is touched. A store call can end in two ways
 * besides success: a failed Result gives 500, while a good Result holding an empty or false value
 * gives 409 or 404. The handlers keep no state but the repository reference, so the repository
 * must outlive them.
 */
#include "handler/locks_handler.hpp"

#include <cstdio>
#include <string>

#include "handler/helpers.hpp"

namespace vantrel::handler {

namespace {

bool knownVersion(std::string_view v) {
  return v == "original" || v == "forecast_1" || v == "forecast_2" || v == "forecast_3";
}

// Zero-pads both numbers, so 2026 and 3 give "2026-03". The ranges Create checks beforehand keep
// the text at seven characters.
std::string monthText(std::int64_t year, std::int64_t period) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(period));
  return buf;
}

}  // namespace

// Writes to `w` only when it returns true; the caller must then answer nothing more.
bool answerLockRefusal(http::Response& w, const Error& e) {
  auto refusal = store::lockRefusal(e);
  if (!refusal) return false;
  writeError(w, 409, *refusal);
  return true;
}

void LocksHandler::Create(http::Response& w, http::Request& r) const {
  auto req = decodeBody<model::LockRequest>(r);
  // Comes before the check of `req`, so the body is released on the failure path too.
  releaseBody(r);
  if (!req) {
    writeError(w, 400, "invalid body: " + req.error().text);
    return;
  }
  if (req->FiscalYear < 1 || req->FiscalYear > 9999) {
    writeError(w, 400, "fiscal_year must be 1 to 9999");
    return;
  }
  if (req->FiscalPeriod < 1 || req->FiscalPeriod > 12) {
    writeError(w, 400, "fiscal_period must be 1 to 12");
    return;
  }
  if (!req->Version.empty() && !knownVersion(req->Version)) {
    writeError(w, 400, "version must be original, forecast_1, forecast_2 or forecast_3");
    return;
  }
  auto lock = repo_.Create(r.ctx, *req);
  if (!lock) {
    writeError(w, 500, lock.error().text);
    return;
  }
  // The store call worked but made no lock, because this one exists.
  if (!*lock) {
    std::string what = "fiscal month " + monthText(req->FiscalYear, req->FiscalPeriod);
    if (!req->Version.empty()) what += " of version " + req->Version;
    writeError(w, 409, what + " is locked already");
    return;
  }
  writeJSON(w, 201, **lock);
}

void LocksHandler::List(http::Response& w, http::Request& r) const {
  auto locks = repo_.List(r.ctx);
  if (!locks) {
    writeError(w, 500, locks.error().text);
    return;
  }
  writeJSON(w, 200, *locks);
}

void LocksHandler::Delete(http::Response& w, http::Request& r) const {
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
  if (!*gone) {
    writeError(w, 404, "lock " + std::to_string(*id) + " not found");
    return;
  }
  w.status = 204;
}

}  // namespace vantrel::handler
