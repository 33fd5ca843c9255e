/*
 * Decodes the body of a batch import, a JSON array of objects or a CSV text with a header row,
 * into store rows plus a list of row errors. Trouble with the body as a whole (syntax, a missing
 * column, a wrong cell count) fails the decode; a bad value only adds an error with the row's
 * number, counted from 1. A refused row still takes its place in the rows, so numbers and
 * positions agree. JSON goes through a wire struct, checkRow and fillRow; CSV goes through a table
 * of columns and fromCells. Both share the checks of period, amount and version.
 */
#include "handler/batch_decoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/text.hpp"
#include "csv/reader.hpp"
#include "csv/writer.hpp"
#include "handler/helpers.hpp"
#include "json/reader.hpp"
#include "model/field.hpp"
#include "model/json_codec.hpp"

namespace vantrel::handler {

namespace {

// The objects of a JSON batch as the reader fills them; a missing amount stays empty.
struct ActualWire {
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string DeptCode;
  std::string GLCode;
  // Optional so that a missing amount can be told from an amount of 0; checkAmount refuses the
  // first and accepts the second.
  std::optional<double> Amount;
  std::string Currency;
  std::string Source;
};

struct BudgetWire {
  std::string DeptCode;
  std::string GLCode;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string Version;
  std::optional<double> Amount;
  std::string Currency;
  std::string Notes;
  std::string CreatedBy;
};

// Pairs the JSON keys with the members they fill, for model::decodeJSON. The argument carries only
// a type, which picks the overload.
constexpr auto jsonFields(std::type_identity<ActualWire>) {
  using R = ActualWire;
  using model::field;
  return std::tuple{
      field("fiscal_year", &R::FiscalYear), field("fiscal_period", &R::FiscalPeriod),
      field("dept_code", &R::DeptCode),     field("gl_code", &R::GLCode),
      field("amount", &R::Amount),          field("currency", &R::Currency),
      field("source", &R::Source),
  };
}

constexpr auto jsonFields(std::type_identity<BudgetWire>) {
  using R = BudgetWire;
  using model::field;
  return std::tuple{
      field("dept_code", &R::DeptCode),     field("gl_code", &R::GLCode),
      field("fiscal_year", &R::FiscalYear), field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),        field("amount", &R::Amount),
      field("currency", &R::Currency),      field("notes", &R::Notes),
      field("created_by", &R::CreatedBy),
  };
}

// The columns a CSV batch may name.
enum Col : int {
  // These values index Cells and the header's seen flags, so they must run from 0 without gaps and
  // kColCount must stay last.
  kDept,
  kGL,
  kYear,
  kPeriod,
  kAmount,
  kCurrency,
  kSource,
  kVersion,
  kNotes,
  kCreatedBy,
  kColCount
};

// `required` is about the header alone: the column must be named there. Whether a cell under it
// may be blank is decided row by row.
struct Column {
  std::string_view key;
  Col col;
  bool required;
};

constexpr Column kActualColumns[] = {
    {"dept_code", kDept, true},       {"gl_code", kGL, true},    {"fiscal_year", kYear, true},
    {"fiscal_period", kPeriod, true}, {"amount", kAmount, true}, {"currency", kCurrency, false},
    {"source", kSource, false},
};

// Columns are matched by name, so this order does not bind the CSV. version and currency may be
// left out because fromCells puts in "original" and "DKK".
constexpr Column kBudgetColumns[] = {
    {"dept_code", kDept, true},        {"gl_code", kGL, true},
    {"fiscal_year", kYear, true},      {"fiscal_period", kPeriod, true},
    {"version", kVersion, false},      {"amount", kAmount, true},
    {"currency", kCurrency, false},    {"notes", kNotes, false},
    {"created_by", kCreatedBy, false},
};

using Cells = std::array<std::string_view, kColCount>;

// Takes off spaces and tabs only; a line end inside a quoted cell stays and makes a number cell
// invalid.
std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// For failures that end the whole decode; problems of a single row go to DecodedBatch::errors
// instead.
Error bodyError(std::string text) {
  return Error("invalid request body: " + std::move(text), ErrorKind::kDecode);
}

// --- values shared by both formats

// An integer cell: parseInteger's form, blanks around it allowed.
std::optional<std::int64_t> integerCell(std::string_view s) {
  s = trimAscii(s);
  // A year or a month, as a rule: a few digits, which cannot overflow, read here; any other
  // form goes through parseInteger.
  if (!s.empty() && s.size() <= 18) {
    std::int64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    // A sign or any other character stops the loop early, so "-5" is left to parseInteger.
    // Eighteen digits stay below 10^18, well inside the 64-bit range.
    if (i == s.size()) return v;
  }
  auto v = parseInteger(s);
  if (!v) return std::nullopt;
  return *v;
}

// A decimal number; infinities, NaN and magnitudes beyond the double range read as a value
// that is not finite.
std::optional<double> parseAmount(std::string_view s) {
  s = trimAscii(s);
  // std::from_chars takes no leading plus, so it is removed here. A second sign has to be refused
  // at once, or "+-5" would read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the text: "12.5x" and "1,000" stop early and are no number.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells which, giving a huge value or (nearly) zero.
    const std::string copy(s);
    // strtod needs a terminated string, hence the copy. "1e400" becomes infinity, which
    // checkAmount refuses later; "1e-400" becomes zero or nearly so and is accepted.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::fabs(v) == HUGE_VAL) v = std::signbit(v) ? -INFINITY : INFINITY;
  } else if (r.ec != std::errc{}) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> checkPeriod(std::int64_t period) {
  if (period >= 1 && period <= 12) return std::nullopt;
  return "fiscal_period " + std::to_string(period) + " is outside 1 to 12";
}

// `text` is the cell as it was sent, quoted in the message; JSON rows have no such text and pass
// an empty one.
std::optional<std::string> checkAmount(const std::optional<double>& amount, std::string_view text) {
  if (!amount) return "missing amount";
  if (!std::isfinite(*amount)) {
    return text.empty() ? std::string("amount is not a finite number")
                        : "amount " + quote(text) + " is not a finite number";
  }
  return std::nullopt;
}

std::optional<std::string> checkVersion(std::string_view version) {
  if (knownBudgetVersion(version)) return std::nullopt;
  return "unknown version " + quote(version) + " (original, forecast_1, forecast_2 or forecast_3)";
}

// --- rows from JSON objects or CSV cells

void fillRow(store::ActualRow& row, ActualWire&& w) {
  row.deptCode = std::move(w.DeptCode);
  row.glCode = std::move(w.GLCode);
  row.fiscalYear = w.FiscalYear;
  row.fiscalPeriod = w.FiscalPeriod;
  // The 0 only fills a row whose missing amount checkRow has already reported.
  row.amount = w.Amount.value_or(0);
  row.currency = std::move(w.Currency);
  row.source = std::move(w.Source);
}

std::optional<std::string> checkRow(const ActualWire& w) {
  if (auto e = checkPeriod(w.FiscalPeriod)) return e;
  return checkAmount(w.Amount, {});
}

void fillRow(store::BudgetRow& row, BudgetWire&& w) {
  row.deptCode = std::move(w.DeptCode);
  row.glCode = std::move(w.GLCode);
  row.fiscalYear = w.FiscalYear;
  row.fiscalPeriod = w.FiscalPeriod;
  // An empty version is no error: checkRow passes it over and the default is put in here.
  row.version = w.Version.empty() ? std::string("original") : std::move(w.Version);
  row.amount = w.Amount.value_or(0);
  row.currency = w.Currency.empty() ? std::string("DKK") : std::move(w.Currency);
  row.notes = std::move(w.Notes);
  row.createdBy = std::move(w.CreatedBy);
}

std::optional<std::string> checkRow(const BudgetWire& w) {
  if (auto e = checkPeriod(w.FiscalPeriod)) return e;
  if (!w.Version.empty()) {
    if (auto e = checkVersion(w.Version)) return e;
  }
  return checkAmount(w.Amount, {});
}

// Reads the number cells of a CSV row; the first problem, if any.
std::optional<std::string> readNumbers(const Cells& c, std::int64_t& year, std::int64_t& period,
                                       double& amount) {
  if (trimAscii(c[kYear]).empty()) return std::string("missing fiscal_year");
  auto y = integerCell(c[kYear]);
  if (!y) return "fiscal_year " + quote(c[kYear]) + " is not an integer";
  year = *y;
  if (trimAscii(c[kPeriod]).empty()) return std::string("missing fiscal_period");
  auto p = integerCell(c[kPeriod]);
  if (!p) return "fiscal_period " + quote(c[kPeriod]) + " is not an integer";
  period = *p;
  if (trimAscii(c[kAmount]).empty()) return std::string("missing amount");
  auto a = parseAmount(c[kAmount]);
  if (!a) return "amount " + quote(c[kAmount]) + " is not a number";
  // Returns before the assignment, so an infinity or NaN never reaches the row.
  if (!std::isfinite(*a)) return checkAmount(a, c[kAmount]);
  amount = *a;
  // The range of the period is checked last, so a CSV row with period 13 and a bad amount reports
  // the amount, where the JSON checkRow reports the period.
  return checkPeriod(period);
}

// A text cell, its formula guard taken off.
void assignText(std::string& out, std::string_view cell) {
  // Copies the text, since the reader's views are good only until its next record. "'=A1" is
  // stored as "=A1", undoing what csv::Writer::text wrote.
  out.assign(csv::unescapeText(cell));
}

std::optional<std::string> fromCells(const Cells& c, store::ActualRow& r) {
  assignText(r.deptCode, c[kDept]);
  assignText(r.glCode, c[kGL]);
  assignText(r.currency, c[kCurrency]);
  assignText(r.source, c[kSource]);
  return readNumbers(c, r.fiscalYear, r.fiscalPeriod, r.amount);
}

std::optional<std::string> fromCells(const Cells& c, store::BudgetRow& r) {
  assignText(r.deptCode, c[kDept]);
  assignText(r.glCode, c[kGL]);
  assignText(r.version, c[kVersion]);
  assignText(r.currency, c[kCurrency]);
  assignText(r.notes, c[kNotes]);
  assignText(r.createdBy, c[kCreatedBy]);
  if (r.currency.empty()) r.currency = "DKK";
  auto e = readNumbers(c, r.fiscalYear, r.fiscalPeriod, r.amount);
  // The default is set even when a number was bad. A version that was sent is checked only if the
  // numbers passed, so the row reports one problem, the first.
  if (r.version.empty()) {
    r.version = "original";
  } else if (!e) {
    e = checkVersion(r.version);
  }
  return e;
}

// --- JSON

// REQUIRES: s[pos] opens a string of a well-formed document. The offset past its closing quote.
std::size_t skipString(std::string_view s, std::size_t pos) {
  for (std::size_t i = pos + 1;;) {
    i = s.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return s.size();
    if (s[i] == '\\') {
      // Steps over the escaped character too, so an escaped quote does not end the string: in
      // "a\"b" the search goes from the backslash at 2 to 4 and finds the closing quote at 5.
      i += 2;
      continue;
    }
    return i + 1;
  }
}

// REQUIRES: s[pos] begins a value of a well-formed document. The offset just past it.
std::size_t skipValue(std::string_view s, std::size_t pos) {
  const char c = s[pos];
  if (c == '"') return skipString(s, pos);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < s.size(); ++i) {
      const char ch = s[i];
      if (ch == '"') {
        // Strings are skipped whole because brackets inside them must not count. The loop's ++i
        // makes up for the - 1.
        i = skipString(s, i) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        // One depth serves both kinds of bracket, since in a well-formed document they close in
        // matching order. [{"a":[1]}] goes 1, 2, 3, 2, 1, 0 and ends at the last bracket.
        return i + 1;
      }
    }
    return s.size();
  }
  // Numbers, true, false and null have no closing mark; they run up to the next delimiter or the
  // end.
  std::size_t i = pos;
  while (i < s.size() && std::string_view(",]} \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Calls fn(element) for each element of the array the well-formed document `s` starts with.
template <class Fn>
void forEachElement(std::string_view s, Fn&& fn) {
  std::size_t i = skipSpace(s, 0) + 1;  // past '['
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] == ']') return;
    const std::size_t end = skipValue(s, i);
    // The element is never empty and has no blanks around it, which lets decodeJSON judge it by
    // its first character.
    fn(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

template <class Wire, class Row>
Result<DecodedBatch<Row>> decodeJSON(std::string_view body) {
  struct SkipAll final : json::MemberSink {
    // Turns down the members offered, as this pass is wanted only for the syntax check and the
    // kind of the document.
    bool wants(std::string_view) override { return false; }
    void take(json::Member&) override {}
  } skip;
  // The whole document is checked first, so a syntax error is reported at its offset in the
  // body and the elements below are known to be well-formed.
  auto kind = json::readFirst(body, skip);
  if (!kind) return fail(bodyError(kind.error().text));
  if (*kind != json::Kind::kArray) {
    return fail(
        bodyError("a JSON array of rows expected, not " + std::string(json::describe(*kind))));
  }
  DecodedBatch<Row> out;
  std::size_t count = 0;
  // Counting first costs a second walk but lets the rows be reserved once, by elements rather than
  // by a guess from the body's size.
  forEachElement(body, [&](std::string_view) { ++count; });
  out.rows.reserve(count);
  forEachElement(body, [&](std::string_view element) {
    // The row is added before the element is looked at, so a refused one keeps its place: in
    // [{...}, 5, {...}] the 5 leaves a default row and an error for row 2.
    Row& row = out.rows.emplace_back();
    const auto rowNumber = static_cast<std::int64_t>(out.rows.size());
    if (element[0] != '{') {
      // The document is known to be well-formed, so the first character settles the kind, and what
      // is left over can only be a number.
      const json::Kind k = element[0] == '['                        ? json::Kind::kArray
                           : element[0] == '"'                      ? json::Kind::kString
                           : element[0] == 'n'                      ? json::Kind::kNull
                           : element[0] == 't' || element[0] == 'f' ? json::Kind::kBool
                                                                    : json::Kind::kNumber;
      out.errors.push_back({rowNumber, "not an object but " + std::string(json::describe(k))});
      return;
    }
    auto wire = model::decodeJSON<Wire>(element);
    if (!wire) {
      out.errors.push_back({rowNumber, std::move(wire.error().text)});
      return;
    }
    // The check must come before fillRow, which moves the strings out and replaces a missing
    // amount with 0.
    if (auto e = checkRow(*wire)) out.errors.push_back({rowNumber, std::move(*e)});
    fillRow(row, std::move(*wire));
  });
  return out;
}

// --- CSV

template <class Row, std::size_t N>
Result<DecodedBatch<Row>> decodeCSV(std::string_view body, const Column (&columns)[N]) {
  csv::Reader reader(body);
  std::vector<std::string_view> cells;
  auto more = reader.next(cells);
  if (!more) return fail(bodyError(more.error().text));
  if (!*more) return fail(bodyError("no header row"));

  // Which column each cell of a record is (-1: not one the import takes).
  std::vector<int> slot(cells.size(), -1);
  std::array<bool, kColCount> seen{};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string_view name = trimAscii(cells[i]);
    for (const Column& c : columns) {
      // Letter case and blanks around a name do not matter. A name that matches no column keeps
      // slot -1, and its cells are ignored.
      if (!equalsIgnoreCaseAscii(name, c.key)) continue;
      // Two cells for one column would overwrite each other in byCol, so the header is refused.
      if (seen[c.col]) {
        return fail(bodyError("line " + std::to_string(reader.line()) + ": column " + quote(c.key) +
                              " named twice"));
      }
      seen[c.col] = true;
      slot[i] = c.col;
    }
  }
  for (const Column& c : columns) {
    if (c.required && !seen[c.col]) {
      return fail(
          bodyError("line " + std::to_string(reader.line()) + ": no " + quote(c.key) + " column"));
    }
  }
  // Kept apart because the next record replaces the header in `cells`.
  const std::size_t width = cells.size();

  DecodedBatch<Row> out;
  // An upper estimate: the header and line ends inside quoted cells are counted too, and the 1 is
  // for a last record without a line end.
  out.rows.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  for (;;) {
    more = reader.next(cells);
    // Broken CSV fails the whole batch, including the rows already read.
    if (!more) return fail(bodyError(more.error().text));
    if (!*more) break;
    if (cells.size() != width) {
      return fail(bodyError("line " + std::to_string(reader.line()) + ": " +
                            std::to_string(cells.size()) + " cells where the header has " +
                            std::to_string(width)));
    }
    // Starts empty for each record, so an optional column the header lacks reads as an empty cell.
    // With the header "amount,x,dept_code" the slots are kAmount, -1 and kDept.
    Cells byCol{};
    for (std::size_t i = 0; i < width; ++i) {
      if (slot[i] >= 0) byCol[static_cast<std::size_t>(slot[i])] = cells[i];
    }
    Row& row = out.rows.emplace_back();
    if (auto e = fromCells(byCol, row)) {
      // The number counts records after the header, not lines, so it matches the JSON numbering
      // and is unaffected by empty lines.
      out.errors.push_back({static_cast<std::int64_t>(out.rows.size()), std::move(*e)});
    }
  }
  return out;
}

template <class Wire, class Row, std::size_t N>
Result<DecodedBatch<Row>> decode(std::string_view body, BatchFormat format,
                                 const Column (&columns)[N]) {
  // Any format other than kCsv is read as JSON.
  return format == BatchFormat::kCsv ? decodeCSV<Row>(body, columns) : decodeJSON<Wire, Row>(body);
}

}  // namespace

bool knownBudgetVersion(std::string_view v) {
  // The match is exact, letter case included; an empty version is unknown here, so callers put in
  // the default or skip the check first.
  return v == "original" || v == "forecast_1" || v == "forecast_2" || v == "forecast_3";
}

Result<DecodedBatch<store::ActualRow>> decodeActualsBatch(std::string_view body,
                                                          BatchFormat format) {
  // Wire type, row type and column table must describe the same record; the column table serves
  // CSV only, the wire type JSON only.
  return decode<ActualWire, store::ActualRow>(body, format, kActualColumns);
}

Result<DecodedBatch<store::BudgetRow>> decodeBudgetBatch(std::string_view body,
                                                         BatchFormat format) {
  return decode<BudgetWire, store::BudgetRow>(body, format, kBudgetColumns);
}

}  // namespace vantrel::handler
