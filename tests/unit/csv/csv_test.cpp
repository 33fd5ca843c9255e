/*
 * Exact byte tables fix what the CSV reader accepts and what the writer emits, and later tests
 * feed the writer's output back to the reader to prove that the two agree. Read drains a reader
 * into owned strings, while Write runs a callback against a writer and closes the record. Input
 * errors come back as text with a line number, so the tests compare wording and place together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "csv/reader.hpp"
#include "csv/writer.hpp"

namespace vantrel::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of `input`, or the reader's error text.
struct ReadResult {
  Records records;
  std::vector<std::int64_t> lines;  // the line each record began on
  // Empty when the input was read to its end. After an error, the records read before it are still
  // in `records`.
  std::string error;
};

ReadResult Read(std::string_view input) {
  ReadResult out;
  Reader reader(input);
  // The views are reused by each call to next, and their text is copied into strings before the
  // next one, so the result holds nothing that points into the reader or the input.
  std::vector<std::string_view> cells;
  for (;;) {
    // There are three outcomes: an error, false at the end of the input, or true with the cells of
    // one record.
    auto more = reader.next(cells);
    if (!more) {
      out.error = more.error().text;
      return out;
    }
    if (!*more) return out;
    out.records.emplace_back(cells.begin(), cells.end());
    out.lines.push_back(reader.line());
  }
}

TEST(CsvReader, ReadsRecordsByTheQuotingRules) {
  struct Case {
    const char* name;
    std::string input;
    Records want;
  };
  // A blank line is no record, but a line holding only "" is a record of one empty cell. A
  // carriage return ends a line only before a line feed. In the invalid UTF-8 cases a stray \xc3
  // before a closing quote becomes one U+FFFD and does not swallow the quote.
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"crlf and no final line end", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\r\n",
       {{"a", "b"}}},
      {"mark only at the start",
       "x\n\xEF\xBB\xBF"
       "a\n",
       {{"x"},
        {"\xEF\xBB\xBF"
         "a"}}},
      {"empty cells", ",a,,\n", {{"", "a", "", ""}}},
      {"comma at the very end", "a,", {{"a", ""}}},
      {"empty lines skipped", "\n\r\na\n\n\nb\n", {{"a"}, {"b"}}},
      {"quoted comma and line ends", "\"a,b\",\"x\r\ny\nz\"\n", {{"a,b", "x\r\ny\nz"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"empty quoted cell is a record", "\"\"\n", {{""}}},
      {"lone carriage return is text", "a\rb,c\n", {{"a\rb", "c"}}},
      {"spaces kept", " a , b \n", {{" a ", " b "}}},
      {"invalid UTF-8 replaced",
       "\xff,\"x\xc3\",\xc3\xa9\n",
       {{"\xEF\xBF\xBD", "x\xEF\xBF\xBD", "\xc3\xa9"}}},
      {"invalid UTF-8 beside doubled quote", "\"\"\"\xff\"\n", {{"\"\xEF\xBF\xBD"}}},
      {"invalid UTF-8 after a lone carriage return", "a\r\xff,b\n", {{"a\r\xEF\xBF\xBD", "b"}}},
      {"rewritten cells among plain ones",
       "\"a\"\"\",x,\xff,\"b\"\"\",y\n",
       {{"a\"", "x", "\xEF\xBF\xBD", "b\"", "y"}}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult got = Read(c.input);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.records, c.want);
  }
}

TEST(CsvReader, CountsLinesInsideQuotedCells) {
  ReadResult got = Read("h\n\"a\nb\"\n\nc\r\nd");
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.lines, (std::vector<std::int64_t>{1, 2, 5, 6}));
}

TEST(CsvReader, ErrorsNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\"c\n", "line 2: quote inside an unquoted cell"},
      {"a\n\"b\"c\n", "line 2: unexpected character after a closing quote"},
      {"a\n\"x\ny\"z", "line 3: unexpected character after a closing quote"},
      {"a\n\n\"never\nclosed\n", "line 3: quoted cell not closed"},
      {"\"\"\"", "line 1: quoted cell not closed"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Read(input).error, error);
  }
}

// The cells written by one record of `fn`.
template <class Fn>
std::string Write(Fn&& fn) {
  std::string out;
  Writer w(out);
  fn(w);
  // The record must be ended before the text is compared: only then is it known whether an empty
  // cell stands alone and needs quotes.
  w.endRow();
  return out;
}

TEST(CsvWriter, QuotesOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain\r\n"},
      {"a,b", "\"a,b\"\r\n"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"\r\n"},
      {"two\nlines", "\"two\nlines\"\r\n"},
      {"cr\r", "\"cr\r\"\r\n"},
      {" spaced ", " spaced \r\n"},
      {"", "\"\"\r\n"},  // alone in its record, an empty cell would be an empty line
      {"caf\xc3\xa9", "caf\xc3\xa9\r\n"},
      {"bad\xff\"", "\"bad\xEF\xBF\xBD\"\"\"\r\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Write([&cell = in](Writer& w) { w.cell(cell); }), want);
  }
  // With two cells the comma already keeps the line from being blank, so neither empty cell is
  // quoted.
  EXPECT_EQ(Write([](Writer& w) {
              w.cell("");
              w.cell("");
            }),
            ",\r\n");
}

TEST(CsvWriter, NumbersAsTheJsonWriterPrintsThem) {
  EXPECT_EQ(Write([](Writer& w) {
              w.number(1234.5);
              w.number(-0.1);
              w.number(1e21);
              w.number(3);
              w.integer(-42);
            }),
            "1234.5,-0.1,1e+21,3,-42\r\n");
  std::string out;
  Writer w(out);
  // The failure is not looked for in the call itself but in ok() and error() afterwards, so code
  // that writes numbers has to ask before using the output.
  w.number(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "number is not finite (+Inf)");
}

// Texts a spreadsheet would run are guarded by one more leading quote; a text that already
// starts with quotes before such a character gets one more too, so the guard is reversible.
TEST(CsvFormulaGuard, TextCellsRoundTripAndNeverStartAFormula) {
  // Quotes not followed by a formula character are left alone, so 'plain gains nothing. For '=A1
  // the written cell is ''=A1, and removing one quote gives '=A1 back; without the extra quote it
  // would come back as =A1.
  const std::pair<std::string, std::string> cases[] = {
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+45", "'+45"},
      {"-3", "'-3"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"'=A1", "''=A1"},
      {"''+1", "'''+1"},
      {"'plain", "'plain"},
      {"'", "'"},
      {"''", "''"},
      {"a=b", "a=b"},
      {"", "\"\""},
      {"=a,b", "\"'=a,b\""},
  };
  for (const auto& [text, cell] : cases) {
    SCOPED_TRACE(text);
    const std::string written = Write([&value = text](Writer& w) { w.text(value); });
    EXPECT_EQ(written, cell + "\r\n");
    ReadResult back = Read(written);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(unescapeText(back.records[0][0]), text);
    // This looks at the cell after the CSV quotes are gone, as a spreadsheet would see it. An
    // empty cell passes because find_first_of then gives npos, not 0.
    EXPECT_FALSE(back.records[0][0].find_first_of("=+-@\t\r") == 0);
  }
  // A cell nobody guarded reads as it is.
  EXPECT_EQ(unescapeText("=1+2"), "=1+2");
  EXPECT_EQ(unescapeText("'x"), "'x");
}

TEST(Csv, WrittenRecordsReadBackCellForCell) {
  const Records records = {
      {"id", "notes", "amount"},
      {"1", "a, \"quoted\"\r\nnote", "-12.5"},
      {"2", "", ""},
      {"3", "\xe2\x82\xac 100", "0"},
  };
  std::string out;
  Writer w(out);
  for (const auto& r : records) {
    // cell() writes without the formula guard, so -12.5 reads back unchanged with no call to
    // unescapeText.
    for (const auto& c : r) w.cell(c);
    w.endRow();
  }
  ReadResult back = Read(out);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.records, records);
}

}  // namespace
}  // namespace vantrel::csv
