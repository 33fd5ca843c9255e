#pragma once
// The bodies of the batch endpoints read into store rows: a JSON array of objects, or CSV
// whose header row names the same keys. Every row is kept (row n of the body is rows[n-1]),
// with the errors found in it here: a month outside 1 to 12, an unknown version, a missing,
// non-numeric or non-finite amount, a value of the wrong kind. Codes and keys that repeat are
// the store's to find. Kept apart from the handlers so it can be tested and fuzzed.
//
// JSON objects are read by the single endpoints' rules (keys matched exactly, else under case
// folding; unknown keys skipped; null as absent). CSV cells of text columns are read through
// csv::unescapeText, so a file the list endpoints wrote imports as the same texts; columns
// the import does not take (id, department_id, created_at, ...) are skipped.

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/batch.hpp"

namespace vantrel::handler {

template <class Row>
struct DecodedBatch {
  std::vector<Row> rows;
  std::vector<store::RowError> errors;  // at most one per row, in row order
};

enum class BatchFormat { kJson, kCsv };

// Errors are bodies that cannot be read as rows at all (kind kDecode): the text names the
// place, "offset N" in JSON or "line N" in CSV.
[[nodiscard]] Result<DecodedBatch<store::ActualRow>> decodeActualsBatch(std::string_view body,
                                                                        BatchFormat format);
// Budget rows: an empty version reads as "original", an empty currency as "DKK".
[[nodiscard]] Result<DecodedBatch<store::BudgetRow>> decodeBudgetBatch(std::string_view body,
                                                                       BatchFormat format);

// The versions a budget line may have.
bool knownBudgetVersion(std::string_view v);

}  // namespace vantrel::handler
