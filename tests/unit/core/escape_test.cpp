/*
 * Checks the escape helpers, which append to a string the caller owns. One test covers single hex
 * escapes, one compares three JSON escape tables on the same inputs, and one escapes a text in two
 * pieces. The tables are built at compile time, so makeJsonEscapes must stay usable in constant
 * expressions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/escape.hpp"

namespace vantrel {
namespace {

TEST(HexEscape, LetterAndLowerCaseDigitsOfTheGivenWidth) {
  struct Case {
    char letter;
    std::uint32_t v;
    int digits;
    const char* want;
  };
  const Case cases[] = {
      {'x', 0x1B, 2, R"(\x1b)"},          {'x', 0x7, 2, R"(\x07)"},
      {'u', 0xE9, 4, R"(\u00e9)"},        {'u', 0xFFFD, 4, R"(\ufffd)"},
      {'U', 0x1F600, 8, R"(\U0001f600)"}, {'x', 0xABC, 2, R"(\xbc)"},  // only the last digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The leading "a" shows that the escape is appended and earlier text is kept.
    std::string out = "a";
    appendHexEscape(out, c.letter, c.v, c.digits);
    EXPECT_EQ(out, std::string("a") + c.want);
  }
}

TEST(JsonEscapes, EachOptionChangesOnlyItsOwnBytes) {
  constexpr JsonEscapes kNone = makeJsonEscapes({});
  constexpr JsonEscapes kHtml = makeJsonEscapes({.htmlSafe = true});
  constexpr JsonEscapes kBf = makeJsonEscapes({.backspaceFormFeed = true});
  struct Case {
    std::string in;
    const char* none;
    const char* html;
    const char* bf;
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")", R"("\b\f")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")", R"("\"\\\n\r\t")", R"("\"\\\n\r\t")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\"", "\"\\u0000\\u001f\x7f\"",
       "\"\\u0000\\u001f\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xff\xe2\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.none);
    for (const auto& [escapes, want] :
         {std::pair{&kNone, c.none}, std::pair{&kHtml, c.html}, std::pair{&kBf, c.bf}}) {
      std::string out;
      appendJsonQuoted(out, c.in, *escapes);
      EXPECT_EQ(out, want);
    }
  }
}

// A long text is escaped in pieces; a piece may end inside a UTF-8 sequence, which is then
// finished from the whole text, so the pieces join to the escape of the whole.
TEST(JsonEscapes, PiecesCutAnywhereJoinToTheWhole) {
  constexpr JsonEscapes kEscapes = makeJsonEscapes({.htmlSafe = true});
  // The text mixes sequences of two, three and four bytes with truncated ones and a stray
  // continuation byte, so cuts fall inside both valid and broken input.
  const std::string text =
      "a\xe2\x80\xa8<\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xff\x80z\xf0\x9f\x98\xc3\xa9";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::string whole;
  appendJsonEscaped(whole, begin, end, end, kEscapes);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string out;
    const char* p = appendJsonEscaped(out, begin, begin + cut, end, kEscapes);
    EXPECT_GE(p, begin + cut);
    // A cut after the first byte of a four-byte sequence leaves three bytes to finish, the
    // furthest a piece may run past its end.
    EXPECT_LE(p, begin + cut + 3);
    // The second piece starts where the first one stopped, not at the cut; starting at the cut
    // would escape the finished bytes twice.
    EXPECT_EQ(appendJsonEscaped(out, p, end, end, kEscapes), end);
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace vantrel
