#pragma once
// Reader: reads the records of a CSV text held in memory, one at a time (RFC 4180).
//
// Cells are separated by commas and records end at a line feed or CR LF (or the end of the
// input). A cell in double quotes may hold commas, quotes (written twice) and line ends. A
// UTF-8 byte-order mark at the start is skipped, an empty line is no record, and every byte
// that is not valid UTF-8 reads as U+FFFD. A quote inside an unquoted cell, anything but a
// comma or a line end after a closing quote, and a quoted cell that is never closed are
// errors naming the line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::csv {

class Reader {
 public:
  // `input` must outlive the reader and the cells it hands out.
  explicit Reader(std::string_view input);

  // Reads the next record into `cells` (replacing what it held). The views stay valid until
  // the next call. False at the end of the input. Errors have kind kDecode and read
  // "line N: ...".
  [[nodiscard]] Result<bool> next(std::vector<std::string_view>& cells);

  // The line (from 1) on which the record last read began.
  std::int64_t line() const { return recordLine_; }

 private:
  // Where a cell's text is: in the input, or in scratch_ when it had to be rewritten.
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
    bool scratch = false;
  };

  [[nodiscard]] Result<void> quotedCell(Span& span);
  void unquotedCell(Span& span);
  // Rewrites the cell `text` into scratch_ with invalid UTF-8 replaced, when it has any.
  void repairUtf8(Span& span, std::string_view text);
  Error errorAt(std::int64_t line, std::string_view what) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;        // the line pos_ is on
  std::int64_t recordLine_ = 0;  // the line the last record began on
  // A cell of the record being read whose text is in scratch_.
  struct Rewritten {
    std::size_t cell;
    Span span;
  };

  std::string scratch_;
  std::vector<Rewritten> rewritten_;
};

}  // namespace vantrel::csv
