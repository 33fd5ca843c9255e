/*
 * Checks that wrapping an error puts the prefix before its text and passes its kind and store code
 * on unchanged.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorWrap, KeepsKindAndCodeOfTheCause) {
  const Error cause("database is locked (5) (SQLITE_BUSY)", ErrorKind::kStore, 5);
  const Error e = wrap("upsert actual: ", cause);
  EXPECT_EQ(e.text, "upsert actual: database is locked (5) (SQLITE_BUSY)");
  EXPECT_TRUE(e.is(ErrorKind::kStore));
  EXPECT_EQ(e.storeCode, 5);
}

}  // namespace
}  // namespace vantrel
