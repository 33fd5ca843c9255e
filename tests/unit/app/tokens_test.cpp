/*
 * Checks API tokens from their text to their storage. The TokenText tests cover the plain
 * functions: hashing, making a token, comparing hashes, and accepting names and roles.
 * TokenServiceTest then uses a migrated store to create and revoke a token through the service,
 * and reads the table through the repository to see what was kept.
 */
#include "app/tokens.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/store_fixture.hpp"

namespace vantrel::app {
namespace {

TEST(TokenText, TheHashIsSha256InSmallHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [token, hash] : cases) {
    EXPECT_EQ(tokenHash(token), hash) << token;
  }
}

// 32 random bytes as URL-safe base64 without padding: 43 characters, the last of which holds
// only 4 bits (one of the 16 characters whose low two bits are zero).
TEST(TokenText, NewTokensAreUrlSafeAndDiffer) {
  // The characters stand in base64 order, so a character's position here is its 6-bit value; the
  // check on the last character relies on that.
  const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = newToken();
    ASSERT_TRUE(token.has_value()) << token.error().text;
    ASSERT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of(kAlphabet), std::string::npos) << *token;
    // 42 characters carry 252 of the 256 bits. The last 4 bits are the high bits of the final
    // character, whose value is therefore a multiple of 4.
    EXPECT_EQ(kAlphabet.find(token->back()) % 4, 0u) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TokenText, HashesCompareWhole) {
  const std::string a = tokenHash("one"), b = tokenHash("two");
  EXPECT_TRUE(sameHash(a, a));
  EXPECT_FALSE(sameHash(a, b));
  // A hash is 64 characters long, so a 63-character prefix agrees in every position it has; only
  // the length tells them apart, whichever side is shorter.
  EXPECT_FALSE(sameHash(a, a.substr(0, 63)));
  EXPECT_FALSE(sameHash(a.substr(0, 63), a));
  EXPECT_FALSE(sameHash(a, ""));
}

TEST(TokenText, NamesAndRoles) {
  // 64 characters is the longest name accepted.
  const std::pair<std::string, bool> names[] = {
      {"ci-import", true},   {"auditor@example.com", true},
      {"a_b.c", true},       {std::string(64, 'x'), true},
      {"", false},           {std::string(65, 'x'), false},
      {"two words", false},  {"quote\"", false},
      {"line\nfeed", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(validTokenName(name), valid) << name;
  }
  for (Role r : {Role::kRead, Role::kWrite, Role::kAdmin}) {
    EXPECT_EQ(parseRole(roleName(r)), r);
  }
  for (const char* bad : {"", "Read", "root", "admin "}) {
    EXPECT_FALSE(parseRole(bad).has_value()) << bad;
  }
  // The roles have to compare in order of power, read below write below admin.
  EXPECT_LT(Role::kRead, Role::kWrite);
  EXPECT_LT(Role::kWrite, Role::kAdmin);
}

class TokenServiceTest : public support::StoreTest {};

// The store keeps the name, the role and the hash of the text handed back, never the text.
TEST_F(TokenServiceTest, KeepsOnlyTheHashOfTheTokenItHandsBack) {
  const store::TokenRepo repo(*db_);
  const TokenService service(repo);
  auto token = service.Create(Context{}, "ops", Role::kWrite);
  ASSERT_TRUE(token.has_value()) << token.error().text;
  auto hashes = repo.Hashes(Context{});
  ASSERT_TRUE(hashes.has_value()) << hashes.error().text;
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(hashes->size(), 1u);
  EXPECT_EQ((*hashes)[0].name, "ops");
  EXPECT_EQ((*hashes)[0].role, "write");
  EXPECT_EQ((*hashes)[0].hash, tokenHash(*token));

  // The name alone decides: a different role does not make it a new token.
  auto again = service.Create(Context{}, "ops", Role::kRead);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "a token named \"ops\" exists already");
  ASSERT_TRUE(service.Revoke(Context{}, "ops").has_value());
  // A second revoke finds no such token and is an error, not a silent success.
  auto gone = service.Revoke(Context{}, "ops");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "no token named \"ops\"");
}

}  // namespace
}  // namespace vantrel::app
