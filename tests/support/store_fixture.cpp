/*
 * Gives each test its own directory and store, closes the handle in TearDown before dir_ is
 * destroyed, and reports failed steps as fatal test failures.
 */
#include "support/store_fixture.hpp"

#include <stdlib.h>

namespace vantrel::support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  // mkdtemp writes the generated name into the pattern itself, so it is copied only afterwards.
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void StoreTest::openStore(bool migrate) {
  auto db = store::Connect(Context{}, path_);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  db_ = std::move(*db);
  if (migrate) {
    auto migrated = store::Migrate(*db_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().text;
  }
}

void StoreTest::TearDown() {
  if (db_) db_->close();
}

void StoreTest::run(std::string_view sql, store::Args args) {
  auto r = db_->exec(Context{}, sql, args);
  ASSERT_TRUE(r.has_value()) << r.error().text;
}

}  // namespace vantrel::support
