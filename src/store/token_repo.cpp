/*
 * Keeps API tokens as rows of name, role and hash, and hands them out in two shapes: a listing
 * without hashes and a list with them for checking requests. Create and Revoke tell their outcome
 * from the number of rows changed, so a taken or unknown name is an answer of false and not an
 * error. Each failure is wrapped with the operation that met it.
 */
#include "store/token_repo.hpp"

namespace vantrel::store {
namespace {

// A taken name inserts nothing and leaves the stored role and hash as they were.
constexpr std::string_view kInsertToken =
    "INSERT INTO api_tokens (name, role, token_sha256) VALUES (?, ?, ?) ON CONFLICT (name) DO "
    "NOTHING";
constexpr std::string_view kListTokens =
    "SELECT name, role, created_at FROM api_tokens ORDER BY name";
constexpr std::string_view kDeleteToken = "DELETE FROM api_tokens WHERE name = ?";
constexpr std::string_view kTokenHashes = "SELECT name, role, token_sha256 FROM api_tokens";

}  // namespace

Result<bool> TokenRepo::Create(const Context& ctx, std::string_view name, std::string_view role,
                               std::string_view hash) const {
  auto r = db_.exec(ctx, kInsertToken, {name, role, hash});
  if (!r) return fail(wrap("create token: ", r.error()));
  return r->rowsAffected > 0;
}

Result<std::vector<model::TokenInfo>> TokenRepo::List(const Context& ctx) const {
  std::vector<model::TokenInfo> out;
  model::TokenInfo t;
  // One record serves all rows: scanAll overwrites it and push_back copies it.
  auto r = db_.query(ctx, kListTokens, {}, [&](const Row& row) -> Result<void> {
    if (auto s = row.scanAll(t.Name, t.Role, t.CreatedAt); !s) return s;
    out.push_back(t);
    return {};
  });
  if (!r) return fail(wrap("list tokens: ", r.error()));
  return out;
}

Result<bool> TokenRepo::Revoke(const Context& ctx, std::string_view name) const {
  auto r = db_.exec(ctx, kDeleteToken, {name});
  if (!r) return fail(wrap("revoke token: ", r.error()));
  return r->rowsAffected > 0;
}

Result<std::vector<TokenHash>> TokenRepo::Hashes(const Context& ctx) const {
  std::vector<TokenHash> out;
  TokenHash t;
  auto r = db_.query(ctx, kTokenHashes, {}, [&](const Row& row) -> Result<void> {
    if (auto s = row.scanAll(t.name, t.role, t.hash); !s) return s;
    out.push_back(t);
    return {};
  });
  if (!r) return fail(wrap("read tokens: ", r.error()));
  return out;
}

}  // namespace vantrel::store
