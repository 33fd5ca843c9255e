#pragma once
// Schema versions: the file records its schema in "PRAGMA user_version", and start-up brings it
// to this release's version by running the migrations it has not seen, in order, each once and
// in its own transaction. A file from a newer release is refused, never changed.

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// The schema version this release writes: the number of its migrations.
int latestSchemaVersion();

// Runs the pending migrations (see above), then the seed statements, which run at every start
// as they always have (a seeded department that was deleted comes back). Errors:
// "migrate: %w", and for a newer file "migrate: database schema version N is newer than this
// release's M".
[[nodiscard]] Result<void> Migrate(Db& db);

// The statements that make the kept totals of one scope again from its lines, for a bulk write
// that runs with the triggers off (Transaction::suspendTriggers): `clear`, then `fill`, with
// the same arguments. Actuals: year, department id, month; budgets: year, version, department
// id, month. `table` is the totals' table, `triggers` the lines' triggers whose work they do.
// `sum` fills them as `fill` does, in one pass per type; when it fails (a sum of units beyond
// 64 bits), `fill` does the work. `put` stores one total that the caller summed as `sum` would
// (batch::TypeSums): the scope's arguments, then type, units, fraction, lines, oversized.
struct TotalsRefill {
  std::string_view clear, fill, sum, put;
  std::string_view table;
  std::span<const std::string_view> triggers;
};
TotalsRefill actualTotalsRefill();
TotalsRefill budgetTotalsRefill();

// The version recorded in the database file at `path` (0 for a file made before versions were
// recorded, or an empty file). The file is opened without being created.
[[nodiscard]] Result<int> readSchemaVersion(const std::string& path);

}  // namespace vantrel::store
