#pragma once
// A store of its own for each test: a fresh temporary directory, a handle connected to a new
// file in it and, unless a test wants the bare file, the schema and seed rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace vantrel::support {

// A fresh directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The fixture: SetUp connects to "vantrel.db" in dir_ and migrates it; TearDown closes the
// handle. A fixture built on it calls StoreTest::SetUp() first (under
// ASSERT_NO_FATAL_FAILURE), or openStore(false) for an unmigrated file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(openStore()); }
  void TearDown() override;

  // Connects to path_ and, when `migrate` is set, migrates it.
  void openStore(bool migrate = true);
  // Runs `sql` through the handle; a failure fails the test.
  void run(std::string_view sql, store::Args args = {});

  TempDir dir_;
  std::string path_ = dir_.file("vantrel.db");
  std::unique_ptr<store::Db> db_;
};

}  // namespace vantrel::support
