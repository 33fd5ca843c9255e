/*
 * Pins down how a raw query string is turned into names and values and how a value is then read as
 * a number. The path runs from decodeQuery to a QueryValues, whose find tells a missing name from
 * an empty value while get gives an empty text for a missing one. The number readers take text
 * that is already decoded, and they fail differently: parseQueryInt falls back to 0 or the nearest
 * limit, parseQueryFloat returns nothing. Each test walks a table and traces its row, so a failure
 * can be matched to its input.
 */
#include "handler/query_decoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vantrel::handler {
namespace {

TEST(QueryDecoder, FormDecodingRules) {
  struct Case {
    std::string raw;
    std::string name;
    std::optional<std::string> want;  // nothing: the name is not found
  };
  // Pieces are split before they are unescaped, so an escaped separator or plus stays data:
  // "%41%2b%2B" gives "A++", while the raw plus in "a+b" gives a space. The "%00" row states a
  // length of 2 because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"year=2026&period=3&dept=ENG", "dept", "ENG"},
      {"dept=ENG&dept=SALES", "dept", "ENG"},  // the first value counts
      {"dept=a+b", "dept", "a b"},
      {"dept=%41%2b%2B", "dept", "A++"},
      {"d%65p+t=X", "dep t", "X"},    // names are decoded too
      {"dept==a=b", "dept", "=a=b"},  // split at the first '='
      {"dept", "dept", ""},           // no '=': an empty value
      {"&&dept=E&&", "dept", "E"},
      {"", "dept", std::nullopt},
      {"dept=%zz&dept=ok", "dept", "ok"},  // a bad escape skips only its piece
      {"dept=ok%4", "dept", std::nullopt},
      {"dept=ok%", "dept", std::nullopt},
      {"de%zzpt=x&dept=y", "dept", "y"},
      {"dept=a;b&dept=c", "dept", "c"},
      {"x=1;dept=ENG", "dept", std::nullopt},  // ';' is not a separator: the piece is dropped
      {"dept=%3B", "dept", ";"},               // an escaped ';' is a plain character
      {std::string("dept=%00%FF"), "dept", std::string("\0\xff", 2)},
      {"DEPT=ENG", "dept", std::nullopt},  // names are compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const QueryValues q = decodeQuery(c.raw);
    const auto got = q.find(c.name);
    // Leaves the test on a mismatch, so past this point a value in got means that c.want holds one
    // too.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(QueryDecoder, TooManyPiecesIgnoresTheWholeQuery) {
  struct Case {
    std::string raw;
    bool kept;
  };
  std::string manyFull = "dept=ENG";
  // Adds 9999 pieces to the first one, which makes exactly 10000; the lone "&" appended in the
  // last row opens an empty piece number 10001.
  for (int i = 1; i < 10000; ++i) manyFull += "&x=1";
  const Case cases[] = {
      {"dept=ENG" + std::string(9999, '&'), true},    // 10000 pieces, the empty ones counted
      {"dept=ENG" + std::string(10000, '&'), false},  // 10001
      {manyFull, true},
      {manyFull + "&", false},
  };
  for (const auto& c : cases) {
    // Traces the length, as the text itself runs to about 40 KB.
    SCOPED_TRACE(c.raw.size());
    const QueryValues q = decodeQuery(c.raw);
    // The wanted name is in the very first piece, so merely stopping at the limit would still find
    // it and fail here.
    EXPECT_EQ(q.get("dept"), c.kept ? "ENG" : "");
    if (!c.kept) {
      EXPECT_TRUE(q.pairs().empty());
    }
  }
}

TEST(QueryDecoder, Integers) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // The whole text must be an optional sign and ASCII digits, or the result is 0. Only a
  // well-formed number is clamped: 23 nines give kMax, but twenty nines followed by "x" give 0.
  const Case cases[] = {
      {"2026", 2026},
      {"+2026", 2026},
      {"-7", -7},
      {"02026", 2026},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"2026.0", 0},
      {" 2026", 0},
      {"2026 ", 0},
      {"2_026", 0},
      {"0x10", 0},
      {"+-1", 0},
      {"\xd9\xa3", 0},  // a non-ASCII digit
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseQueryInt(c.in), c.want);
  }
}

// The query is form-decoded before the integer is read, so a raw '+' is a space.
TEST(QueryDecoder, IntegerIsReadAfterDecoding) {
  struct Case {
    std::string raw;
    std::int64_t want;
  };
  // "+2026" decodes to " 2026", whose leading space makes it unreadable, hence 0; "%2B2026"
  // decodes to "+2026" and reads as 2026.
  const Case cases[] = {
      {"year=+2026", 0},
      {"year=%2B2026", 2026},
      {"year=%32%30%32%36", 2026},
      {"year=2026&year=1999", 2026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const QueryValues q = decodeQuery(c.raw);
    EXPECT_EQ(parseQueryInt(q.get("year")), c.want);
  }
}

TEST(QueryDecoder, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string in;
    std::optional<double> want;  // nothing: unreadable, the caller falls back
  };
  // Too large and too small are treated differently: "1e400" is unreadable although "inf" is
  // accepted, while "1e-400" quietly becomes 0. Hexadecimal exponents are powers of two, so
  // "0X1.8P1" is 1.5 * 2 = 3.
  const Case cases[] = {
      {"5.5", 5.5},
      {"-1", -1},
      {"+10", 10},
      {"0.13", 0.13},
      {".5", 0.5},
      {"5.", 5},
      {"1E-2", 0.01},
      {"1e+2", 100},
      {"-0", -0.0},
      {"0x1p3", 8},
      {"0X1.8P1", 3},
      {"-0x.8p-1", -0.25},
      {"inf", inf},
      {"-Inf", -inf},
      {"+INFINITY", inf},
      {"nan", nan},
      {"NaN", nan},
      {"1e-400", 0},
      {"4e-320", 4e-320},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest denormal
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_0", std::nullopt},
      {"--1", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},  // rounds to infinity
      {"0x1p2000", std::nullopt},
      {"0x1", std::nullopt},  // a hexadecimal mantissa needs its exponent
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {"0x1p", std::nullopt},
      {"1p3", std::nullopt},
      {"infin", std::nullopt},
      {"infinityx", std::nullopt},
      {"+nan", std::nullopt},
      {"nan(1)", std::nullopt},
      {"\t5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parseQueryFloat(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // NaN has many bit patterns and equals nothing, itself included, so it is tested apart from
    // the bitwise comparison.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      // Bitwise, so -0 and 0 differ and the nearest double is checked exactly.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.want)) << *got;
    }
  }
}

}  // namespace
}  // namespace vantrel::handler
