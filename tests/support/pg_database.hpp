#pragma once
// A PostgreSQL database of its own for one test, on the cluster that VANTREL_TEST_DATABASE_URL
// names (scripts/pg_cluster.sh starts one); the tests that need it are skipped without it.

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

}  // namespace vantrel::support
