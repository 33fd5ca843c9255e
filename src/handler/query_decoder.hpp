#pragma once
// Form decoding of a URL query string and the lenient readers of the variance parameters.
// Nothing here fails: a piece or a value that cannot be read is dropped or falls back, so the
// endpoints that use it never answer 400. Kept apart from the handlers so it can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::handler {

// A query with more pieces than this (split at '&', empty ones counted) is ignored as a whole.
inline constexpr std::size_t kMaxQueryPieces = 10000;

// The decoded (name, value) pairs of a query string, in the order they were sent.
class QueryValues {
 public:
  QueryValues() = default;
  explicit QueryValues(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  // The first value sent for `name`, or nothing when the name was not sent. The views point
  // into this object, so they are not offered on a temporary.
  std::optional<std::string_view> find(std::string_view name) const&;
  std::optional<std::string_view> find(std::string_view name) const&& = delete;
  // The first value sent for `name`, or the empty text.
  std::string_view get(std::string_view name) const& { return find(name).value_or(""); }
  std::string_view get(std::string_view name) const&& = delete;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes `rawQuery` (the part of the target after '?') as form data: pieces split at '&',
// each at its first '='; '+' reads as a space and %XX escapes are decoded in names and values.
// Empty pieces, pieces holding ';' and pieces with a malformed escape are skipped.
QueryValues decodeQuery(std::string_view rawQuery);

// Reads an optional sign and one or more ASCII digits, nothing else; a value beyond the
// signed 64-bit range gives the nearest bound, any other text 0.
std::int64_t parseQueryInt(std::string_view s);

// Reads a decimal number (sign, digits, '.', exponent), a hexadecimal floating-point number
// with its binary exponent ("0x1.8p3"), a signed "inf"/"infinity" or "nan", letter case
// ignored, to the nearest double. Nothing for any other text or a value beyond the double
// range; a value too small to represent reads as zero or a denormal.
std::optional<double> parseQueryFloat(std::string_view s);

}  // namespace vantrel::handler
