#pragma once
// AuthGuard: the one place that checks API tokens, wrapped around every route's handler.
//
// While at least one token exists, a request to a route under /api/v1/ other than the health
// check needs "Authorization: Bearer <token>" of a role that may use the route: read may use
// every GET (and HEAD) but the webhooks'; write also the changes of budget lines and actuals
// and their batches; admin every route. The rules are a table in auth_guard.cpp. No token or an
// unknown one answers 401 with "WWW-Authenticate: Bearer", too weak a role 403. Without any token
// every request passes as before.
//
// The tokens are read from a copy of the token table, read again whenever the store's data
// version has moved (a token made or revoked by another process shows at the next request); a
// changing request reads the table itself, since each change moves the version on.
// Presented tokens are hashed and compared with every stored hash in constant time.
//
// Around the handler the guard also ties the request to the audit trail: the token's name is
// the actor of the request's changes, and an answer of a changing route that recorded changes
// carries their change set in the header X-Change-Set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/tokens.hpp"
#include "core/context.hpp"
#include "http/router.hpp"
#include "store/db.hpp"
#include "store/token_repo.hpp"

namespace vantrel::app {

// The role a route needs, from its pattern ("POST /api/v1/budgets"); none for routes that need
// no token (the health check, and every path outside /api/v1/).
std::optional<Role> requiredRole(std::string_view pattern);

class AuthGuard {
 public:
  // Without `enforce` (the command line's own requests) no token is asked for.
  AuthGuard(store::Db& db, const store::TokenRepo& repo, bool enforce)
      : db_(db), repo_(repo), enforce_(enforce) {}
  AuthGuard(const AuthGuard&) = delete;
  AuthGuard& operator=(const AuthGuard&) = delete;

  // `fn` behind the check of the role `pattern` needs.
  http::HandlerFn guard(std::string_view pattern, http::HandlerFn fn) const;

  // The check for a request that no route takes (the router's own 301, 404 or 405): under
  // /api/v1/, but for the health check's path, any known token; false when it has answered.
  bool admitUnrouted(http::Response& w, http::Request& r) const;

  // Whether any token exists now.
  [[nodiscard]] Result<bool> inForce(const Context& ctx) const;

 private:
  struct Snapshot {
    std::optional<std::uint64_t> version;  // none: read by a change, which moves it on
    std::vector<store::TokenHash> tokens;
  };

  // The token table as of the store's current data version, or for a `changing` request read
  // as it is now; none when the store cannot tell (an older copy could let a revoked token in,
  // or every request while a new token exists).
  std::shared_ptr<const Snapshot> tokens(const Context& ctx, bool changing) const;
  // Checks the request; false when it has been answered (401 or 403).
  bool admit(http::Response& w, http::Request& r, Role need, bool changing) const;

  store::Db& db_;
  const store::TokenRepo& repo_;
  const bool enforce_;
  // A plain mutex around the pointer copy: ThreadSanitizer does not model the lock bit that
  // libstdc++'s std::atomic<std::shared_ptr> uses, and the copy is a few instructions.
  mutable std::mutex snapshotMu_;
  mutable std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace vantrel::app
