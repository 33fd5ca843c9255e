/*
 * Checks how JSON text becomes records, at two levels. Most tests hand a body to decodeJSON and
 * compare the decoded record or the exact error text; the last two call json::readFirst directly,
 * once for its list of members and once with a MemberSink that picks the members it wants. The
 * larger tests loop over tables and trace the input of the row, so a failure shows what was read.
 * Some compare records by encoding both sides again, which makes them lean on the encoder too.
 * Error texts are matched to the letter, offsets included, so rewording a message in the reader
 * means editing the tables here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "model/json_codec.hpp"

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel {

// A record used only here: its keys exercise folding rules no real key reaches ("k" for the
// Kelvin sign) and two keys that differ only in case, where an exact match must win.
namespace probe {
// The member names are not the keys: jsonFields binds Lower to "name" and Upper to "NAME".
struct Probe {
  std::string Kind;
  std::string Lower;
  std::string Upper;
  std::optional<double> Pct;
};
// Sits in Probe's namespace so that a call with std::type_identity<Probe> can find it by
// argument-dependent lookup, which also searches the namespaces of template arguments. The order
// counts as well: "name" stands before "NAME", and that is why the folded key "Name" lands in
// Lower.
constexpr auto jsonFields(std::type_identity<Probe>) {
  using model::field;
  return std::tuple{field("kind", &Probe::Kind), field("name", &Probe::Lower),
                    field("NAME", &Probe::Upper), field("pct", &Probe::Pct)};
}
}  // namespace probe

namespace {

using model::CreateBudgetRequest;
using model::decodeJSON;

// The record's JSON, which compares every field at once.
template <class T>
std::string show(const T& v) {
  // value() takes the result for a success, so v must be a record that can be encoded.
  return model::encodeJSON(v).value();
}

// Arguments left out are zero or empty, like a field that the body does not mention, so a row
// spells out its fields only up to the last one it sets. Other fields of the record keep their
// defaults.
CreateBudgetRequest budget(std::int64_t year, std::int64_t period = 0, std::string version = "",
                           double amount = 0, std::string currency = "") {
  CreateBudgetRequest r;
  r.FiscalYear = year;
  r.FiscalPeriod = period;
  r.Version = std::move(version);
  r.Amount = amount;
  r.Currency = std::move(currency);
  return r;
}

// Each row must decode, and the record is compared as a whole, so a value that lands in the wrong
// field is noticed as well as one that is lost.
TEST(JsonReaderDecode, AcceptedBodies) {
  struct Case {
    std::string body;
    CreateBudgetRequest want;
  };
  // The long numbers test rounding at the extremes. "0." with 500 zeros and a 1 is 1e-501, far
  // below the smallest double, and becomes zero, while a 1 with 300 zeros is simply 1e300. The
  // last row lies a hair above the exact binary value of 0.1 and must still round back to it.
  const Case cases[] = {
      {R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","amount":1500.5})",
       budget(2026, 3, "original", 1500.5)},
      {" \t\r\n{\"fiscal_year\":1}", budget(1)},
      {"null", {}},
      {" null trailing", {}},
      {"{}", {}},
      // Only the first value is read; what follows is never looked at.
      {R"({"fiscal_year":2026} {"fiscal_year":1})", budget(2026)},
      {R"({"fiscal_year":2026}garbage{[)", budget(2026)},
      // Keys: exact, then case-insensitive; unknown skipped; the later duplicate wins.
      {R"({"FISCAL_YEAR":5,"Fiscal_Period":6})", budget(5, 6)},
      {R"({"currency":"EUR","CURRENCY":"DKK"})", budget(0, 0, "", 0, "DKK")},
      {R"({"fiscal_year":1,"fiscal_year":2})", budget(2)},
      {R"({"foo":1,"bar":{"a":[1,{"b":null}]},"fiscal_year":3,"baz":[]})", budget(3)},
      {R"({"fiscal_yea":1,"fiscal_year_":2,"fiscalyear":3})", {}},
      // Null leaves a field as it was.
      {R"({"fiscal_year":null,"version":null,"amount":null})", {}},
      {R"({"currency":"SEK","currency":null})", budget(0, 0, "", 0, "SEK")},
      // Integers.
      {R"({"fiscal_year":-0})", budget(0)},
      {R"({"fiscal_year":9223372036854775807})", budget(std::numeric_limits<std::int64_t>::max())},
      {R"({"fiscal_year":-9223372036854775808})", budget(std::numeric_limits<std::int64_t>::min())},
      // Numbers: any JSON number within range, rounded to nearest; too small becomes zero.
      {R"({"amount":12})", budget(0, 0, "", 12)},
      {R"({"amount":0.1})", budget(0, 0, "", 0.1)},
      {R"({"amount":-2.5E+2})", budget(0, 0, "", -250)},
      {R"({"amount":1e-400})", budget(0, 0, "", 0)},
      {R"({"amount":5e-324})", budget(0, 0, "", 5e-324)},
      {R"({"amount":1.7976931348623157e308})", budget(0, 0, "", 1.7976931348623157e308)},
      {R"({"amount":0.)" + std::string(500, '0') + R"(1})", budget(0, 0, "", 0)},
      {R"({"amount":1)" + std::string(300, '0') + R"(})", budget(0, 0, "", 1e300)},
      {R"({"amount":0.1000000000000000055511151231257827021181583404541015625000001})",
       budget(0, 0, "", 0.1)},
  };
  for (const auto& c : cases) {
    // Cut to 120 bytes because two rows hold hundreds of digits.
    SCOPED_TRACE(c.body.substr(0, 120));
    const auto got = decodeJSON<CreateBudgetRequest>(c.body);
    // ASSERT leaves the test here on failure, since *got may be read only after a success.
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(show(*got), show(c.want));
  }
}

TEST(JsonReaderDecode, UnderflowKeepsTheSign) {
  const auto got = decodeJSON<CreateBudgetRequest>(R"({"amount":-1e-400})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Amount, 0);
  // -0.0 == 0 holds, so the comparison above would pass even if the sign were lost; signbit tells
  // the two zeros apart.
  EXPECT_TRUE(std::signbit(got->Amount));
}

// Escapes and raw bytes both end up as UTF-8. A surrogate escape without its partner becomes
// U+FFFD (ef bf bd), and raw bytes that are not valid UTF-8 become one U+FFFD per byte: ed a0 80
// gives three of them, the truncated e2 82 gives two.
TEST(JsonReaderDecode, TextsAreDecoded) {
  struct Case {
    std::string json;  // the value of "currency"
    std::string want;
  };
  const Case cases[] = {
      {R"("DKK")", "DKK"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a pair joins
      {R"("\ud800")", "\xef\xbf\xbd"},            // lone high
      {R"("\udc00x")", "\xef\xbf\xbdx"},          // lone low
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},                                                        // high, then a plain escape
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},  // high, then a pair
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                                         // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated sequence
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // c.json goes in as it stands, so each row brings its own quotes.
    const auto got = decodeJSON<CreateBudgetRequest>(R"({"currency":)" + c.json + "}");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Currency, c.want);
  }
}

// Folding works on code points, not bytes: U+212A takes three bytes (e2 84 aa) and still matches
// the one-byte k, so a key and the field it matches may differ in length. A key that matches
// nothing is skipped without an error, which the rows with three empty texts show.
TEST(JsonReaderDecode, KeysFoldUnderUnicodeSimpleCaseFolding) {
  struct Case {
    std::string body;
    std::string wantKind, wantLower, wantUpper;
  };
  // The row with "NAME" first shows why exact matches must be tried before folded ones. If the
  // first folded match won, "NAME" would go to Lower, the field listed earlier, and "name" would
  // then overwrite it, leaving Upper empty.
  const Case cases[] = {
      {R"({"KIND":"a"})", "a", "", ""},
      {"{\"\xe2\x84\xaaind\":\"a\"}", "a", "", ""},  // U+212A KELVIN SIGN
      {"{\"\xe2\x84\xaaIND\":\"a\"}", "a", "", ""},
      {"{\"kind\xe2\x84\xaa\":\"a\"}", "", "", ""},  // one letter too many
      {"{\"\xc4\xb0nd\":\"a\"}", "", "", ""},        // U+0130 does not fold to i
      {"{\"\xc3\xadnd\":\"a\"}", "", "", ""},        // U+00ED is not i
      // An exact match beats a folded one; a folded key takes the first field it matches.
      {R"({"NAME":"u","name":"l"})", "", "l", "u"},
      {R"({"Name":"x"})", "", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decodeJSON<probe::Probe>(c.body);
    ASSERT_TRUE(got) << got.error().text;
    // All three fields are checked in each row, so a key that reached the wrong one shows up too.
    EXPECT_EQ(got->Kind, c.wantKind);
    EXPECT_EQ(got->Lower, c.wantLower);
    EXPECT_EQ(got->Upper, c.wantUpper);
  }

  // U+017F LATIN SMALL LETTER LONG S folds to s, and the reference records match by case too.
  const auto dept = decodeJSON<model::Department>(
      "{\"CODE\":\"ENG\",\"co\xc5\xbft_center\":\"CC1\",\"Active\":true}");
  ASSERT_TRUE(dept) << dept.error().text;
  EXPECT_EQ(dept->Code, "ENG");
  EXPECT_EQ(dept->CostCenter, "CC1");
  EXPECT_TRUE(dept->Active);
  const auto gl = decodeJSON<model::GLAccount>(R"({"Code":"4000","FAVOUR_HIGH":true})");
  ASSERT_TRUE(gl) << gl.error().text;
  EXPECT_EQ(gl->Code, "4000");
  EXPECT_TRUE(gl->FavourHigh);
}

// Ties the keys of two request records to their members, above all where the names differ:
// "created_by" fills ChangedBy.
TEST(JsonReaderDecode, RequestKeys) {
  const auto u = decodeJSON<model::UpdateBudgetRequest>(
      R"({"id":9,"amount":5,"notes":"n","version":"forecast_2","created_by":"carol"})");
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->ChangedBy, "carol");
  EXPECT_EQ(u->ID, 9);
  const auto a = decodeJSON<model::IngestActualsRequest>(
      R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6000",)"
      R"("amount":12.5,"currency":"DKK","source":"erp"})");
  ASSERT_TRUE(a) << a.error().text;
  // Encoding gives back the same seven keys in the same order, so this one comparison covers
  // reading and writing of each field.
  EXPECT_EQ(show(*a), R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG",)"
                      R"("gl_code":"6000","amount":12.5,"currency":"DKK","source":"erp"})");
  const auto p = decodeJSON<probe::Probe>(R"({"pct":1.25})");
  ASSERT_TRUE(p) << p.error().text;
  // An empty optional is unequal to any number, so this also proves that Pct was set.
  EXPECT_EQ(p->Pct, 1.25);
}

// These bodies are valid JSON whose values do not fit the record. The message names the key as the
// record declares it, not as the body spells it: "FISCAL_YEAR" is reported as "fiscal_year".
TEST(JsonReaderDecode, ValuesOfTheWrongKindFail) {
  struct Case {
    std::string body;
    std::string wantError;
  };
  // An integer field goes by the spelling of a number, not its value: 2026.0, 2.026e3 and 2026e0
  // all equal 2026 and are refused. The range rows sit one past the limits that AcceptedBodies
  // takes, 9223372036854775807 and -9223372036854775808. Unlike underflow, which gives zero, a
  // number too large for a double is an error. Long numbers are quoted by their first 40
  // characters and "...", as the row of 400 nines shows.
  const Case cases[] = {
      {"[]", "cannot read an array into a record (expected an object or null)"},
      {R"("x")", "cannot read a string into a record (expected an object or null)"},
      {"12", "cannot read a number into a record (expected an object or null)"},
      {"true", "cannot read a boolean into a record (expected an object or null)"},
      {"false", "cannot read a boolean into a record (expected an object or null)"},
      {R"({"fiscal_year":"2026"})", R"(cannot read a string into integer field "fiscal_year")"},
      {R"({"fiscal_year":2026.0})",
       R"(cannot read number 2026.0 into integer field "fiscal_year": not an integer)"},
      {R"({"fiscal_year":2.026e3})",
       R"(cannot read number 2.026e3 into integer field "fiscal_year": not an integer)"},
      {R"({"fiscal_year":2026e0})",
       R"(cannot read number 2026e0 into integer field "fiscal_year": not an integer)"},
      {R"({"fiscal_year":9223372036854775808})",
       R"(cannot read number 9223372036854775808 into integer field "fiscal_year": out of range)"},
      {R"({"fiscal_year":-9223372036854775809})",
       R"(cannot read number -9223372036854775809 into integer field "fiscal_year": out of range)"},
      {R"({"fiscal_year":true})", R"(cannot read a boolean into integer field "fiscal_year")"},
      {R"({"fiscal_year":{}})", R"(cannot read an object into integer field "fiscal_year")"},
      {R"({"FISCAL_YEAR":[]})", R"(cannot read an array into integer field "fiscal_year")"},
      {R"({"amount":"1"})", R"(cannot read a string into number field "amount")"},
      {R"({"amount":1e400})",
       R"(cannot read number 1e400 into number field "amount": out of range)"},
      {R"({"amount":-1e400})",
       R"(cannot read number -1e400 into number field "amount": out of range)"},
      {R"({"amount":1.7976931348623159e308})",
       R"(cannot read number 1.7976931348623159e308 into number field "amount": out of range)"},
      {R"({"amount":1e99999999999999999999})",
       R"(cannot read number 1e99999999999999999999 into number field "amount": out of range)"},
      {R"({"amount":)" + std::string(400, '9') + "}",
       "cannot read number " + std::string(40, '9') +
           R"(... into number field "amount": out of range)"},
      {R"({"version":1})", R"(cannot read a number into text field "version")"},
      {R"({"version":false})", R"(cannot read a boolean into text field "version")"},
      // The first bad member in input order is the one reported, even if a later one wins.
      {R"({"currency":1,"fiscal_year":"x"})", R"(cannot read a number into text field "currency")"},
      {R"({"fiscal_year":"x","fiscal_year":1})",
       R"(cannot read a string into integer field "fiscal_year")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    const auto got = decodeJSON<CreateBudgetRequest>(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    // Malformed bodies give the same error kind, so only the text tells a wrong value from broken
    // syntax.
    EXPECT_TRUE(got.error().is(ErrorKind::kDecode));
  }

  const auto flag = decodeJSON<model::GLAccount>(R"({"active":1})");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().text, R"(cannot read a number into flag field "active")");
  const auto flagText = decodeJSON<model::GLAccount>(R"({"active":"true"})");
  ASSERT_FALSE(flagText);
  EXPECT_EQ(flagText.error().text, R"(cannot read a string into flag field "active")");
}

// Offsets count bytes from 0 and point at the byte that could not be accepted. Printable
// characters are quoted, while a tab or a byte such as 0xef is shown in hex. Input that runs out
// is reported without an offset, and a body with nothing but whitespace counts as empty.
TEST(JsonReaderDecode, MalformedBodiesFail) {
  struct Case {
    std::string body;
    std::string wantError;
  };
  // In {"a":1,} the comma is byte 6, and the brace at byte 7 is blamed because a key had to
  // follow. In {"a":01} the 0 is already a whole number, so the 1 at byte 6 is reported as text
  // after the pair, not as a bad number. The unknown key "a" shows that skipped members are
  // checked for syntax as well.
  const Case cases[] = {
      {"", "empty input"},
      {" \n\t\r ", "empty input"},
      {"{", "unexpected end of input"},
      {R"({"fiscal_year":20)", "unexpected end of input"},
      {R"({"currency":"DK)", "unexpected end of input"},
      {R"({"a":[1,{"b":)", "unexpected end of input"},
      {"nul", "unexpected end of input"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({'a':1})",
       "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {R"({"a":tru})", "invalid character '}' in literal true at offset 8"},
      {R"({"a":nulL})", "invalid character 'L' in literal null at offset 8"},
      {R"({"a":01})", "invalid character '1' after object key:value pair at offset 6"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {R"({"a":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal at offset 8"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value at offset 5"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value at offset 5"},
      {"{\"a\":\"x\ty\"}", "invalid byte 0x09 in string literal at offset 7"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code at offset 7"},
      {R"({"a":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape at offset 10"},
      {R"({"a":"\ud800\u12"})",
       "invalid character '\"' in \\u hexadecimal character escape at offset 16"},
      {R"({"a":[1 2]})", "invalid character '2' after array element at offset 8"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value at offset 8"},
      {R"({"a":{"b" 1}})", "invalid character '1' after object key at offset 10"},
      {R"({"a":{"b":1,}})",
       "invalid character '}' looking for beginning of object key string at offset 12"},
      {R"({"a":[}]})", "invalid character '}' looking for beginning of value at offset 6"},
      {R"({"a":[1}})", "invalid character '}' after array element at offset 7"},
      {"\xef\xbb\xbf{}", "invalid byte 0xef looking for beginning of value at offset 0"},
      {"[1,2", "unexpected end of input"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"]", "invalid character ']' looking for beginning of value at offset 0"},
      // Syntax anywhere in the first value beats a wrong kind found earlier.
      {R"({"fiscal_year":"x",})",
       "invalid character '}' looking for beginning of object key string at offset 19"},
      {R"({"fiscal_year":"x","z":[1,2})", "invalid character '}' after array element at offset 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decodeJSON<CreateBudgetRequest>(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_TRUE(got.error().is(ErrorKind::kDecode));
  }
}

// A reader that called itself for each level would need a million nested calls here and could run
// out of stack.
TEST(JsonReaderDecode, DeepNestingIsCheckedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // 100,000 levels at six bytes each, closing brace included, come to about 600 kB.
  for (std::size_t i = 0; i < kDepth / 10; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth / 10, '}');

  // Both deep values belong to unknown keys, so they are skipped, and fiscal_year is reached only
  // if the reader finds the bracket that really closes each of them.
  const auto ok = decodeJSON<CreateBudgetRequest>(R"({"x":)" + arrays + R"(,"y":)" + objects +
                                                  R"(,"fiscal_year":7})");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->FiscalYear, 7);

  // The same depth with nothing closed must end in an ordinary error.
  const auto open = decodeJSON<CreateBudgetRequest>(R"({"x":)" + std::string(kDepth, '['));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "unexpected end of input");

  // Here the deep value is the body itself. It has to be scanned to its end before its kind is
  // reported, because a syntax error would take precedence.
  const auto top = decodeJSON<CreateBudgetRequest>(arrays);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text, "cannot read an array into a record (expected an object or null)");
}

// readFirst with one argument keeps just the top level: nested values appear by kind, and both "s"
// members stay in the list, so the rule that a later duplicate wins is not applied at this level.
// The text after the closing brace is ignored.
TEST(JsonReaderShallow, KeepsMembersInOrderWithScalarsAndKinds) {
  const std::string in = R"({"o":{"x":[1]},"a":[],"s":"\u0041b","n":-1.5e3,"t":true,"f":false,)"
                         R"("z":null,"s":"again"} tail)";
  const auto doc = json::readFirst(in);
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_EQ(doc->kind, json::Kind::kObject);
  // The indexes below would run past the end of a shorter list, so a wrong count has to stop the
  // test.
  ASSERT_EQ(doc->members.size(), 8u);
  const auto& m = doc->members;
  EXPECT_EQ(m[0].key, "o");
  EXPECT_EQ(m[0].kind, json::Kind::kObject);
  EXPECT_EQ(m[1].kind, json::Kind::kArray);
  EXPECT_EQ(m[2].kind, json::Kind::kString);
  EXPECT_EQ(m[2].text, "Ab");
  EXPECT_EQ(m[3].kind, json::Kind::kNumber);
  EXPECT_EQ(m[3].number, "-1.5e3");
  EXPECT_EQ(m[4].kind, json::Kind::kBool);
  EXPECT_TRUE(m[4].flag);
  EXPECT_EQ(m[5].kind, json::Kind::kBool);
  EXPECT_FALSE(m[5].flag);
  EXPECT_EQ(m[6].kind, json::Kind::kNull);
  EXPECT_EQ(m[7].key, "s");
  EXPECT_EQ(m[7].text, "again");
}

// A sink sees only the members it wants, in order, and a later syntax error still fails the
// whole value.
TEST(JsonReaderShallow, SinkReceivesOnlyWantedMembers) {
  // Notes each member it is given as its kind, a colon and its content. A string leaves number
  // empty and a number leaves text empty, so joining the two shows whichever is set.
  struct Sink final : json::MemberSink {
    std::vector<std::string> seen;
    // Compares exactly, so the final "A":3 is turned down; folding case would be up to the sink.
    bool wants(std::string_view key) override { return key == "a"; }
    void take(json::Member& m) override {
      seen.push_back(std::string(json::describe(m.kind)) + ":" + m.text + std::string(m.number));
    }
  };
  Sink sink;
  const auto kind = json::readFirst(R"({"a":"x","b":"y","a":[1],"c":{},"a":2,"A":3})", sink);
  ASSERT_TRUE(kind) << kind.error().text;
  EXPECT_EQ(*kind, json::Kind::kObject);
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"a string:x", "an array:", "a number:2"}));

  // The error comes at byte 16, after the complete member "a", so a sink may already hold members
  // when the call fails. What it gathered counts only once readFirst has returned a success.
  Sink late;
  const auto bad = json::readFirst(R"({"a":"x","b":[1,})", late);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid character '}' looking for beginning of value at offset 16");
}

}  // namespace
}  // namespace vantrel
