/*
 * Builds the store's errors, each with a kind that callers can test; the SQLite failures all pass
 * through the first function, which also keeps the numeric code.
 */
#include "store/sqlite_error.hpp"

#include <sqlite3.h>

#include <string>

namespace vantrel::store {

Error sqliteError(int code, std::string_view message) {
  const std::string_view generic = sqlite3_errstr(code);
  std::string text(generic);
  if (message != generic) {
    text += ": ";
    text += message;
  }
  text += " (";
  text += std::to_string(code);
  text += ')';
  if (code == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error(std::move(text), ErrorKind::kStore, code);
}

Error sqliteError(sqlite3* db) {
  // Opening a database leaves a null handle when SQLite cannot allocate one, so there is no
  // connection to ask for a code.
  if (db == nullptr) return sqliteError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  const int code = sqlite3_extended_errcode(db);
  return sqliteError(code, sqlite3_errmsg(db));
}

Error busyError() {
  return sqliteError(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
}

Error noRowsError() {
  return Error("sql: no rows in result set", ErrorKind::kNoRows);
}

Error closedError() {
  return Error("sql: database is closed", ErrorKind::kClosed);
}

}  // namespace vantrel::store
