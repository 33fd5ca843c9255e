#pragma once
// API tokens: their roles, the making of a new token, and its hash. A token is 32 bytes from
// the system's random source (getrandom) written in URL-safe base64 without padding (43
// characters); the store keeps only the SHA-256 hash of that text. The command line and any
// other caller make and revoke tokens through TokenService alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/trust_records.hpp"
#include "store/token_repo.hpp"

namespace vantrel::app {

// Each role may do what the roles before it may.
enum class Role { kRead, kWrite, kAdmin };

std::optional<Role> parseRole(std::string_view name);
std::string_view roleName(Role role);

// A new token's text. Errors when the random source fails.
[[nodiscard]] Result<std::string> newToken();

// The SHA-256 hash of `token`, as 64 small hexadecimal digits.
std::string tokenHash(std::string_view token);

// Compares two hashes in time that depends only on their length.
bool sameHash(std::string_view a, std::string_view b);

// A token's name: 1 to 64 letters, digits and "._@-". Names appear in the audit trail and in
// the answers that refuse a request, so they stay plain.
bool validTokenName(std::string_view name);

class TokenService {
 public:
  explicit TokenService(const store::TokenRepo& repo) : repo_(repo) {}

  // Makes and stores a token named `name` with `role`, and answers its text, which is not kept
  // anywhere. Errors: an invalid name, a name in use.
  [[nodiscard]] Result<std::string> Create(const Context& ctx, std::string_view name,
                                           Role role) const;
  [[nodiscard]] Result<std::vector<model::TokenInfo>> List(const Context& ctx) const;
  // Errors: no token of that name.
  [[nodiscard]] Result<void> Revoke(const Context& ctx, std::string_view name) const;

 private:
  const store::TokenRepo& repo_;
};

}  // namespace vantrel::app
