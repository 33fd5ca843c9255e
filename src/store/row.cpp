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

Error scanError(sqlite3_stmt* stmt, int col, const std::string& detail) {
  const char* name = sqlite3_column_name(stmt, col);
  return Error("sql: Scan error on column index " + std::to_string(col) + ", name " +
               quote(name ? name : "") + ": " + detail);
}

Result<void> checkColumn(sqlite3_stmt* stmt, int col) {
  const int count = sqlite3_column_count(stmt);
  if (col >= 0 && col < count) return {};
  return fail("sql: Scan error on column index " + std::to_string(col) + ": the row has " +
              std::to_string(count) + " columns");
}

// The stored bytes of a TEXT or BLOB value; `type` is the column's type, read once by the caller
// (every column call takes the connection's mutex).
std::string_view columnBytes(sqlite3_stmt* stmt, int col, int type) {
  const void* p =
      type == SQLITE_BLOB ? sqlite3_column_blob(stmt, col) : sqlite3_column_text(stmt, col);
  const int n = sqlite3_column_bytes(stmt, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

std::string formatDouble(double d) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

// Parses the whole of `t`; a leading "+" is allowed, blanks are not.
template <class T>
std::errc parseNumber(std::string_view t, T& out) {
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
  if (r.ec == std::errc{} && r.ptr != end) return std::errc::invalid_argument;
  return r.ec;
}

template <class T>
Result<void> scanText(sqlite3_stmt* stmt, int col, int type, const char* typeName, T& out) {
  const std::string_view text = columnBytes(stmt, col, type);
  T v{};
  const std::errc ec = parseNumber(text, v);
  if (ec == std::errc{}) {
    out = v;
    return {};
  }
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return fail(scanError(stmt, col, "converting " + quote(text) + " to " + typeName + ": " + why));
}

Error nullError(sqlite3_stmt* stmt, int col, const char* typeName) {
  return scanError(stmt, col, std::string("converting NULL to ") + typeName + " is unsupported");
}

}  // namespace

int Row::columnCount() const {
  return sqlite3_column_count(stmt_);
}

Result<void> Row::scan(int col, std::int64_t& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, col);
      return {};
    case SQLITE_FLOAT: {
      // Only a whole number in range converts; SQLite itself would truncate or saturate.
      const double d = sqlite3_column_double(stmt_, col);
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (std::trunc(d) != d) {
        return fail(
            scanError(stmt_, col, "converting " + formatDouble(d) + " to int64: not an integer"));
      }
      if (d < -kLimit || d >= kLimit) {
        return fail(scanError(stmt_, col,
                              "converting " + formatDouble(d) + " to int64: value out of range"));
      }
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "int64"));
    default:
      return scanText(stmt_, col, type, "int64", out);
  }
}

Result<void> Row::scan(int col, double& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = static_cast<double>(sqlite3_column_int64(stmt_, col));
      return {};
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt_, col);
      return {};
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "double"));
    default:
      return scanText(stmt_, col, type, "double", out);
  }
}

Result<void> Row::scan(int col, std::string& out) const {
  if (auto r = checkColumn(stmt_, col); !r) return r;
  const int type = sqlite3_column_type(stmt_, col);
  switch (type) {
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_column_int64(stmt_, col));
      return {};
    case SQLITE_FLOAT:
      out = formatDouble(sqlite3_column_double(stmt_, col));
      return {};
    case SQLITE_NULL:
      return fail(nullError(stmt_, col, "string"));
    default:
      out.assign(columnBytes(stmt_, col, type));
      return {};
  }
}

}  // namespace vantrel::store
