/*
 * Creates, lists and deletes departments and GL accounts through the repository. A create decodes
 * the body, trims the texts, checks them, marks the record active and answers 201 with what the
 * store returned. Lists are streamed from the store's callback, and deletes answer 204. Bad input
 * gives 400 before the store is called, and a store failure in a create or delete gives 500 with a
 * prefix naming the operation.
 */
#include "handler/reference_handler.hpp"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "handler/helpers.hpp"

namespace vantrel::handler {

namespace {

// Built during static initialisation, before any request is served, and only read afterwards.
const std::set<std::string, std::less<>> validGLTypes = {"revenue", "cogs", "opex", "capex",
                                                         "headcount"};

// Trims within the text's own buffer, so a long text is not copied.
void trimInPlace(std::string& s) {
  // The view points into `s`, so its offset is taken before anything is erased. The tail goes
  // first because erasing the front would shift the offset: for "  ab " start is 2 and the size 2,
  // so cutting at 4 leaves "  ab", and dropping 2 leaves "ab".
  const std::string_view t = trimSpace(s);
  const auto start = static_cast<std::size_t>(t.data() - s.data());
  s.erase(start + t.size());
  s.erase(0, start);
}

}  // namespace

void ReferenceHandler::CreateDepartment(http::Response& w, http::Request& r) const {
  auto d = decodeBody<model::Department>(r);
  releaseBody(r);
  if (!d) {
    writeError(w, 400, "invalid body: " + d.error().text);
    return;
  }
  // Trimming comes before the empty check, so a name of blanks alone is refused as missing.
  trimInPlace(d->Code);
  trimInPlace(d->Name);
  if (d->Code.empty() || d->Name.empty()) {
    writeError(w, 400, "code and name are required");
    return;
  }
  // Overwrites whatever the body sent for this field; a new department starts active.
  d->Active = true;
  // Moves the record out, so `d` must not be read afterwards; the answer uses the stored record.
  auto created = repo_.CreateDepartment(r.ctx, std::move(*d));
  if (!created) {
    writeError(w, 500, "create department: " + created.error().text);
    return;
  }
  streamJSON(w, 201, *created);
}

void ReferenceHandler::ListDepartments(http::Response& w, http::Request& r) const {
  streamList<model::Department>(
      w, "list departments: ", [&](const auto& fn) { return repo_.EachDepartment(r.ctx, fn); });
}

void ReferenceHandler::DeleteDepartment(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  // Only an error is told apart here; any other outcome answers 204, with no 404 branch as lock
  // deletion has.
  if (auto done = repo_.DeleteDepartment(r.ctx, *id); !done) {
    writeError(w, 500, "delete department: " + done.error().text);
    return;
  }
  w.status = 204;  // bare: no body, no Content-Type
}

void ReferenceHandler::CreateGLAccount(http::Response& w, http::Request& r) const {
  auto a = decodeBody<model::GLAccount>(r);
  releaseBody(r);
  if (!a) {
    writeError(w, 400, "invalid body: " + a.error().text);
    return;
  }
  trimInPlace(a->Code);
  trimInPlace(a->Description);
  if (a->Code.empty() || a->Description.empty()) {
    writeError(w, 400, "code and description are required");
    return;
  }
  // The match is exact and the type is not trimmed, so "Opex" or "opex " is refused. The message
  // repeats the set's entries, so change both together.
  if (!validGLTypes.contains(a->Type)) {
    writeError(w, 400, "type must be one of: revenue, cogs, opex, capex, headcount");
    return;
  }
  a->Active = true;
  auto created = repo_.CreateGLAccount(r.ctx, std::move(*a));
  if (!created) {
    writeError(w, 500, "create gl_account: " + created.error().text);
    return;
  }
  streamJSON(w, 201, *created);
}

void ReferenceHandler::ListGLAccounts(http::Response& w, http::Request& r) const {
  // The store hands accounts to `fn` one by one, so no full list is built here.
  streamList<model::GLAccount>(
      w, "list gl_accounts: ", [&](const auto& fn) { return repo_.EachGLAccount(r.ctx, fn); });
}

void ReferenceHandler::DeleteGLAccount(http::Response& w, http::Request& r) const {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  if (auto done = repo_.DeleteGLAccount(r.ctx, *id); !done) {
    writeError(w, 500, "delete gl_account: " + done.error().text);
    return;
  }
  w.status = 204;  // bare: no body, no Content-Type
}

}  // namespace vantrel::handler
