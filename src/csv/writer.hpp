#pragma once
// Writer: appends CSV records to a caller's string, cell by cell (RFC 4180: commas between
// cells, CR LF after each record, a cell in double quotes when it holds a comma, a quote or a
// line end, its quotes written twice). Bytes that are not valid UTF-8 are written as U+FFFD.
//
// Text cells are written so a spreadsheet does not run them as formulas: a text that starts
// with = + - @, a tab or a carriage return, after any number of single quotes, is written with
// one more single quote in front ("=A1" as "'=A1", "'=A1" as "''=A1"). unescapeText undoes
// exactly that, so what text() writes reads back as the same text; every other text is written
// as it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::csv {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A cell as it is (quoted when needed): for values that are never formulas, such as codes
  // the caller knows, numbers and times.
  void cell(std::string_view v);
  // A text cell, protected against formula injection (see above).
  void text(std::string_view v);
  void integer(std::int64_t v);
  // A finite double as the JSON writer prints it. A number that is not finite writes an
  // empty cell and marks the writer failed.
  void number(double v);
  // Ends the record.
  void endRow();

  bool ok() const { return ok_; }
  // Why the output failed (kind kEncode); meaningful only when !ok().
  const Error& error() const { return error_; }

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
    if (cells_++ == 0) rowStart_ = out_.size();
    needComma_ = true;
  }

  std::string& out_;
  bool needComma_ = false;
  int cells_ = 0;             // cells of the record being written
  std::size_t rowStart_ = 0;  // where that record begins in out_
  bool ok_ = true;
  Error error_;
};

// True when a spreadsheet would take `v` for a formula once its leading single quotes were
// gone: its first other character is = + - @, a tab or a carriage return.
bool needsFormulaGuard(std::string_view v);

// The text a cell written by Writer::text() stands for: one leading single quote removed from
// a guarded cell (see needsFormulaGuard), any other cell as it is.
std::string_view unescapeText(std::string_view cell);

}  // namespace vantrel::csv
