/*
 * Builds the query checks in layers: an empty value is first folded into an absent one, then
 * parsing and the range are added, then a default. Range failures pass through the upper layer
 * unchanged, so the wording and the error kind are set in one place. The escaping at the end goes
 * the other way, from a value to link text.
 */
#include "handler/query_params.hpp"

#include "core/text.hpp"
#include "handler/helpers.hpp"

namespace vantrel::handler {

Error invalidQueryParameter(std::string_view name, std::string_view rule) {
  return Error("invalid query parameter " + quote(name) + ": " + std::string(rule),
               ErrorKind::kParse);
}

// The view points into `q`, which must outlive it. Only the first value sent counts, so
// "limit=&limit=5" reads as not sent.
std::optional<std::string_view> givenQueryValue(const QueryValues& q, std::string_view name) {
  auto v = q.find(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<std::optional<std::int64_t>> intQueryParameter(const QueryValues& q, std::string_view name,
                                                      std::int64_t lo, std::int64_t hi,
                                                      std::string_view rule) {
  auto v = givenQueryValue(q, name);
  if (!v) return std::optional<std::int64_t>{};
  auto n = parseInteger(*v);
  if (!n || *n < lo || *n > hi) return fail(invalidQueryParameter(name, rule));
  return std::optional<std::int64_t>(*n);
}

Result<std::int64_t> intQueryParameterOr(const QueryValues& q, std::string_view name,
                                         std::int64_t lo, std::int64_t hi, std::int64_t fallback,
                                         std::string_view rule) {
  auto n = intQueryParameter(q, name, lo, hi, rule);
  if (!n) return fail(std::move(n.error()));
  // The fallback is returned as it is, without a check against `lo` and `hi`.
  return n->value_or(fallback);
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned so that `c >> 4` stays within 0 to 15: the byte 0xC3 gives "%C3",
  // where a negative char would index before kHex.
  for (const unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
}

}  // namespace vantrel::handler
