// The dashboard over the real binary: the page and its assets with their content types and
// security headers, and the paths around them keeping the router's own answers.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// One server serves the whole suite, held in a static pointer because the suite's set-up and
// tear-down run without a test object. The tests send no request that is expected to change
// anything, so their order does not matter.
class DashboardApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpResponse get(const std::string& target, const std::string& method = "GET") {
    return request(server_->port(), method, target);
  }
  // The script and style paths the page names.
  static std::vector<std::string> assetsOf(const std::string& page) {
    std::vector<std::string> out;
    // Group 1 is the path without its quotes. Only references under /assets/ match, so other links
    // in the page are left out.
    const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  static ServerProcess* server_;
};

ServerProcess* DashboardApiTest::server_ = nullptr;

// Looks for each directive as a substring, so their order and any additional directives do not
// matter.
void expectSecurityHeaders(const HttpResponse& res) {
  const std::string csp = res.header("Content-Security-Policy");
  for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                           "connect-src 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part << " missing from " << csp;
  }
  // One search rejects 'unsafe-inline' and 'unsafe-eval' alike, in whichever directive they stand.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(DashboardApiTest, PageIsHtmlWithAStrictPolicyAndNoInlineScript) {
  const HttpResponse page = get("/");
  ASSERT_TRUE(page.ok()) << page.error;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  expectSecurityHeaders(page);
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 80);
  // Every script comes from a file of this origin; no markup event handlers.
  const std::regex script(R"(<script\b[^>]*>)");
  int scripts = 0;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), script), end; it != end; ++it) {
    ++scripts;
    // An inline script has no src under /assets/, so its opening tag fails here.
    EXPECT_NE(it->str().find("src=\"/assets/"), std::string::npos) << it->str();
  }
  EXPECT_EQ(scripts, 1);
  // Matches a space followed by an event attribute, such as " onclick=".
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"(\son[a-z]+=)")));

  const HttpResponse head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the size that GET really sent while sending no body itself.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(DashboardApiTest, AssetsTheyNameAreServedWithTheirTypesAndKeptForAYear) {
  const std::vector<std::string> assets = assetsOf(get("/").body);
  // Stops the test when the page names more or fewer than two assets; with an empty list the loop
  // would pass without checking anything.
  ASSERT_EQ(assets.size(), 2u);
  for (const std::string& path : assets) {
    SCOPED_TRACE(path);
    const HttpResponse res = get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"),
              path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
    // 31536000 seconds is 365 days of 86400 seconds. The page itself is sent with no-cache, so a
    // browser asks again for it and learns of new asset paths.
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=31536000, immutable");
    expectSecurityHeaders(res);
    EXPECT_FALSE(res.body.empty());
  }
}

TEST_F(DashboardApiTest, OtherPathsKeepTheRoutersAnswers) {
  const HttpResponse unknown = get("/no-such-page");
  // The answer to a path unrelated to the dashboard is the model that the 404 cases below are
  // compared with.
  ASSERT_EQ(unknown.status, 404);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string allow;
  };
  // An asset path with the wrong method gives 405 even though no such file exists, so the method
  // is judged before the file is looked up.
  const Case cases[] = {
      {"GET", "/assets/main-NOSUCHFILE.js", 404, ""},
      {"GET", "/assets/", 404, ""},
      {"GET", "/assets/a/b.js", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"POST", "/", 405, "GET, HEAD"},
      {"DELETE", "/assets/x.js", 405, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse res = get(c.target, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Allow"), c.allow);
    // Error answers must not carry the dashboard's policy header.
    EXPECT_EQ(res.header("Content-Security-Policy"), "");
    if (c.status == 404) {
      EXPECT_EQ(res.body, unknown.body);
      EXPECT_EQ(res.header("Content-Type"), unknown.header("Content-Type"));
    }
  }
}

}  // namespace
}  // namespace vantrel::apitest
