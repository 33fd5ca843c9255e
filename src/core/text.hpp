#pragma once
// Small text helpers shared by every layer: UTF-8 decoding, quoting for error messages,
// Unicode white-space trimming and ASCII case folding.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the start of `s` (which must not be empty). Returns the code
// point and its length in bytes; an invalid or truncated sequence, an overlong form, a surrogate
// or a value above U+10FFFF yields {U+FFFD, 1}.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Char decodeUtf8(std::string_view s);

// Appends the UTF-8 form of `cp` (a valid scalar value) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// Writes `s` between double quotes with backslash escapes for quotes, backslashes, invalid
// UTF-8 bytes (\xNN) and characters that are not printable: printable are the Unicode letters,
// marks, numbers, punctuation, symbols and U+0020, which stay as they are; spaces other than
// U+0020, separators, controls, format characters, private use and unassigned code points are
// escaped (\xNN, \uXXXX or \UXXXXXXXX).
std::string quote(std::string_view s);

// True for the characters Unicode counts as white space (and the ASCII ones).
bool isUnicodeSpace(char32_t cp);

// Removes Unicode white space from both ends of `s`.
std::string_view trimSpace(std::string_view s);

// `c` with an ASCII capital letter turned into its small letter; every other byte as it is.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are the same bytes but for the case of ASCII letters (header names,
// protocol tokens, keywords); no other byte is folded.
constexpr bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The value of one hexadecimal digit, or -1 when `c` is none.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantrel
