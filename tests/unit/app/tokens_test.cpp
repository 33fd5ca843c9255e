// API tokens: the hash is SHA-256 in small hexadecimal digits, compared whole; new tokens are
// 43 URL-safe characters and differ; and the role each route needs, by its pattern.
#include "app/tokens.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/auth_guard.hpp"

namespace vantrel::app {
namespace {

TEST(Tokens, HashIsSha256InHexAndComparesWhole) {
  // FIPS 180-2's examples.
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string h = tokenHash("x");
  EXPECT_TRUE(sameHash(h, tokenHash("x")));
  EXPECT_FALSE(sameHash(h, tokenHash("y")));
  EXPECT_FALSE(sameHash(h, h.substr(0, 63)));
}

TEST(Tokens, NewTokensAreUrlSafeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = newToken();
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_TRUE(std::regex_match(*t, std::regex("[A-Za-z0-9_-]{43}"))) << *t;
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

TEST(Tokens, TheRoleEachRouteNeeds) {
  struct Case {
    const char* pattern;
    std::optional<Role> need;
  };
  const Case cases[] = {
      {"GET /api/v1/health", std::nullopt},
      {"GET /metrics", std::nullopt},
      {"GET /api/v1/audit", Role::kRead},
      {"HEAD /api/v1/budgets", Role::kRead},
      {"POST /api/v1/budgets/batch", Role::kWrite},
      {"DELETE /api/v1/actuals/{id}", Role::kWrite},
      {"POST /api/v1/departments", Role::kAdmin},
      {"POST /api/v1/change-sets/{id}/revert", Role::kAdmin},
      // A changing route nobody has named yet needs the most.
      {"POST /api/v1/something-new", Role::kAdmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(requiredRole(c.pattern), c.need);
  }
}

}  // namespace
}  // namespace vantrel::app
