#include "handler/query_decoder.hpp"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace vantrel::handler {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Form unescaping: '+' is a space, "%XX" the byte XX; false on a malformed escape.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexDigitValue(in[i + 1]);
      const int lo = hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Advances `i` over the characters of `s` that satisfy `pred`; returns how many there were.
template <class Pred>
std::size_t skipWhile(std::string_view s, std::size_t& i, Pred pred) {
  const std::size_t start = i;
  while (i < s.size() && pred(s[i])) ++i;
  return i - start;
}

// Whether `s` (without sign) is a decimal or hexadecimal floating-point number in full. The
// converter below accepts more (leading blanks, "nan(...)", hex without exponent), so the
// syntax is settled here first.
bool isNumberSyntax(std::string_view s) {
  std::size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const auto mantDigit =
      hex ? +[](char c) { return hexDigitValue(c) >= 0; } : +[](char c) { return isDigit(c); };
  if (hex) i = 2;
  std::size_t digits = skipWhile(s, i, mantDigit);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skipWhile(s, i, mantDigit);
  }
  if (digits == 0) return false;
  const char expLower = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == expLower || s[i] == expLower - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipWhile(s, i, isDigit) == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever locale the process runs under, so '.' is the point.
double strtodC(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace

std::optional<std::string_view> QueryValues::find(std::string_view name) const& {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

QueryValues decodeQuery(std::string_view rawQuery) {
  const auto pieces =
      static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1;
  if (pieces > kMaxQueryPieces) return {};

  std::vector<std::pair<std::string, std::string>> pairs;
  std::string name;
  std::string value;
  std::size_t pos = 0;
  while (pos <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', pos);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view piece = rawQuery.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!unescape(rawName, name) || !unescape(rawValue, value)) continue;
    pairs.emplace_back(name, value);
  }
  return QueryValues(std::move(pairs));
}

std::int64_t parseQueryInt(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return 0;

  // Accumulated on the negative side, which holds one value more than the positive side.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  for (const char c : digits) {
    const int d = c - '0';
    if (acc < (kMin + d) / 10) return negative ? kMin : kMax;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  return acc == kMin ? kMax : -acc;
}

std::optional<double> parseQueryFloat(std::string_view s) {
  bool negative = false;
  bool signedText = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signedText = true;
    body.remove_prefix(1);
  }
  if (equalsIgnoreCaseAscii(body, "inf") || equalsIgnoreCaseAscii(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equalsIgnoreCaseAscii(body, "nan")) {
    if (signedText) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!isNumberSyntax(body)) return std::nullopt;

  const double v = strtodC(std::string(s));
  // Overflow gives an infinity; underflow gives zero or a denormal and is accepted.
  if (v == std::numeric_limits<double>::infinity() ||
      v == -std::numeric_limits<double>::infinity()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace vantrel::handler
