// Online backup and the integrity check, each on connections of its own (never the service's
// pool), so that they run as well beside a service in another process.
#include "store/maintenance.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "store/connection.hpp"
#include "store/sqlite_error.hpp"

namespace vantrel::store {
namespace {

// Pages copied per step: a few MiB between two progress reports.
constexpr int kPagesPerStep = 1024;
// A step that finds the destination or source locked sleeps this long and tries again, until
// the busy budget is spent.
constexpr std::chrono::milliseconds kLockedPause{10};

// An open connection, closed on every way out.
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (db_) sqlite3_close_v2(db_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Result<void> open(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      Error e = sqliteError(db_);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(kBusyBudget.count()));
    return {};
  }
  Result<void> exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(sqliteError(db_));
    }
    return {};
  }
  void close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

Result<std::vector<std::string>> check(sqlite3* db) {
  std::vector<std::string> findings;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(100)", -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db));
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    findings.emplace_back(text ? text : "");
  }
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = sqliteError(db);
  sqlite3_finalize(stmt);
  if (err) return fail(*err);
  if (findings.size() == 1 && findings[0] == "ok") findings.clear();
  return findings;
}

// The copy itself: a read transaction on the source holds one snapshot for all the steps (in
// WAL mode it does not stop the writers), so the copy never restarts and is consistent.
Result<void> copy(const std::string& source, const std::string& partial, const PagesFn& progress) {
  Handle src;
  if (auto r = src.open(fileName(source), SQLITE_OPEN_READWRITE); !r)
    return fail(wrap("open source: ", r.error()));
  if (auto r = src.exec("BEGIN"); !r) return r;
  if (auto r = src.exec("SELECT count(*) FROM sqlite_schema"); !r) return r;
  Handle dst;
  if (auto r = dst.open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !r) {
    return fail(wrap("open copy: ", r.error()));
  }
  sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (!backup) return fail(sqliteError(dst.get()));
  const auto giveUp = std::chrono::steady_clock::now() + kBusyBudget;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    const long total = sqlite3_backup_pagecount(backup);
    if (progress) progress(total - sqlite3_backup_remaining(backup), total);
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(kLockedPause);
      continue;
    }
    break;
  }
  // The step's failure is the destination connection's error once the backup is finished.
  if (sqlite3_backup_finish(backup) != SQLITE_OK || rc != SQLITE_DONE) {
    return fail(sqliteError(dst.get()));
  }
  (void)src.exec("COMMIT");
  return {};
}

}  // namespace

std::string fileName(std::string path) {
  if (!path.starts_with("file:")) {
    if (const auto q = path.find('?', 1); q != std::string::npos) path.resize(q);
  }
  return path;
}

Result<void> Backup(const std::string& source, const std::string& dest, const PagesFn& progress) {
  auto failed = [](Error e) { return fail(wrap("backup: ", std::move(e))); };
  if (dest.empty()) return failed(Error("no destination file"));
  if (exists(dest)) return failed(Error(dest + " exists"));
  const std::string partial = dest + ".partial";
  auto removePartial = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      ::unlink((partial + suffix).c_str());
  };
  removePartial();  // what an interrupted earlier backup left
  if (auto r = copy(source, partial, progress); !r) {
    removePartial();
    return failed(r.error());
  }
  auto findings = IntegrityCheck(partial);
  if (!findings || !findings->empty()) {
    removePartial();
    if (!findings) return failed(wrap("integrity check of the copy: ", findings.error()));
    return failed(Error("integrity check of the copy: " + findings->front()));
  }
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    removePartial();
    return failed(Error("rename " + partial + " to " + dest + ": " + reason));
  }
  return {};
}

Result<std::vector<std::string>> IntegrityCheck(const std::string& path) {
  Handle db;
  if (auto r = db.open(fileName(path), SQLITE_OPEN_READWRITE); !r) return fail(r.error());
  auto findings = check(db.get());
  // A file too damaged for the check to run, or no database at all, is a finding too.
  if (!findings && findings.error().is(ErrorKind::kStore)) {
    const int primary = findings.error().storeCode & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
      return std::vector<std::string>{findings.error().text};
    }
  }
  return findings;
}

}  // namespace vantrel::store
