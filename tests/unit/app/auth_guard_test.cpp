#include "app/auth_guard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/service_graph.hpp"
#include "app/tokens.hpp"
#include "store/db.hpp"
#include "store/token_repo.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::app {
namespace {

using Need = std::optional<Role>;
constexpr Need kOpen = std::nullopt;

// The role of every route the service has, and of routes it may get: a route added to the
// service graph must be added here with the role it needs.
const std::map<std::string, Need> kRoutes = {
    {"GET /api/v1/health", kOpen},
    {"GET /metrics", kOpen},
    {"GET /api/v1/openapi.yaml", Role::kRead},
    {"POST /api/v1/departments", Role::kAdmin},
    {"GET /api/v1/departments", Role::kRead},
    {"DELETE /api/v1/departments/{id}", Role::kAdmin},
    {"POST /api/v1/gl-accounts", Role::kAdmin},
    {"GET /api/v1/gl-accounts", Role::kRead},
    {"DELETE /api/v1/gl-accounts/{id}", Role::kAdmin},
    {"POST /api/v1/budgets", Role::kWrite},
    {"GET /api/v1/budgets", Role::kRead},
    {"GET /api/v1/budgets/{id}", Role::kRead},
    {"PUT /api/v1/budgets/{id}", Role::kWrite},
    {"DELETE /api/v1/budgets/{id}", Role::kWrite},
    {"POST /api/v1/budgets/batch", Role::kWrite},
    {"POST /api/v1/actuals/ingest", Role::kWrite},
    {"POST /api/v1/actuals/batch", Role::kWrite},
    {"GET /api/v1/actuals", Role::kRead},
    {"GET /api/v1/actuals/{id}", Role::kRead},
    {"DELETE /api/v1/actuals/{id}", Role::kWrite},
    {"GET /api/v1/variance", Role::kRead},
    {"GET /api/v1/variance/alerts", Role::kRead},
    {"GET /api/v1/variance/alerts/stream", Role::kRead},
    {"GET /api/v1/reports/variance", Role::kRead},
    {"GET /api/v1/reports/forecast", Role::kRead},
    {"GET /api/v1/reports/versions", Role::kRead},
    {"POST /api/v1/locks", Role::kAdmin},
    {"GET /api/v1/locks", Role::kRead},
    {"DELETE /api/v1/locks/{id}", Role::kAdmin},
    {"GET /api/v1/audit", Role::kRead},
    {"POST /api/v1/change-sets/{id}/revert", Role::kAdmin},
    // Webhooks, their reads included, are admin's; a path that merely starts alike is not.
    {"POST /api/v1/webhooks", Role::kAdmin},
    {"GET /api/v1/webhooks", Role::kAdmin},
    {"GET /api/v1/webhooks/{id}", Role::kAdmin},
    {"DELETE /api/v1/webhooks/{id}", Role::kAdmin},
    {"GET /api/v1/webhooks/{id}/deliveries", Role::kAdmin},
    {"GET /api/v1/webhooksx", Role::kRead},
    // Pages outside the API need no token; changes the table does not name need admin.
    {"GET /", kOpen},
    {"GET /assets/{file}", kOpen},
    {"POST /api/v1/budgets/{id}/copy", Role::kAdmin},
    {"PATCH /api/v1/budgets/{id}", Role::kAdmin},
    {"PUT /api/v1/actuals/{id}", Role::kAdmin},
    {"GET /api/v1", kOpen},
    {"GET /api/v1/", Role::kRead},
};

std::string show(Need n) {
  return n ? std::string(roleName(*n)) : "no token";
}

TEST(AuthGuard, TheRoleEachRouteNeeds) {
  for (const auto& [pattern, need] : kRoutes) {
    EXPECT_EQ(show(requiredRole(pattern)), show(need)) << pattern;
  }
}

class ServiceRoutes : public support::StoreTest {};

TEST_F(ServiceRoutes, EveryRouteOfTheServiceHasItsRoleInTheTable) {
  const ServiceGraph graph(*db_);
  const auto patterns = graph.router().patterns();
  ASSERT_FALSE(patterns.empty());
  for (const std::string& pattern : patterns) {
    EXPECT_TRUE(kRoutes.contains(pattern))
        << pattern << " is missing from kRoutes: add it with the role it needs";
  }
}

class GuardTest : public support::StoreTest {
 protected:
  // Sends a request to `pattern` through the guard; answers the status (0: the handler ran).
  int send(const AuthGuard& guard, const std::string& authorization = "",
           std::string_view pattern = "GET /api/v1/budgets") {
    const http::HandlerFn fn = guard.guard(pattern, [](http::Response&, http::Request&) {});
    http::Request r;
    r.method = std::string(pattern.substr(0, pattern.find(' ')));
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    http::Response w;
    w.status = 0;
    fn(w, r);
    return w.status;
  }
};

// A guard that cannot read the token table as it is now lets nothing through while its last
// reading held tokens: that copy could let a revoked token in. Without tokens at its last
// reading the request goes on to the handler, which answers the store's failure as it would
// without the guard.
TEST_F(GuardTest, LetsNothingThroughWhenTheTokensInForceCannotBeRead) {
  const store::TokenRepo repo(*db_);
  const TokenService tokens(repo);
  const AuthGuard guard(*db_, repo, true);
  auto token = tokens.Create(Context{}, "ops", Role::kRead);
  ASSERT_TRUE(token.has_value()) << token.error().text;
  EXPECT_EQ(send(guard, "Bearer " + *token), 0);  // read with the token in force
  db_->close();
  EXPECT_EQ(send(guard), 503);
  EXPECT_EQ(send(guard, "Bearer " + *token), 503);
}

TEST_F(GuardTest, WithoutTokensAFailingStoreIsTheHandlersToAnswer) {
  const store::TokenRepo repo(*db_);
  const AuthGuard guard(*db_, repo, true);
  EXPECT_EQ(send(guard), 0);  // no token: open
  db_->close();
  EXPECT_EQ(send(guard), 0);
}

// Tokens made and revoked by another process count from the next request on, for reads and
// for changes alike, also after this process's own writes; a change's reading of the table is
// kept, so that a failing store still lets nothing through while it held tokens.
TEST_F(GuardTest, EveryRequestSeesTheTokensAsTheyAreNow) {
  for (const std::string_view pattern : {"GET /api/v1/budgets", "POST /api/v1/actuals/ingest"}) {
    SCOPED_TRACE(pattern);
    path_ = dir_.file(std::string(pattern.substr(0, pattern.find(' '))) + ".db");
    ASSERT_NO_FATAL_FAILURE(openStore());
    auto other = store::Connect(Context{}, path_);  // another process's handle on the file
    ASSERT_TRUE(other.has_value()) << other.error().text;
    const store::TokenRepo ours(*db_), theirs(**other);
    const TokenService elsewhere(theirs);
    const AuthGuard guard(*db_, ours, true);
    EXPECT_EQ(send(guard, "", pattern), 0);  // no token yet: open

    auto first = elsewhere.Create(Context{}, "first", Role::kWrite);
    auto second = elsewhere.Create(Context{}, "second", Role::kWrite);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(send(guard, "", pattern), 401);
    EXPECT_EQ(send(guard, "Bearer " + *first, pattern), 0);
    run("INSERT INTO departments (code, name) VALUES ('OPS', 'Operations')");  // our own write
    EXPECT_EQ(send(guard, "Bearer " + *first, pattern), 0);

    ASSERT_TRUE(elsewhere.Revoke(Context{}, "first"));
    EXPECT_EQ(send(guard, "Bearer " + *first, pattern), 401);
    EXPECT_EQ(send(guard, "Bearer " + *second, pattern), 0);

    db_->close();
    EXPECT_EQ(send(guard, "Bearer " + *second, pattern), 503);
    (*other)->close();
  }
}

}  // namespace
}  // namespace vantrel::app
