#pragma once
// The store engine the tests run on: PostgreSQL when VANTREL_TEST_DATABASE_URL names a cluster
// (support/pg_database.hpp), else SQLite. What differs between the two where a test names the
// store itself: the store's own error texts and the SQL that reads it directly.

#include <string>

namespace vantrel::support {

bool onPostgres();

// `sqlite` on SQLite, `postgres` on PostgreSQL.
std::string byEngine(std::string sqlite, std::string postgres);

// The statement that reads the schema version the database records (SQLite: the file's
// user_version; PostgreSQL: the table vantrel_schema_version).
std::string schemaVersionSQL();

// A REAL's text as SQLite writes it ("%!.15g": 45000.0, 0.1, 1.0e+21), so that a value read
// from a double precision column reads the same on both engines.
std::string sqliteRealText(double v);

}  // namespace vantrel::support
