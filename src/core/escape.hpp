#pragma once
// The machinery the text escapers share: backslash escapes with hexadecimal digits (quote, the
// JSON writer and the log all write them), and one JSON string escaper whose treatment of
// ASCII bytes is a table, because the JSON writer and the log differ only there (the writer
// escapes < > & and writes \b \f; the log leaves < > & and writes \u0008 \u000c). Both treat
// every other byte alike: invalid UTF-8 as \ufffd, U+2028 and U+2029 as \u escapes, the rest
// of UTF-8 as it is.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// Appends '\\', `letter` and the last `digits` hexadecimal digits of `v` in lower case, e.g.
// \x1b, \u2028, \U0001f600.
// Inline, so the digit loop unrolls for the constant widths of the callers.
inline void appendHexEscape(std::string& out, char letter, std::uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  char e[10] = {'\\', letter};
  for (int i = 0; i < digits; ++i) e[2 + i] = kHex[(v >> (4 * (digits - 1 - i))) & 0xF];
  out.append(e, static_cast<std::size_t>(digits) + 2);
}

// What a JSON string escaper writes for each byte value.
struct JsonEscapes {
  static constexpr char kCopy = 0;     // the byte itself
  static constexpr char kUtf8 = 1;     // a byte of 0x80 and above: decoded as UTF-8 (see above)
  static constexpr char kUnicode = 2;  // \u00XX
  // Any other entry c: the two characters \c.
  std::array<char, 256> action{};

  constexpr bool copies(char c) const { return action[static_cast<unsigned char>(c)] == kCopy; }
};

struct JsonEscapeOptions {
  bool htmlSafe = false;           // < > & as \u003c \u003e \u0026
  bool backspaceFormFeed = false;  // \b and \f for U+0008 and U+000C rather than \u escapes
};

// The table for `options`: " and \ as \" and \\, line feed, carriage return and tab as \n \r
// \t, the other controls below U+0020 as \u00XX, the other ASCII bytes (DEL included) copied.
constexpr JsonEscapes makeJsonEscapes(JsonEscapeOptions options) {
  JsonEscapes t;
  for (int b = 0; b < 0x20; ++b) t.action[b] = JsonEscapes::kUnicode;
  for (int b = 0x80; b < 0x100; ++b) t.action[b] = JsonEscapes::kUtf8;
  t.action['"'] = '"';
  t.action['\\'] = '\\';
  t.action['\n'] = 'n';
  t.action['\r'] = 'r';
  t.action['\t'] = 't';
  if (options.backspaceFormFeed) {
    t.action['\b'] = 'b';
    t.action['\f'] = 'f';
  }
  if (options.htmlSafe) {
    t.action['<'] = JsonEscapes::kUnicode;
    t.action['>'] = JsonEscapes::kUnicode;
    t.action['&'] = JsonEscapes::kUnicode;
  }
  return t;
}

// Escapes the text from `p` up to `stop` by `escapes`, going up to three bytes past `stop` to
// finish a UTF-8 sequence (`end` is the end of the whole text, so a sequence is decoded the
// same wherever a long text is cut into pieces). Returns where it stopped.
const char* appendJsonEscaped(std::string& out, const char* p, const char* stop, const char* end,
                              const JsonEscapes& escapes);

// Appends `s` between double quotes, escaped by `escapes`.
void appendJsonQuoted(std::string& out, std::string_view s, const JsonEscapes& escapes);

}  // namespace vantrel
