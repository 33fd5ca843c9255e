#pragma once
// TokenRepo: the only code that reads and writes the api_tokens table. A token is kept only as
// the SHA-256 hash of its text (64 hexadecimal digits), beside its name, role and creation
// time; the text itself is never stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/trust_records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// A token as the check of a request needs it.
struct TokenHash {
  std::string name;
  std::string role;
  std::string hash;  // SHA-256, 64 small hexadecimal digits
};

class TokenRepo {
 public:
  explicit TokenRepo(Db& db) : db_(db) {}

  // Stores a token; false when a token of that name exists already.
  [[nodiscard]] Result<bool> Create(const Context& ctx, std::string_view name,
                                    std::string_view role, std::string_view hash) const;
  // Every token in name order, without its hash.
  [[nodiscard]] Result<std::vector<model::TokenInfo>> List(const Context& ctx) const;
  // Removes the token; false when there is none of that name.
  [[nodiscard]] Result<bool> Revoke(const Context& ctx, std::string_view name) const;
  // Every token with its hash, for the check of requests.
  [[nodiscard]] Result<std::vector<TokenHash>> Hashes(const Context& ctx) const;

 private:
  Db& db_;
};

}  // namespace vantrel::store
