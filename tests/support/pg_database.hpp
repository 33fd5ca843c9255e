#pragma once
// A PostgreSQL database of its own for one test, on the cluster that VANTREL_TEST_DATABASE_URL
// names (scripts/pg_cluster.sh starts one); the tests that need it are skipped without it.

#include <memory>
#include <string>

namespace vantrel::support {

// The URL of the test cluster's maintenance database, or empty when none is set.
std::string pgClusterUrl();

// `url` with its database name replaced by `name`.
std::string pgUrlFor(const std::string& url, const std::string& name);

// Creates an empty database with a name of its own and drops it at the end.
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // Empty when the database could not be made (see error()).
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_, url_, error_;
};

// When the tests run on PostgreSQL: the database that stands for the database file `dbPath`,
// made on its first use and shared by every server process on that path while one holds it
// (a restart finds the data of the process before it). Null on SQLite.
std::shared_ptr<PgDatabase> pgDatabaseForPath(const std::string& dbPath);
// The URL of that database while it is held, else empty.
std::string pgUrlForPath(const std::string& dbPath);

}  // namespace vantrel::support
