/*
 * Checks how the port setting is read from the environment: an unset or empty PORT gives "8080",
 * other values come back unchanged, spaces included.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel::app {
namespace {

TEST(Config, EmptyCountsAsUnsetAndValuesAreNotTrimmed) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {{nullptr, "8080"}, {"", "8080"}, {" 9090 ", " 9090 "}, {"9090", "9090"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("PORT", c.value, 1);
    } else {
      unsetenv("PORT");
    }
    EXPECT_EQ(readPort(), c.want);
  }
  // The last case leaves "9090" in the process's environment.
  unsetenv("PORT");
  EXPECT_EQ(readDbPath(), std::getenv("DB_PATH") ? std::getenv("DB_PATH") : "vantrel.db");
}

}  // namespace
}  // namespace vantrel::app
