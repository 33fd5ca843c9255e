// Fuzzes the query decoder and the two value readers with the input as a raw query string.
// Checks: the decoded pairs, escaped again (as the next-page links are) and joined, decode to
// the same pairs; an accepted integer agrees with std::from_chars wherever that fits; an accepted
// finite number agrees with std::from_chars, and a number from_chars finds out of range is accepted
// only as zero.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "handler/query_decoder.hpp"
#include "handler/query_params.hpp"

namespace {

using vantrel::handler::appendQueryEscaped;
using vantrel::handler::decodeQuery;
using vantrel::handler::parseQueryFloat;
using vantrel::handler::parseQueryInt;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkInt(std::string_view s) {
  const std::int64_t got = parseQueryInt(s);
  std::string_view digits = s;
  if (digits.size() >= 2 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t want = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) check(got == want);
  if (r.ec == std::errc::invalid_argument) check(got == 0);
}

void checkFloat(std::string_view s) {
  const auto got = parseQueryFloat(s);
  if (!got || !std::isfinite(*got)) return;
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto format = std::chars_format::general;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double want = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), want, format);
  check(r.ptr == body.data() + body.size());
  if (r.ec == std::errc::result_out_of_range) {
    check(*got == 0);
  } else {
    check(r.ec == std::errc() && *got == (negative ? -want : want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto q = decodeQuery(raw);

  std::string again;
  for (const auto& [name, value] : q.pairs()) {
    if (!again.empty()) again.push_back('&');
    appendQueryEscaped(again, name);
    again.push_back('=');
    appendQueryEscaped(again, value);
    checkInt(value);
    checkFloat(value);
  }
  // Re-escaped, a value of ';' or '&' is harmless, and every pair keeps its place.
  check(decodeQuery(again).pairs() == q.pairs());
  checkInt(raw);
  checkFloat(raw);
  return 0;
}
