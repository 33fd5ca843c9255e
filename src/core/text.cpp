/*
 * Decodes and encodes UTF-8, and builds quoting and trimming on the decoder. Both walk the text by
 * the length the decoder returns. That length is 1 for an invalid byte, so quoting still moves
 * forward, while trimming stops there. No state is kept between calls.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include "core/escape.hpp"

namespace vantrel {

Utf8Char decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so they
  // are refused here along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (s.size() < len) return {kReplacementChar, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 AF yields 0x2F, below the minimum 0x800 for three bytes, so it is overlong; ED A0 80
  // yields the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacementChar, 1, false};
  }
  return {cp, len, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Letters, marks, numbers, punctuation, symbols and U+0020 are shown as they are; every other
// general category (other spaces, line and paragraph separators, controls, format characters,
// surrogates, private use, unassigned) is escaped.
bool isPrintable(char32_t cp) {
  // U+0020 belongs to category ZS, refused below, so it has to pass first.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Utf8Char c = decodeUtf8(s);
    if (!c.valid) {
      // Only this byte is consumed: a truncated E2 82 comes out as \xe2\x82.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else if (c.cp == '"' || c.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.cp));
    } else if (isPrintable(c.cp)) {
      out.append(s.substr(0, c.len));
    } else {
      switch (c.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c.cp < 0x20 || c.cp == 0x7F) {
            appendHexEscape(out, 'x', c.cp, 2);
          } else if (c.cp < 0x10000) {
            appendHexEscape(out, 'u', c.cp, 4);
          } else {
            appendHexEscape(out, 'U', c.cp, 8);
          }
      }
    }
    s.remove_prefix(c.len);
  }
  out.push_back('"');
  return out;
}

// The result is a view into the same memory as the argument, so it lives no longer than that text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const Utf8Char c = decodeUtf8(s);
    if (!c.valid || !isUnicodeSpace(c.cp)) break;
    s.remove_prefix(c.len);
  }
  while (!s.empty()) {
    // Step back to the start of the last UTF-8 sequence.
    std::size_t start = s.size() - 1;
    // Steps over at most three continuation bytes, the most a sequence can have.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Char c = decodeUtf8(s.substr(start));
    // The character must reach exactly to the end. In "a", space, 0x80, the step back lands on the
    // space, which ends one byte short, so the stray byte and the space both stay.
    if (!c.valid || start + c.len != s.size() || !isUnicodeSpace(c.cp)) break;
    s.remove_suffix(c.len);
  }
  return s;
}

}  // namespace vantrel
