// Fuzzes the CSV reader with the input as a CSV text. Checks: every record read, written again
// cell for cell by the writer, reads back as the same records; every cell written as a text
// cell reads back, once unescaped, as the same text and never starts a formula.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv/reader.hpp"
#include "csv/writer.hpp"

namespace {

using Records = std::vector<std::vector<std::string>>;

void check(bool ok) {
  if (!ok) std::abort();
}

bool readAll(std::string_view input, Records& out) {
  vantrel::csv::Reader reader(input);
  std::vector<std::string_view> cells;
  std::int64_t lastLine = 0;
  for (;;) {
    auto more = reader.next(cells);
    if (!more) {
      check(more.error().text.starts_with("line "));
      return false;
    }
    if (!*more) return true;
    check(!cells.empty());
    check(reader.line() > lastLine);
    lastLine = reader.line();
    out.emplace_back(cells.begin(), cells.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Records records;
  if (!readAll(input, records)) return 0;

  // A byte-order mark first, so a first cell that itself starts with one survives.
  std::string plain = "\xEF\xBB\xBF";
  std::string guarded = plain;
  vantrel::csv::Writer pw(plain);
  vantrel::csv::Writer gw(guarded);
  for (const auto& record : records) {
    for (const auto& cell : record) {
      pw.cell(cell);
      gw.text(cell);
    }
    pw.endRow();
    gw.endRow();
  }
  Records again;
  check(readAll(plain, again));
  check(again == records);

  Records texts;
  check(readAll(guarded, texts));
  check(texts.size() == records.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    check(texts[i].size() == records[i].size());
    for (std::size_t j = 0; j < texts[i].size(); ++j) {
      const std::string& cell = texts[i][j];
      check(vantrel::csv::unescapeText(cell) == records[i][j]);
      check(cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos);
    }
  }
  return 0;
}
