/*
 * Pins the bytes that the JSON writer produces and the way it hands them off. Numbers and quoted
 * strings are first checked alone against tables; the spill tests then write long texts and
 * documents with a callback that is offered the output as it grows. What was sent plus what
 * remains in the output must equal the result without spilling, whatever the threshold, while the
 * output held at one time stays bounded. Collector plays the destination and can refuse, after
 * which the writer must add nothing more. Long texts are sized from json::kQuotePiece, so they
 * follow that constant if it changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "model/json_codec.hpp"

namespace vantrel {
namespace {

std::string doubleText(double v) {
  std::string out;
  json::appendDouble(out, v);
  return out;
}

// Nonzero magnitudes from 1e-6 up to but not including 1e21 are written without an exponent. The
// nextafter rows take the double just below each limit: the one under 1e-6 becomes
// 9.999999999999997e-7, the one under 1e21 is still written in full.
TEST(JsonWriterNumber, ShortestTextInFixedRangeElseExponent) {
  struct Case {
    double in;
    std::string want;
  };
  // Only the digits needed to identify the double are kept, and zeros fill the rest:
  // 9223372036854775808 is written as 9223372036854776000, which reads back as the same double.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1500, "1500"},
      {-12.5, "-12.5"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.5e-10, "2.5e-10"},
      {9007199254740991, "9007199254740991"},
      {-4503599627370497, "-4503599627370497"},
      {9007199254740992, "9007199254740992"},
      {123456789012345680, "123456789012345680"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = doubleText(c.in);
    EXPECT_EQ(got, c.want);
    // Starts at 1, a value no row expects, so a parse that stores nothing cannot pass for a zero.
    double back = 1;
    const auto r = std::from_chars(got.data(), got.data() + got.size(), back);
    EXPECT_EQ(r.ec, std::errc{});
    EXPECT_EQ(back, c.in);
    // 0 and -0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
  }
}

TEST(JsonWriterNumber, NonFiniteFailsTheDocument) {
  for (double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(v);
    std::string out;
    json::Writer w(out);
    w.beginArray();
    w.intValue(1);
    w.doubleValue(v);
    // Valid calls after the bad value must not clear the error, so a caller can write a whole
    // document and ask ok() once at the end.
    w.intValue(2);
    w.endArray();
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(ErrorKind::kEncode));
    EXPECT_NE(w.error().text.find("not finite"), std::string::npos);
  }
}

TEST(JsonWriterString, EscapesAsTheWireNeeds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"ENG / R&D", R"("ENG / R\u0026D")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},  // DEL stays
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // the neighbour of U+2028 stays
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Collects what a spilling writer hands off, as a sink would, and records the largest output
// it was ever offered.
struct Collector {
  std::string sent;
  std::size_t offers = 0;
  std::size_t largest = 0;
  std::size_t refuseAfter = std::numeric_limits<std::size_t>::max();  // offers accepted

  // The callback holds a pointer to this Collector, which must therefore stay in place and outlive
  // the writer using it.
  json::Spill spill() {
    return [this](std::string& out) {
      // Measured before anything is cleared, so refused offers count too.
      largest = std::max(largest, out.size());
      // A refused offer is counted as well: with refuseAfter 1 the first is taken, the second
      // refused, and offers ends at 2.
      if (offers++ >= refuseAfter) return false;
      sent += out;
      // Clearing is how the bytes are taken over; returning true without it leaves them in the
      // output.
      out.clear();
      return true;
    };
  }
};

std::string quotedText(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

// Texts longer than a piece, with the sequences that decode across bytes placed on each side
// of the cuts between pieces.
std::vector<std::pair<std::string, std::string>> longTexts() {
  constexpr std::size_t kPiece = json::kQuotePiece;
  // New entries belong at the end of this list or later, or the index 3 used by the spill test has
  // to move with them.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"4 MiB of <", std::string(4 << 20, '<')},
      {"plain, 3 pieces", std::string(3 * kPiece, 'a')},
      {"plain, one past a piece", std::string(kPiece + 1, 'a')},
  };
  const std::pair<const char*, std::string> seqs[] = {
      {"U+2028", "\xe2\x80\xa8"},         {"U+2029", "\xe2\x80\xa9"},
      {"emoji", "\xf0\x9f\x98\x80"},      {"euro", "\xe2\x82\xac"},
      {"cut 3-byte", "\xe2\x80"},         {"cut 4-byte", "\xf0\x9f\x98"},
      {"stray continuation", "\x80\xbf"}, {"surrogate", "\xed\xa0\x80"},
      {"lone lead at end", "\xc3"},
  };
  for (const auto& [name, seq] : seqs) {
    // back is the number of bytes between the start of the sequence and the first cut. With back
    // 2, U+2028 has two bytes before the cut and one after; with 0 it starts right at the cut, and
    // with 4 it ends before it.
    for (std::size_t back = 0; back <= 4; ++back) {
      // 'a' is written as one byte and '<' as six, so the same input position falls at very
      // different output sizes.
      for (char filler : {'a', '<'}) {
        std::string t(kPiece - back, filler);
        t += seq;
        t += "\"tail\\";
        t.append(kPiece, filler);
        t += seq;  // also at the very end
        texts.emplace_back(std::string(name) + " at -" + std::to_string(back) + " after " + filler,
                           std::move(t));
      }
    }
  }
  return texts;
}

TEST(JsonWriterSpill, LongTextsSpillToTheSameBytesWithBoundedOutput) {
  for (const auto& [name, text] : longTexts()) {
    const std::string want = quotedText(text);
    for (std::size_t threshold : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(name + ", threshold " + std::to_string(threshold));
      Collector c;
      std::string out;
      ASSERT_TRUE(json::appendQuoted(out, text, threshold, c.spill()));
      EXPECT_EQ(c.sent + out, want);
      // Output close to or below the threshold may never be offered, so a spill is demanded only
      // when the text is more than twice that long.
      if (threshold < want.size() / 2) {
        EXPECT_GT(c.offers, 0u);
      }
      // At most one piece, escaped six bytes to one, beyond the threshold.
      EXPECT_LE(std::max(c.largest, out.size()), threshold + 6 * json::kQuotePiece + 8);
    }
  }
  // Spot checks that the unspilled reference itself escapes across the cuts.
  const auto texts = longTexts();
  // Entry 3 is U+2028 at -0 after 'a', the first text built from the sequences.
  EXPECT_NE(quotedText(texts[3].second).find(R"(\u2028\"tail\\)"), std::string::npos);
  // substr drops the opening quote and the piece of 'a', leaving the escape and the closing quote.
  EXPECT_EQ(quotedText(std::string(json::kQuotePiece, 'a') + "\xc3").substr(1 + json::kQuotePiece),
            R"(\ufffd")");
}

// Odd records are filled with '&', which grows sixfold when escaped, and even ones with 'd', which
// does not. The values are given by position, so they depend on the member order of GLAccount.
std::vector<model::GLAccount> accounts(std::size_t n, std::size_t textSize) {
  std::vector<model::GLAccount> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<std::int64_t>(i), "c" + std::to_string(i),
                   std::string(textSize, i % 2 ? '&' : 'd'), "opex\xe2\x80\xa8", i % 3 == 0, true});
  }
  return out;
}

TEST(JsonWriterSpill, DocumentsSpillBetweenValuesToTheSameBytes) {
  using Accounts = std::vector<model::GLAccount>;
  struct Case {
    const char* name;
    Accounts list;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short records", accounts(200, 3)},
      {"records around a piece", accounts(5, json::kQuotePiece + 1)},
      {"one long record", accounts(1, 3 << 20)},
  };
  for (const auto& c : cases) {
    const std::string want = model::encodeJSON(c.list).value();
    for (std::size_t threshold : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", threshold " + std::to_string(threshold));
      Collector col;
      std::string out;
      json::Writer w(out, threshold, col.spill());
      model::encodeInto(w, c.list);
      EXPECT_TRUE(w.ok());
      EXPECT_FALSE(w.halted());
      EXPECT_EQ(col.sent + out, want);
      EXPECT_LE(std::max(col.largest, out.size()), threshold + 6 * json::kQuotePiece + 64);
    }
    // A spill that keeps the bytes (no destination yet) leaves the whole document in place.
    SCOPED_TRACE(c.name);
    std::string kept;
    // Returns true but clears nothing, so the writer must carry on without dropping or repeating
    // what it still holds.
    json::Writer w(kept, 1, [](std::string&) { return true; });
    model::encodeInto(w, c.list);
    EXPECT_EQ(kept, want);
  }
}

TEST(JsonWriterSpill, RefusedSpillHaltsTheWriter) {
  // The list has to be long enough for at least six offers, or the run that accepts five would
  // never meet a refusal.
  const auto list = accounts(4, 3 << 20);
  for (std::size_t accepted : {0, 1, 5}) {
    SCOPED_TRACE(accepted);
    Collector col;
    col.refuseAfter = accepted;
    std::string out;
    json::Writer w(out, 1000, col.spill());
    model::encodeInto(w, list);
    EXPECT_TRUE(w.halted());
    EXPECT_EQ(col.offers, accepted + 1);  // nothing is offered after the refusal
    const std::size_t left = out.size();
    // Even a text that would escape to 6 MiB must add nothing once the writer has halted, nor
    // cause another offer.
    w.stringValue(std::string(1 << 20, '<'));
    w.intValue(7);
    w.endArray();
    EXPECT_EQ(out.size(), left);
    EXPECT_EQ(col.offers, accepted + 1);
  }
}

}  // namespace
}  // namespace vantrel
