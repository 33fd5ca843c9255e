#pragma once
// The schema on PostgreSQL: the same tables, constraints and seed rows as on SQLite in
// PostgreSQL's dialect, as versioned migrations recorded in the table vantrel_schema_version.
// Each migration runs in a transaction of its own under an advisory lock, so several instances
// that start at once apply each one once; the others wait, then find it done.

#include "core/error.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// The schema version the PostgreSQL migrations of this release reach.
int latestPgSchemaVersion();

// Runs the pending migrations, then the seed statements (as on SQLite, at every start).
// Errors: "migrate: %w", and for a newer database "migrate: database schema version N is
// newer than this release's M". REQUIRES: `db` is a PostgreSQL handle.
[[nodiscard]] Result<void> MigratePostgres(Db& db);

}  // namespace vantrel::store
