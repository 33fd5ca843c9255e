#pragma once
// The texts of the store: every SQLite failure becomes an Error here, so the form of the text
// ("G (C)", "G: M (C)", and " (SQLITE_BUSY)" after a plain busy code) is fixed in one place.

#include <string_view>

#include "core/error.hpp"

struct sqlite3;

namespace vantrel::store {

// An error of kind kStore for extended result code `code` with the connection message `message`.
Error sqliteError(int code, std::string_view message);

// The failure that `db` has just reported. REQUIRES: nothing else has run on `db` since, or
// its message would belong to a later call.
Error sqliteError(sqlite3* db);

// A write that could not start within its busy budget: the same text SQLite gives a statement
// that waited out its busy time-out.
Error busyError();

Error noRowsError();
Error closedError();

}  // namespace vantrel::store
