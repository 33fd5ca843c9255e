/*
 * Creates and drops throwaway PostgreSQL databases for tests, each through a short connection to
 * the cluster. The registry maps a database file path to a weak pointer, so callers using the same
 * path share one database, and it is dropped when the last holder lets go.
 */
#include "support/pg_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

namespace vantrel::support {

namespace {

// Runs one statement on the cluster's maintenance database; the error text, or empty.
std::string runOnCluster(const std::string& sql) {
  PGconn* conn = PQconnectdb(pgClusterUrl().c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    // Only statements that return no rows count as success here.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  // Needed after a failed connect too, as libpq allocates the object anyway.
  PQfinish(conn);
  return error;
}

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<PgDatabase>>& registry() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static auto* byPath = new std::map<std::string, std::weak_ptr<PgDatabase>>;
  return *byPath;
}

}  // namespace

// The lock is held during creation, so two callers with one path can't create two databases.
std::shared_ptr<PgDatabase> pgDatabaseForPath(const std::string& dbPath) {
  if (pgClusterUrl().empty()) return nullptr;
  std::lock_guard lock(registryMutex);
  auto db = registry()[dbPath].lock();
  if (!db) {
    db = std::make_shared<PgDatabase>();
    registry()[dbPath] = db;
  }
  return db;
}

std::string pgUrlForPath(const std::string& dbPath) {
  std::lock_guard lock(registryMutex);
  auto it = registry().find(dbPath);
  if (it == registry().end()) return {};
  auto db = it->second.lock();
  return db ? db->url() : std::string();
}

std::string pgClusterUrl() {
  const char* url = std::getenv("VANTREL_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

std::string pgUrlFor(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return url + "/" + name;
  const auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (query == std::string::npos ? "" : url.substr(query));
}

PgDatabase::PgDatabase() {
  static std::atomic<int> counter{0};
  std::random_device random;
  name_ = "vt_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
          std::to_string(random() % 1000000);
  error_ = runOnCluster("CREATE DATABASE " + name_);
  if (error_.empty()) url_ = pgUrlFor(pgClusterUrl(), name_);
}

PgDatabase::~PgDatabase() {
  // url_ is set only after a successful CREATE. FORCE disconnects sessions that would otherwise
  // block the drop.
  if (!url_.empty()) (void)runOnCluster("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

}  // namespace vantrel::support
