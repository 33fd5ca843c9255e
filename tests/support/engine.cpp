#include "support/engine.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "support/pg_database.hpp"

namespace vantrel::support {

bool onPostgres() {
  return !pgClusterUrl().empty();
}

std::string byEngine(std::string sqlite, std::string postgres) {
  return onPostgres() ? std::move(postgres) : std::move(sqlite);
}

std::string schemaVersionSQL() {
  return byEngine("PRAGMA user_version", "SELECT version FROM vantrel_schema_version");
}

std::string sqliteRealText(double v) {
  if (std::isnan(v)) return "NULL";  // SQLite stores no NaN
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string out = buf;
  // SQLite's "!" flag: always a decimal point with a digit after it, also before an exponent.
  const auto e = out.find('e');
  const std::string_view mantissa = std::string_view(out).substr(0, e);
  if (mantissa.find('.') == std::string_view::npos) {
    out.insert(e == std::string::npos ? out.size() : e, ".0");
  }
  return out;
}

}  // namespace vantrel::support
