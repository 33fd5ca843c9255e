#pragma once
// The store a command works on: PostgreSQL when DATABASE_URL is set, else the SQLite file
// `path`, brought to this release's schema as the service does when it starts.

#include <memory>
#include <string>

#include "core/error.hpp"
#include "store/db.hpp"

namespace vantrel::app {

// Errors: the store's ("open postgres: ...", "open sqlite: ...", "migrate: ...").
[[nodiscard]] Result<std::unique_ptr<store::Db>> openCommandStore(const std::string& path);

// What a command's messages call that store: "postgresql" (never the URL, which may hold a
// password), or the file's path.
std::string commandStoreName(const std::string& path);

}  // namespace vantrel::app
