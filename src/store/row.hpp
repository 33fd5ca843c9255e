#pragma once
// The current row of a running query and the rules that convert its columns to C++ values.

#include <cstdint>
#include <string>

#include "core/error.hpp"

struct sqlite3_stmt;

namespace vantrel::store {

class Db;

// Valid only inside the row callback. Only the handle makes rows, so the engine's cursor stays
// out of the repositories' reach.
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

 private:
  friend class Db;
  friend class Transaction;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  sqlite3_stmt* stmt_;
};

}  // namespace vantrel::store
