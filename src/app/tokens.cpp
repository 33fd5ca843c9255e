/*
 * Makes API tokens, hashes them for storage and checks the names they are filed under. Creating
 * one validates the name, draws random bytes, encodes them as text and passes only the hash of
 * that text to the repository, so the returned string is the caller's one chance to see it. The
 * service methods also turn the repository's yes-or-no answers into errors with a readable reason.
 */
#include "app/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace vantrel::app {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Url(const unsigned char* p, std::size_t n) {
  std::string out;
  // The exact length without padding, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters,
  // from ten full groups (40) and two bytes left over (3).
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form one 24-bit number, which is then read as four 6-bit indexes from the top
    // down.
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += {kBase64Url[v >> 18], kBase64Url[(v >> 12) & 63], kBase64Url[(v >> 6) & 63],
            kBase64Url[v & 63]};
  }
  // One byte left over fills two characters, with the low four bits of the second zero; two bytes
  // fill three. No "=" is added.
  if (n - i == 1) {
    const unsigned v = p[i] << 16;
    out += {kBase64Url[v >> 18], kBase64Url[(v >> 12) & 63]};
  } else if (n - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += {kBase64Url[v >> 18], kBase64Url[(v >> 12) & 63], kBase64Url[(v >> 6) & 63]};
  }
  return out;
}

}  // namespace

std::optional<Role> parseRole(std::string_view name) {
  if (name == "read") return Role::kRead;
  if (name == "write") return Role::kWrite;
  if (name == "admin") return Role::kAdmin;
  return std::nullopt;
}

std::string_view roleName(Role role) {
  switch (role) {
    case Role::kRead:
      return "read";
    case Role::kWrite:
      return "write";
    case Role::kAdmin:
      return "admin";
  }
  return "admin";
}

Result<std::string> newToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues from `got` until the
  // array is full; a call interrupted by a signal is simply repeated.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token = base64Url(bytes.data(), bytes.size());
  // Wipes the raw bytes in a way the compiler may not drop, as it could a plain memset before the
  // array goes away. The encoded text remains with the caller.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string tokenHash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  // High half first: the byte 0x3f becomes "3f".
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

bool sameHash(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool validTokenName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale; each byte of a UTF-8
    // accented letter fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> TokenService::Create(const Context& ctx, std::string_view name,
                                         Role role) const {
  if (!validTokenName(name)) {
    return fail("invalid token name " + quote(name) +
                ": 1 to 64 letters, digits, \".\", \"_\", \"@\" or \"-\"");
  }
  auto token = newToken();
  if (!token) return token;
  // The answer has two levels: the outer one fails when the store does, the inner one is false
  // when the name is taken.
  auto stored = repo_.Create(ctx, name, roleName(role), tokenHash(*token));
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("a token named " + quote(name) + " exists already");
  return token;
}

Result<std::vector<model::TokenInfo>> TokenService::List(const Context& ctx) const {
  return repo_.List(ctx);
}

Result<void> TokenService::Revoke(const Context& ctx, std::string_view name) const {
  auto gone = repo_.Revoke(ctx, name);
  if (!gone) return fail(gone.error());
  if (!*gone) return fail("no token named " + quote(name));
  return {};
}

}  // namespace vantrel::app
