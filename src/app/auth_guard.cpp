#include "app/auth_guard.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "handler/helpers.hpp"

namespace vantrel::app {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kHealth = "GET /api/v1/health";
constexpr std::string_view kHealthPath = "/api/v1/health";

// The routes whose role differs from their method's (read for GET and HEAD, admin for every
// other method), first match first. A rule's method "*" takes every method; a path ending in
// "/**" takes that path and every path below it. A changing route added later is closed to
// write until it is named here; a GET that shows what only admin may see needs a rule too.
struct RouteRole {
  std::string_view pattern;
  Role role;
};
constexpr RouteRole kRouteRoles[] = {
    // The changes of budget lines and actuals, and their batches.
    {"POST /api/v1/budgets", Role::kWrite},
    {"PUT /api/v1/budgets/{id}", Role::kWrite},
    {"DELETE /api/v1/budgets/{id}", Role::kWrite},
    {"POST /api/v1/budgets/batch", Role::kWrite},
    {"POST /api/v1/actuals/ingest", Role::kWrite},
    {"POST /api/v1/actuals/batch", Role::kWrite},
    {"DELETE /api/v1/actuals/{id}", Role::kWrite},
    // Webhooks name where the figures go and hold their signing secrets: admin only, reads too.
    {"* /api/v1/webhooks/**", Role::kAdmin},
};

std::string_view methodOf(std::string_view pattern) {
  return pattern.substr(0, pattern.find(' '));
}

bool reads(std::string_view pattern) {
  const std::string_view method = methodOf(pattern);
  return method == "GET" || method == "HEAD";
}

// Whether `rule` ("METHOD /path", "* /path", "... /path/**") takes `pattern`.
bool ruleTakes(std::string_view rule, std::string_view pattern) {
  const std::string_view ruleMethod = methodOf(rule);
  if (ruleMethod != "*" && ruleMethod != methodOf(pattern)) return false;
  const std::string_view rulePath = rule.substr(ruleMethod.size() + 1);
  const std::string_view path = pattern.substr(pattern.find(' ') + 1);
  constexpr std::string_view kBelow = "/**";
  if (!rulePath.ends_with(kBelow)) return path == rulePath;
  const std::string_view base = rulePath.substr(0, rulePath.size() - kBelow.size());
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

// The token of an "Authorization: Bearer <token>" value (scheme in any case), or nothing.
std::optional<std::string_view> bearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !equalsIgnoreCaseAscii(value.substr(0, 6), kScheme) ||
      (value[6] != ' ' && value[6] != '\t')) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

void unauthorized(http::Response& w, std::string_view why) {
  handler::writeError(w, 401, why);
  w.setHeader("WWW-Authenticate", "Bearer");
}

}  // namespace

std::optional<Role> requiredRole(std::string_view pattern) {
  const std::string_view path = pattern.substr(pattern.find(' ') + 1);
  if (!path.starts_with(kApiPrefix) || pattern == kHealth) return std::nullopt;
  for (const RouteRole& rule : kRouteRoles) {
    if (ruleTakes(rule.pattern, pattern)) return rule.role;
  }
  return reads(pattern) ? Role::kRead : Role::kAdmin;
}

http::HandlerFn AuthGuard::guard(std::string_view pattern, http::HandlerFn fn) const {
  const std::optional<Role> need = requiredRole(pattern);
  if (!need) return fn;
  const bool changing = !reads(pattern);
  return [this, need = *need, changing, fn = std::move(fn)](http::Response& w, http::Request& r) {
    // One reading of the data version serves the token check and the handler's caches.
    r.ctx.keepDataVersion();
    if (enforce_ && !admit(w, r, need, changing)) return;
    fn(w, r);
    const std::int64_t changeSet = r.ctx.changeTag().changeSet;
    if (changing && changeSet != 0 && w.status >= 200 && w.status < 300 && !w.streaming()) {
      w.setHeader("X-Change-Set", std::to_string(changeSet));
    }
  };
}

bool AuthGuard::admitUnrouted(http::Response& w, http::Request& r) const {
  if (!enforce_ || !r.path.starts_with(kApiPrefix) || r.path == kHealthPath) return true;
  return admit(w, r, Role::kRead, false);
}

Result<bool> AuthGuard::inForce(const Context& ctx) const {
  auto hashes = repo_.Hashes(ctx);
  if (!hashes) return fail(hashes.error());
  return !hashes->empty();
}

std::shared_ptr<const AuthGuard::Snapshot> AuthGuard::tokens(const Context& ctx,
                                                             bool changing) const {
  if (changing) {
    // A change moves the data version on itself, so the next change would find the copy old
    // and read the version and then the table: one read of the table does instead. That
    // reading is kept without a version, for a failing store's answer (see admit).
    auto hashes = repo_.Hashes(ctx);
    if (!hashes) return nullptr;
    auto fresh = std::make_shared<const Snapshot>(Snapshot{std::nullopt, std::move(*hashes)});
    std::lock_guard lock(snapshotMu_);
    snapshot_ = fresh;
    return fresh;
  }
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(snapshotMu_);
    snap = snapshot_;
  }
  // The version first: a commit after it moves the version on, so the next request reads again.
  auto version = db_.dataVersion(ctx);
  if (!version) return nullptr;
  if (snap && snap->version == *version) return snap;
  auto hashes = repo_.Hashes(ctx);
  if (!hashes) return nullptr;
  auto fresh = std::make_shared<const Snapshot>(Snapshot{*version, std::move(*hashes)});
  {
    std::lock_guard lock(snapshotMu_);
    snapshot_ = fresh;
  }
  return fresh;
}

bool AuthGuard::admit(http::Response& w, http::Request& r, Role need, bool changing) const {
  const std::shared_ptr<const Snapshot> snap = tokens(r.ctx, changing);
  if (!snap) {
    // Without a current reading of the tokens nothing is let through while tokens were in
    // force at the last one: an older copy could let a revoked token in. Without any token
    // the request goes on, and meets the store's failure as it would without the check.
    std::shared_ptr<const Snapshot> last;
    {
      std::lock_guard lock(snapshotMu_);
      last = snapshot_;
    }
    if (!last || last->tokens.empty()) return true;
    handler::writeError(w, 503, "the API tokens cannot be read");
    return false;
  }
  if (snap->tokens.empty()) return true;
  const std::optional<std::string_view> presented = bearerToken(r.header("Authorization"));
  if (!presented) {
    unauthorized(w, "missing API token: send it as Authorization: Bearer followed by the token");
    return false;
  }
  const std::string hash = tokenHash(*presented);
  // Every stored hash is compared, matching or not, so the time taken tells nothing.
  const store::TokenHash* match = nullptr;
  for (const store::TokenHash& t : snap->tokens) {
    if (sameHash(t.hash, hash)) match = &t;
  }
  if (match == nullptr) {
    unauthorized(w, "unknown API token");
    return false;
  }
  const std::optional<Role> role = parseRole(match->role);
  if (!role || *role < need) {
    handler::writeError(w, 403,
                        "token " + quote(match->name) + " has the role " + match->role +
                            "; this request needs " + std::string(roleName(need)));
    return false;
  }
  r.ctx.changeTag().actor = match->name;
  return true;
}

}  // namespace vantrel::app
