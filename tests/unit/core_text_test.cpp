/*
 * Tables of byte strings and expected results pin down quoting, trimming, UTF-8 decoding and error
 * wrapping. Non-ASCII input is spelled as hex escapes, so each case shows the exact bytes under
 * test.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "core/text.hpp"

namespace vantrel {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ENG", "\"ENG\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable Unicode stays
      {"\xc2\xa0", "\"\\u00a0\""},                                   // no-break space
      {"\xc2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes as many hex digits as follow: the E of ENG
  // would otherwise be read as part of \xa0.
  const Case cases[] = {
      {"  ENG  ", "ENG"},
      {"\t\n\v\f\rENG\r\n", "ENG"},
      {"\xc2\xa0"
       "ENG\xe3\x80\x80",
       "ENG"},                                   // U+00A0, U+3000
      {"\xe2\x80\x82 a b \xe2\x80\xa9", "a b"},  // U+2002, U+2029
      {"   ", ""},
      {"\xc2\x85", ""},
      {"x\xff", "x\xff"},  // an invalid byte is not white space
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // U+200B is a format character, not a space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Utf8, DecodesAndRejectsMalformedSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  // A malformed sequence gives U+FFFD with length 1, however many bytes were looked at, so a
  // caller stepping by len skips one byte and tries again at the next.
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc0\xaf", 0xFFFD, 1, false},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Utf8Char got = decodeUtf8(c.in);
    EXPECT_EQ(got.cp, c.cp);
    EXPECT_EQ(got.len, c.len);
    EXPECT_EQ(got.valid, c.valid);
    // Only valid input can round-trip: U+FFFD would be written as EF BF BD, not as the bad bytes.
    if (c.valid) {
      std::string back;
      appendUtf8(back, got.cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(ErrorWrap, KeepsKindAndCodeOfTheCause) {
  const Error cause("database is locked (5) (SQLITE_BUSY)", ErrorKind::kStore, 5);
  const Error e = wrap("upsert actual: ", cause);
  EXPECT_EQ(e.text, "upsert actual: database is locked (5) (SQLITE_BUSY)");
  EXPECT_TRUE(e.is(ErrorKind::kStore));
  EXPECT_EQ(e.storeCode, 5);
}

}  // namespace
}  // namespace vantrel
