#pragma once
// The current row of a running query and the rules that convert its columns to C++ values.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3_stmt;

namespace vantrel::store {

// One stored value as an engine hands it to Row: SQLite's storage classes, which every engine
// maps its column types onto.
struct Cell {
  enum class Kind { kNull, kInteger, kReal, kText };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;  // for kText (and blobs)
};

// The current row of another engine's cursor, as Row reads it.
class RowSource {
 public:
  virtual int columnCount() const = 0;
  virtual std::string_view columnName(int col) const = 0;
  // REQUIRES: 0 <= col < columnCount().
  virtual Cell cell(int col) const = 0;

 protected:
  ~RowSource() = default;
};

// Valid only inside the row callback. Only the engines make rows (from their cursors, which
// the repositories never see).
class Row {
 public:
  int columnCount() const;
  // Reads column `col` (0-based). A stored value that cannot be converted to the wanted type
  // (text that is not a number, for instance) is an error naming the column. Conversions are
  // exact or fail: a REAL becomes an int64 only when it is a whole number in range, a TEXT a
  // number only when the whole text is one; INTEGER to double and any number to text always
  // convert; NULL never does.
  Result<void> scan(int col, std::int64_t& out) const;
  Result<void> scan(int col, double& out) const;
  Result<void> scan(int col, std::string& out) const;

  // Reads columns 0, 1, ... into the given holders in one step.
  template <class... T>
  Result<void> scanAll(T&... outs) const {
    int col = 0;
    Result<void> r;
    ((r = r ? scan(col++, outs) : r), ...);
    return r;
  }

  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  explicit Row(const RowSource& source) : source_(&source) {}

 private:
  Result<void> checkColumn(int col) const;
  Cell cell(int col) const;
  Error scanError(int col, const std::string& detail) const;

  sqlite3_stmt* stmt_ = nullptr;
  const RowSource* source_ = nullptr;  // when not SQLite's
};

}  // namespace vantrel::store
