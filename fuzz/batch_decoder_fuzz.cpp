// Fuzzes the batch decoder with the input as a batch body, read both as CSV and as JSON, for
// actuals and for budget lines. Checks: a body read as rows keeps every row, its row errors
// name rows that exist, one error at most per row, in row order; budget rows carry a known
// version and a currency; an unreadable body names its place.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handler/batch_decoder.hpp"

namespace {

using vantrel::handler::BatchFormat;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Batch>
void checkBatch(const Batch& batch, BatchFormat format) {
  if (!batch) {
    const auto& text = batch.error().text;
    check(text.starts_with("invalid request body: "));
    if (format == BatchFormat::kCsv && text.find("no header row") == std::string_view::npos) {
      check(text.find("line ") != std::string_view::npos);
    }
    return;
  }
  std::int64_t last = 0;
  for (const auto& e : batch->errors) {
    check(e.row > last);
    check(e.row <= static_cast<std::int64_t>(batch->rows.size()));
    check(!e.error.empty());
    last = e.row;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (BatchFormat format : {BatchFormat::kCsv, BatchFormat::kJson}) {
    checkBatch(vantrel::handler::decodeActualsBatch(body, format), format);
    auto budgets = vantrel::handler::decodeBudgetBatch(body, format);
    checkBatch(budgets, format);
    if (!budgets) continue;
    std::size_t e = 0;
    for (std::size_t i = 0; i < budgets->rows.size(); ++i) {
      const bool rejected =
          e < budgets->errors.size() && budgets->errors[e].row == static_cast<std::int64_t>(i) + 1;
      if (rejected) {
        ++e;
        continue;
      }
      const auto& row = budgets->rows[i];
      check(vantrel::handler::knownBudgetVersion(row.version));
      check(!row.currency.empty());
      check(row.fiscalPeriod >= 1 && row.fiscalPeriod <= 12);
    }
  }
  return 0;
}
