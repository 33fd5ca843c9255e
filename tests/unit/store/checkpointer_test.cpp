// The checkpointer: its thread copies the log back into the database file while the writer
// goes on, and the log stays bounded whether or not the thread keeps up.
#include "store/checkpointer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "store/connection.hpp"
#include "store/connection_factory.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

constexpr int kCommits = 400;               // over 800 pages of log
constexpr std::uintmax_t kRowBytes = 6000;  // two pages a row, with its overflow page
constexpr std::uintmax_t kFrameBytes = 4096 + 24;

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

struct Case {
  const char* name;
  Checkpointer::Limits limits;
  bool threadStopped;  // the writer is on its own
  // The log's file stays within a few times `bound` pages: the writer's copy is skipped while
  // the thread's runs, so commits may pass the bound meanwhile.
  bool logBounded;
};

TEST(CheckpointerTest, CopiesTheLogBackAndKeepsItBounded) {
  const Case cases[] = {
      {"thread, bound", {16, 64}, false, true},
      {"thread alone", {16, INT_MAX}, false, false},
      {"writer alone", {16, 64}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string path = dir.file("log.db");
    ConnectionFactory factory(path);
    Checkpointer checkpointer(factory, c.limits);
    if (c.threadStopped) checkpointer.stop();
    auto writer = factory.open();
    ASSERT_TRUE(writer.has_value()) << writer.error().text;
    sqlite3* db = (*writer)->handle();
    checkpointer.watch(db);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (b BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::string insert =
        "INSERT INTO t (b) VALUES (randomblob(" + std::to_string(kRowBytes) + "))";
    std::uintmax_t largestLog = 0;
    for (int i = 0; i < kCommits; ++i) {
      ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      largestLog = std::max(largestLog, sizeOf(path + "-wal"));
    }
    if (c.logBounded) {
      EXPECT_LE(largestLog, 4 * static_cast<std::uintmax_t>(c.limits.bound) * kFrameBytes);
    }
    // Whoever copies, the rows reach the database file itself while the writer stays open.
    const std::uintmax_t rows = kCommits * kRowBytes;
    for (int wait = 0; wait < 500 && sizeOf(path) < rows; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_GE(sizeOf(path), rows);
    checkpointer.stop();
  }
}

// A reader that holds its snapshot keeps every checkpoint from copying past it; once it lets
// go, the next copies catch up and the log starts over, so it does not grow for good.
TEST(CheckpointerTest, CatchesUpOnceAnOldSnapshotIsLetGo) {
  support::TempDir dir;
  const std::string path = dir.file("log.db");
  ConnectionFactory factory(path);
  Checkpointer checkpointer(factory, {16, 64});
  auto writer = factory.open();
  auto reader = factory.open();
  ASSERT_TRUE(writer.has_value() && reader.has_value());
  sqlite3* db = (*writer)->handle();
  checkpointer.watch(db);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (b BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string insert =
      "INSERT INTO t (b) VALUES (randomblob(" + std::to_string(kRowBytes) + "))";

  ASSERT_EQ(
      sqlite3_exec((*reader)->handle(), "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Pinned: the log holds every commit since the snapshot.
  EXPECT_GE(sizeOf(path + "-wal"), 100 * 2 * kFrameBytes);
  ASSERT_EQ(sqlite3_exec((*reader)->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  const std::uintmax_t pinned = sizeOf(path + "-wal");
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Started over: the file is overwritten in place rather than grown by these commits, which
  // would add two frames each. A thread that lags behind (a loaded machine) lets the log pass
  // its old size by some commits before the copy catches up, never by half of them.
  EXPECT_LT(sizeOf(path + "-wal"), pinned + kCommits * kFrameBytes);
  checkpointer.stop();
}

}  // namespace
}  // namespace vantrel::store
