#pragma once
// The checks that every endpoint with query parameters shares: a value that is not what its
// parameter takes fails with a text naming the parameter (`invalid query parameter "limit":
// must be 1 to 10000`, kind kParse: the 400 answer's); an empty value counts as not sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "handler/query_decoder.hpp"

namespace vantrel::handler {

inline constexpr std::int64_t kDefaultPageSize = 1000;
inline constexpr std::int64_t kMaxPageSize = 10000;

// The error of parameter `name`, whose value breaks `rule` ("must be 1 to 12").
Error invalidQueryParameter(std::string_view name, std::string_view rule);

// The value of `name`, or nothing when it was not sent or sent empty.
std::optional<std::string_view> givenQueryValue(const QueryValues& q, std::string_view name);

// An integer parameter within [lo, hi]; nothing when not sent.
[[nodiscard]] Result<std::optional<std::int64_t>> intQueryParameter(const QueryValues& q,
                                                                    std::string_view name,
                                                                    std::int64_t lo,
                                                                    std::int64_t hi,
                                                                    std::string_view rule);

// The same, `fallback` when not sent.
[[nodiscard]] Result<std::int64_t> intQueryParameterOr(const QueryValues& q, std::string_view name,
                                                       std::int64_t lo, std::int64_t hi,
                                                       std::int64_t fallback,
                                                       std::string_view rule);

// Appends `s` percent-encoded for a query value (all but the unreserved characters).
void appendQueryEscaped(std::string& out, std::string_view s);

}  // namespace vantrel::handler
