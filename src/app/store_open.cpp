/*
 * Opens and migrates the store before handing it over, with the backend chosen by whether the
 * configured database URL is empty.
 */
#include "app/store_open.hpp"

#include "app/config.hpp"
#include "store/migrate.hpp"
#include "store/pg_migrate.hpp"

namespace vantrel::app {

namespace {

// A command makes one request at a time.
constexpr std::size_t kCommandPoolSize = 2;

}  // namespace

Result<std::unique_ptr<store::Db>> openCommandStore(const std::string& path) {
  const std::string url = readDatabaseUrl();
  auto db = url.empty()
                ? store::Connect(Context{}, path)
                : store::ConnectPostgres(Context{}, store::PgSettings{url, kCommandPoolSize});
  if (!db) return fail(db.error());
  // Tests the same `url` that chose the connection, so the migration always matches the backend.
  // On failure the owning pointer releases the store on return.
  auto migrated = url.empty() ? store::Migrate(**db) : store::MigratePostgres(**db);
  if (!migrated) return fail(migrated.error());
  return db;
}

std::string commandStoreName(const std::string& path) {
  return readDatabaseUrl().empty() ? path : "postgresql";
}

}  // namespace vantrel::app
