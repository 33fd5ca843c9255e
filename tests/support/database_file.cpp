/*
 * Runs SQL on a test's store through one of two client libraries. The constructor picks PostgreSQL
 * when pgUrlForPath gives a URL for the path, else opens the SQLite file, so at most one of pg_
 * and db_ is set and each later call branches on pg_ first. Cells become text on both branches,
 * with PostgreSQL's doubles rewritten to SQLite's form so that one expected value serves both.
 * After a failed open both handles stay null: exec then answers a message, while rows and scalar
 * record a test failure and return nothing.
 */
#include "support/database_file.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>

#include "support/engine.hpp"
#include "support/pg_database.hpp"

namespace vantrel::support {

namespace {

std::string columnText(sqlite3_stmt* stmt, int i) {
  // Fetched before the byte count, since this call may convert the value and the count must
  // measure the converted text. Passing the count keeps embedded zero bytes.
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
              : "NULL";
}

// A value of a PostgreSQL result as SQLite gives the same value: a double precision as SQLite
// writes a REAL.
std::string pgCell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return "NULL";
  const char* text = PQgetvalue(r, row, col);
  constexpr Oid kFloat4 = 700, kFloat8 = 701;
  if (const Oid type = PQftype(r, col); type == kFloat4 || type == kFloat8) {
    const std::string_view v(text, static_cast<std::size_t>(PQgetlength(r, row, col)));
    double d = 0;
    // Only text parsed to its last character is rewritten: "45000" becomes "45000.0", and "NaN"
    // becomes "NULL". Otherwise the server's text is returned unchanged.
    if (std::from_chars(v.data(), v.data() + v.size(), d).ptr == v.data() + v.size()) {
      return sqliteRealText(d);
    }
  }
  return text;
}

// The rows of a PostgreSQL result as DatabaseFile::rows gives them.
std::vector<std::string> pgRows(const PGresult* r) {
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(r); ++row) {
    std::string line;
    for (int col = 0; col < PQnfields(r); ++col) {
      if (col > 0) line += '|';
      line += pgCell(r, row, col);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

DatabaseFile::DatabaseFile(const std::string& path, std::chrono::milliseconds busyTimeout)
    : path_(path) {
  if (const std::string url = pgUrlForPath(path); !url.empty()) {
    pg_ = PQconnectdb(url.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) {
      // libpq hands back a connection object even when connecting fails, and it must still be
      // finished. The null then makes ok() false.
      PQfinish(pg_);
      pg_ = nullptr;
    }
    return;
  }
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

DatabaseFile::~DatabaseFile() {
  if (db_) sqlite3_close(db_);
  if (pg_) PQfinish(pg_);
}

std::string DatabaseFile::exec(const std::string& sql) {
  if (pg_) {
    PGresult* r = PQexec(pg_, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    // Rows are a success too, though they are dropped. The message is copied because PQclear frees
    // the result that holds it.
    std::string out = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
                          ? std::string()
                          : std::string(PQresultErrorMessage(r));
    PQclear(r);
    return out;
  }
  if (!db_) return "not open: " + path_;
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string out = msg ? msg : "error";
  sqlite3_free(msg);
  return out;
}

std::vector<std::string> DatabaseFile::rows(const std::string& sql) {
  std::vector<std::string> out;
  if (pg_) {
    PGresult* r = PQexec(pg_, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      out = pgRows(r);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {  // a change has no rows
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    PQclear(r);
    return out;
  }
  if (!db_) {
    ADD_FAILURE() << "open " << path_ << " failed";
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  int rc;
  // rc outlives the loop to tell the normal end from an error. After an error, the rows read so
  // far are still returned.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      row += columnText(stmt, i);
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return out;
}

std::string DatabaseFile::scalar(const std::string& sql) {
  if (pg_) {
    PGresult* r = PQexec(pg_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      // No row leaves "", whereas a null in the first cell reads "NULL", so a test can tell them
      // apart.
      if (PQntuples(r) > 0 && PQnfields(r) > 0) out = pgCell(r, 0, 0);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    PQclear(r);
    return out;
  }
  if (!db_) {
    ADD_FAILURE() << "open " << path_ << " failed";
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return {};
  }
  std::string out;
  // One step is enough for the first row; finalizing drops the rest. A statement without rows ends
  // here with SQLITE_DONE and gives "".
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    out = columnText(stmt, 0);
  } else if (rc != SQLITE_DONE) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::string> queryDatabase(const std::string& path, const std::string& sql) {
  // The temporary closes its connection once the result is built, so no lock outlasts the call.
  return DatabaseFile(path, 5s).rows(sql);
}

std::string queryValue(const std::string& path, const std::string& sql) {
  return DatabaseFile(path, 5s).scalar(sql);
}

}  // namespace vantrel::support
