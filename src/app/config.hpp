#pragma once
// Configuration comes only from the environment, read once at start-up. A variable that is
// unset or empty takes its default; any other value is used unchanged (no trimming, no check).

#include <string>

namespace vantrel::app {

inline constexpr const char* kDefaultDbPath = "vantrel.db";
inline constexpr const char* kDefaultPort = "8080";

// The value of environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(const char* name, const char* fallback);

inline std::string readDbPath() {
  return envOr("DB_PATH", kDefaultDbPath);
}
// A PostgreSQL URL ("postgresql://..."): the service stores its data there instead of in the
// SQLite file DB_PATH. Empty (the default): SQLite.
inline std::string readDatabaseUrl() {
  return envOr("DATABASE_URL", "");
}
// How many PostgreSQL connections the service opens at most (DATABASE_URL only).
inline constexpr const char* kDefaultDbPoolSize = "16";
inline std::string readDbPoolSize() {
  return envOr("DB_POOL_SIZE", kDefaultDbPoolSize);
}
inline std::string readPort() {
  return envOr("PORT", kDefaultPort);
}
// The address to listen on; empty (the default) is every local address.
inline std::string readHost() {
  return envOr("HOST", "");
}
// LOG_REQUESTS=1 turns the request log on; any other value, or none, leaves it off.
inline bool readLogRequests() {
  return envOr("LOG_REQUESTS", "") == "1";
}
// The hosts webhooks may reach, comma-separated host[:port]; empty (the default): webhooks off.
inline std::string readWebhookHosts() {
  return envOr("WEBHOOK_HOSTS", "");
}
// A PEM file of certificate authorities that webhook targets' certificates may also chain to,
// besides the system's; empty (the default): the system's alone.
inline std::string readWebhookCaFile() {
  return envOr("WEBHOOK_CA_FILE", "");
}

}  // namespace vantrel::app
