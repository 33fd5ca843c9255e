#pragma once
// Work on a database file as a whole, beside a service that may be running on it: a consistent
// copy by SQLite's online backup, and SQLite's integrity check.

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantrel::store {

// The file name as the service's handle reads DB_PATH: a "file:" URI as it is; in a plain path
// a "?" after the first character ends the name.
std::string fileName(std::string path);

// Told the pages copied so far and the pages of the whole copy.
using PagesFn = std::function<void(long done, long total)>;

// Copies the database at `source` to a new file `dest` as one snapshot (the writes of others
// go on meanwhile, and none of those after the snapshot is in the copy), then runs the
// integrity check on the copy. The copy is made beside `dest` and takes its name only once it
// is whole and checked, so a failure leaves no file at `dest`. Refuses a `dest` that exists.
// `source` is never created. Errors: "backup: %w" and the reason.
[[nodiscard]] Result<void> Backup(const std::string& source, const std::string& dest,
                                  const PagesFn& progress = {});

// SQLite's integrity check of the file at `path` (never created): empty when the check says
// "ok", else its findings (at most 100). A file that is not a database fails the check too.
[[nodiscard]] Result<std::vector<std::string>> IntegrityCheck(const std::string& path);

}  // namespace vantrel::store
