#pragma once
// A database file read and written directly, as another process would: beside a running
// server to check what it stored, or to hold its locks.

#include <chrono>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;

namespace vantrel::support {

using namespace std::chrono_literals;

class DatabaseFile {
 public:
  // Opens the existing file at `path`; a statement waits up to `busyTimeout` for a lock.
  explicit DatabaseFile(const std::string& path, std::chrono::milliseconds busyTimeout = 10s);
  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // When the tests run on PostgreSQL, the statements go to the database that stands for the
  // file (support/pg_database.hpp) instead, and a double precision value reads as SQLite writes
  // a REAL (support/engine.hpp): a test's SQL written for both engines reads the same texts.
  bool ok() const { return db_ != nullptr || pg_ != nullptr; }
  // Runs `sql` (one or more statements without parameters); answers the store's message, ""
  // on success.
  std::string exec(const std::string& sql);
  // The rows of `sql`, each row's columns as text joined by "|" ("NULL" for a null). A failure
  // is reported as a test failure.
  std::vector<std::string> rows(const std::string& sql);
  // The first column of the first row of `sql`, or "" when it yields no row.
  std::string scalar(const std::string& sql);

  sqlite3* handle() const { return db_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  pg_conn* pg_ = nullptr;
};

// One statement on the file at `path`, opened for it (waiting up to 5 s for the server's
// locks): DatabaseFile::rows and DatabaseFile::scalar. A failure to open is a test failure.
std::vector<std::string> queryDatabase(const std::string& path, const std::string& sql);
std::string queryValue(const std::string& path, const std::string& sql);

}  // namespace vantrel::support
