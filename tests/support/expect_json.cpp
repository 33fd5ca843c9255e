/*
 * Checks shared by tests of HTTP answers, covering status, content type and body, plus a builder
 * for the expected error body.
 */
#include "support/expect_json.hpp"

#include <gtest/gtest.h>

namespace vantrel::support {

void expectJSONAnswer(const HttpResponse& res, int status) {
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.headerCount("Content-Type"), 1u);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_TRUE(res.body.ends_with("}\n") || res.body.ends_with("]\n") || res.body == "null\n")
      << res.body;
}

void expectJSON(const HttpResponse& res, int status, const std::string& body) {
  expectJSONAnswer(res, status);
  // A fatal assertion leaves only the helper it is in, so ok() is tested again to avoid a second
  // failure about the body.
  if (res.ok()) {
    EXPECT_EQ(res.body, body);
  }
}

void expectDeleted(const HttpResponse& res) {
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty()) << res.body;
  EXPECT_FALSE(res.hasHeader("Content-Type"));
}

// The message is inserted unescaped, so quotes or backslashes must arrive already escaped.
std::string errorJSON(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

}  // namespace vantrel::support
