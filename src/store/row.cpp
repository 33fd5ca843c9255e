// The column conversions of Row::scan: exact or an error naming the column.
#include "store/row.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/text.hpp"

namespace vantrel::store {

namespace {

// The stored bytes of a TEXT or BLOB value; `type` is the column's type, read once by the caller
// (every column call takes the connection's mutex).
std::string_view columnBytes(sqlite3_stmt* stmt, int col, int type) {
  const void* p =
      type == SQLITE_BLOB ? sqlite3_column_blob(stmt, col) : sqlite3_column_text(stmt, col);
  // Asked for after the pointer, because the text call may convert the value and the count has to
  // be that of the converted bytes.
  const int n = sqlite3_column_bytes(stmt, col);
  // A zero-length BLOB comes back as a null pointer and gives the empty view.
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

// The shortest text that reads back as the same double: 0.1 gives "0.1" and 2.0 gives "2". No
// double needs more than 24 characters in this form, so the buffer suffices.
std::string formatDouble(double d) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

// Parses the whole of `t`; a leading "+" is allowed, blanks are not.
template <class T>
std::errc parseNumber(std::string_view t, T& out) {
  // std::from_chars takes a "-" but no "+", so the plus is removed here. Without the second check
  // "+-5" would then parse as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::errc::invalid_argument;
  }
  const char* end = t.data() + t.size();
  std::from_chars_result r;
  if constexpr (std::is_same_v<T, double>) {
    r = std::from_chars(t.data(), end, out, std::chars_format::general);
  } else {
    r = std::from_chars(t.data(), end, out);
  }
  // std::from_chars stops at the first character that does not fit: "12abc" yields 12 with the
  // pointer at "a", which is refused here. Empty text already failed in the call itself.
  if (r.ec == std::errc{} && r.ptr != end) return std::errc::invalid_argument;
  return r.ec;
}

}  // namespace

Error Row::scanError(int col, const std::string& detail) const {
  std::string name;
  if (source_ != nullptr) {
    name = source_->columnName(col);
  } else if (const char* n = sqlite3_column_name(stmt_, col)) {
    // SQLite returns a null name when it runs out of memory; the error then quotes an empty one.
    name = n;
  }
  return Error("sql: Scan error on column index " + std::to_string(col) + ", name " + quote(name) +
               ": " + detail);
}

// Each scan calls this before cell(): SQLite leaves the result for a column out of range
// undefined, and RowSource::cell requires a valid index.
Result<void> Row::checkColumn(int col) const {
  const int count = columnCount();
  if (col >= 0 && col < count) return {};
  return fail("sql: Scan error on column index " + std::to_string(col) + ": the row has " +
              std::to_string(count) + " columns");
}

Cell Row::cell(int col) const {
  if (source_ != nullptr) return source_->cell(col);
  Cell c;
  // Read before the value, since a conversion by a column call would leave the type undefined.
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      c.kind = Cell::Kind::kInteger;
      c.integer = sqlite3_column_int64(stmt_, col);
      break;
    case SQLITE_FLOAT:
      c.kind = Cell::Kind::kReal;
      c.real = sqlite3_column_double(stmt_, col);
      break;
    case SQLITE_NULL:
      break;
    default:
      c.kind = Cell::Kind::kText;
      // The view points into memory that SQLite owns, so it holds only until the statement steps
      // or resets.
      c.text = columnBytes(stmt_, col, type);
      break;
  }
  return c;
}

int Row::columnCount() const {
  return source_ != nullptr ? source_->columnCount() : sqlite3_column_count(stmt_);
}

namespace {

// A text converted to a number: the whole text or an error (`scanError` names the column).
template <class T, class ScanError>
Result<void> scanText(std::string_view text, const char* typeName, T& out,
                      const ScanError& scanError) {
  // Parsed into a local first, so that a failure leaves the caller's value alone: "12abc" has
  // already stored 12 by the time it is refused.
  T v{};
  const std::errc ec = parseNumber(text, v);
  if (ec == std::errc{}) {
    out = v;
    return {};
  }
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return fail(scanError("converting " + quote(text) + " to " + typeName + ": " + why));
}

std::string nullDetail(const char* typeName) {
  return std::string("converting NULL to ") + typeName + " is unsupported";
}

}  // namespace

Result<void> Row::scan(int col, std::int64_t& out) const {
  if (auto r = checkColumn(col); !r) return r;
  const Cell c = cell(col);
  auto error = [&](const std::string& detail) { return scanError(col, detail); };
  switch (c.kind) {
    case Cell::Kind::kInteger:
      out = c.integer;
      return {};
    case Cell::Kind::kReal: {
      // Only a whole number in range converts; SQLite itself would truncate or saturate.
      const double d = c.real;
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // NaN differs from itself and so fails here too; an infinity passes and is stopped by the
      // range check.
      if (std::trunc(d) != d) {
        return fail(error("converting " + formatDouble(d) + " to int64: not an integer"));
      }
      // The bounds are uneven because -2^63 fits an int64 while 2^63 is one more than its maximum.
      // The cast below is undefined for anything outside them.
      if (d < -kLimit || d >= kLimit) {
        return fail(error("converting " + formatDouble(d) + " to int64: value out of range"));
      }
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case Cell::Kind::kNull:
      return fail(error(nullDetail("int64")));
    default:
      return scanText(c.text, "int64", out, error);
  }
}

Result<void> Row::scan(int col, double& out) const {
  if (auto r = checkColumn(col); !r) return r;
  const Cell c = cell(col);
  auto error = [&](const std::string& detail) { return scanError(col, detail); };
  switch (c.kind) {
    case Cell::Kind::kInteger:
      out = static_cast<double>(c.integer);
      return {};
    case Cell::Kind::kReal:
      out = c.real;
      return {};
    case Cell::Kind::kNull:
      return fail(error(nullDetail("double")));
    default:
      return scanText(c.text, "double", out, error);
  }
}

Result<void> Row::scan(int col, std::string& out) const {
  if (auto r = checkColumn(col); !r) return r;
  const Cell c = cell(col);
  switch (c.kind) {
    case Cell::Kind::kInteger:
      out = std::to_string(c.integer);
      return {};
    case Cell::Kind::kReal:
      out = formatDouble(c.real);
      return {};
    case Cell::Kind::kNull:
      return fail(scanError(col, nullDetail("string")));
    default:
      // Copies the bytes, as the view does not outlive the row; its length is explicit, so
      // embedded NULs survive.
      out.assign(c.text);
      return {};
  }
}

}  // namespace vantrel::store
