// GET /api/v1/openapi.yaml over the real binary: the API document, from the binary itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// Three parent steps lead from tests/api/ and this source file to the repository root. A file that
// cannot be opened gives an empty string, which the test's first assertion catches.
std::string documentInRepository() {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                    "docs" / "openapi.yaml";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Document, ServedFromTheBinaryByteForByte) {
  const std::string doc = documentInRepository();
  ASSERT_TRUE(doc.starts_with("openapi: 3.1")) << "docs/openapi.yaml not found";
  // The service runs in a temporary directory, where no docs/ folder exists.
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady());
  const HttpResponse get = request(srv.port(), "GET", "/api/v1/openapi.yaml");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "application/yaml; charset=utf-8");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole documents, as EXPECT_EQ
  // would.
  EXPECT_TRUE(get.body == doc) << "the served document differs from docs/openapi.yaml";

  const HttpResponse head = request(srv.port(), "HEAD", "/api/v1/openapi.yaml");
  EXPECT_EQ(head.status, 200);
  // HEAD must report the full document's length without sending it.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(doc.size()));
  EXPECT_TRUE(head.body.empty());

  // The path exists, so another method is answered with 405 and the allowed methods, not with 404.
  const HttpResponse post = request(srv.port(), "POST", "/api/v1/openapi.yaml", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace vantrel::apitest
