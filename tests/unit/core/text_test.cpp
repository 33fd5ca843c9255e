#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// The printable decision follows the Unicode general category: letters, marks, numbers,
// punctuation, symbols and U+0020 stay raw; other spaces, separators, controls, format
// characters, surrogates, private use and unassigned code points are escaped.
TEST(Quote, EscapesByUnicodeCategory) {
  struct Case {
    char32_t cp;
    const char* escaped;  // nullptr: written as it is
  };
  const Case cases[] = {
      {0x0378, "\\u0378"},        // unassigned (Cn)
      {0xFFF0, "\\ufff0"},        // unassigned
      {0xE0080, "\\U000e0080"},   // unassigned, next to the tag characters
      {0xFFFE, "\\ufffe"},        // non-character
      {0x10FFFF, "\\U0010ffff"},  // non-character
      {0x08E2, "\\u08e2"},        // ARABIC DISPUTED END OF AYAH (Cf)
      {0x110BD, "\\U000110bd"},   // KAITHI NUMBER SIGN (Cf)
      {0x1D173, "\\U0001d173"},   // MUSICAL SYMBOL BEGIN BEAM (Cf)
      {0x200B, "\\u200b"},        // ZERO WIDTH SPACE (Cf)
      {0xFEFF, "\\ufeff"},        // byte order mark (Cf)
      {0xE0001, "\\U000e0001"},   // LANGUAGE TAG (Cf)
      {0x00A0, "\\u00a0"},        // NO-BREAK SPACE (Zs)
      {0x3000, "\\u3000"},        // IDEOGRAPHIC SPACE (Zs)
      {0x2028, "\\u2028"},        // LINE SEPARATOR (Zl)
      {0x2029, "\\u2029"},        // PARAGRAPH SEPARATOR (Zp)
      {0x0085, "\\u0085"},        // C1 control (Cc)
      {0x001B, "\\x1b"},          // C0 control
      {0xE000, "\\ue000"},        // private use (Co)
      {0xF0000, "\\U000f0000"},   // supplementary private use
      {' ', nullptr},
      {0x00E9, nullptr},   // é, Latin
      {0x0416, nullptr},   // Ж, Cyrillic
      {0x03BB, nullptr},   // λ, Greek
      {0x05D0, nullptr},   // א, Hebrew
      {0x0639, nullptr},   // ع, Arabic
      {0x0915, nullptr},   // क, Devanagari
      {0x65E5, nullptr},   // 日, CJK
      {0x20000, nullptr},  // CJK extension B
      {0x0301, nullptr},   // COMBINING ACUTE ACCENT (Mn)
      {0xE0100, nullptr},  // VARIATION SELECTOR-17 (Mn), beside the tags
      {0x0663, nullptr},   // ARABIC-INDIC DIGIT THREE (Nd)
      {0x00BF, nullptr},   // ¿ (Po)
      {0x20AC, nullptr},   // € (Sc)
      {0x1F600, nullptr},  // emoji (So)
      {0xFFFD, nullptr},   // REPLACEMENT CHARACTER (So)
  };
  for (const auto& c : cases) {
    std::string raw;
    appendUtf8(raw, c.cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.cp));
    const std::string middle = c.escaped != nullptr ? std::string(c.escaped) : raw;
    EXPECT_EQ(quote("A" + raw + "z"), "\"A" + middle + "z\"");
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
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
    if (c.valid) {
      std::string back;
      appendUtf8(back, got.cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"@[`{", "`{@[", false},          // the neighbours of the letters are not letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: bytes above ASCII are compared as they are
      {"\xe2\x84\xaa", "k", false},     // KELVIN SIGN is no ASCII K
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalsIgnoreCaseAscii(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoreCaseAscii(c.b, c.a), c.equal);
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(lowerAscii(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
  }
}

}  // namespace
}  // namespace vantrel
