/*
 * Checks routing without a socket: request lines are turned into Request values, passed to
 * Router::serve, and the filled Response is compared with tables of expected status, headers and
 * body. The RouterTest cases share one route table built before each test, while the specificity
 * and HEAD tests register their own. Together the tables fix the order of decisions: clean the
 * path first and redirect if it changed, then find patterns for the path (404 if there are none),
 * then pick by method (405 if none fits). The last two tests call the helpers cleanPath and
 * percentDecode directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace vantrel::http {
namespace {

// Splits the target at its first '?', leaving escapes in the path undecoded because decoding is
// part of what the tests check. For "/a//b?x=1&y=<2>" the path is "/a//b" and the raw query
// "x=1&y=<2>". Without a '?', find returns npos and substr(0, npos) takes the whole target as the
// path.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  // The test for npos matters: npos + 1 wraps to 0, which would copy the whole target into the
  // query.
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  return r;
}

// A router shaped like the service's: literal paths, one-segment wildcards, several methods on
// one path. Each handler answers 200 with its pattern and the wildcard values it was given.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"GET /api/v1/health", "POST /api/v1/departments", "GET /api/v1/departments",
          "DELETE /api/v1/departments/{id}", "PUT /api/v1/budgets/{id}",
          "DELETE /api/v1/budgets/{id}", "GET /api/v1/variance", "GET /api/v1/variance/alerts",
          "GET /files/{dir}/{name}"}) {
      std::string pattern = p;
      // The handler captures its pattern by value because it runs long after this loop variable is
      // gone.
      router.handle(pattern, [pattern](Response& w, Request& r) {
        w.setHeader("Content-Type", "application/json");
        w.body = pattern;
        for (const auto& [k, v] : r.params) w.body += " " + k + "=" + v;
      });
    }
  }

  // Each call starts from a fresh Response, so a header or body left by one case cannot satisfy
  // the next.
  Response serve(const std::string& method, const std::string& target) {
    Request req = makeRequest(method, target);
    Response res;
    router.serve(res, req);
    return res;
  }

  // GoogleTest builds a new fixture for each test, so SetUp registers its patterns on an empty
  // router every time.
  Router router;
};

TEST_F(RouterTest, MatchesPathByteForByteAndDecodesWildcards) {
  struct Case {
    std::string method, target, body;
  };
  // The path is split into segments before escapes are decoded: "a%2Fb" stays one segment and
  // reaches the handler as "a/b". A '+' is kept, since turning it into a space is a form-encoding
  // rule and not a path rule. HEAD runs the GET handler, and its body is still in the Response
  // here; the router does not strip it.
  const Case cases[] = {
      {"GET", "/api/v1/health", "GET /api/v1/health"},
      {"GET", "/api/v1/health?verbose=1&x", "GET /api/v1/health"},
      {"HEAD", "/api/v1/health", "GET /api/v1/health"},
      {"GET", "/api/v1/variance/alerts", "GET /api/v1/variance/alerts"},
      {"DELETE", "/api/v1/departments/42", "DELETE /api/v1/departments/{id} id=42"},
      {"DELETE", "/api/v1/departments/%34%32", "DELETE /api/v1/departments/{id} id=42"},
      {"DELETE", "/api/v1/departments/a%2Fb", "DELETE /api/v1/departments/{id} id=a/b"},
      {"DELETE", "/api/v1/departments/-7", "DELETE /api/v1/departments/{id} id=-7"},
      {"PUT", "/api/v1/budgets/x%20y", "PUT /api/v1/budgets/{id} id=x y"},
      {"PUT", "/api/v1/budgets/a+b", "PUT /api/v1/budgets/{id} id=a+b"},
      {"GET", "/files/a/b", "GET /files/{dir}/{name} dir=a name=b"},
      {"GET", "/api/v1/%68ealth", "GET /api/v1/health"},  // literal segments compare decoded
  };
  for (const auto& c : cases) {
    // The expectations below do not end the loop, so the trace is what tells which table row
    // failed.
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(c.method, c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(RouterTest, NoPatternForThePathIs404WhateverTheMethod) {
  // The path alone decides here: POST to /api/v2/health is 404 and not 405, because no pattern of
  // any method has that path. A wildcard needs a non-empty segment, so "/api/v1/departments/" does
  // not match {id}. A malformed escape such as "%zz" or a cut-off "%4" makes the path match
  // nothing; it does not produce a 400.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/api/v1/Health"},
      {"GET", "/api/v1/health/"},
      {"GET", "/api/v1/health/x"},
      {"GET", "/api/v2/health"},
      {"POST", "/api/v2/health"},
      {"GET", "/"},
      {"DELETE", "/api/v1/departments/"},
      {"DELETE", "/api/v1/departments/1/2"},
      {"DELETE", "/api/v1/departments/%zz"},
      {"DELETE", "/api/v1/departments/%4"},
      {"DELETE", "/api/v1/departments/4%"},
      {"GET", "/api/v1/%zzealth"},
      {"GET", "/api/v1/%2e%2e/health"},  // escaped dots are not a ".." segment
      {"GET", "/files/a/"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    Response res = serve(method, target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // An empty Allow separates this answer from the 405, which must list methods.
    EXPECT_EQ(res.header("Allow"), "");
  }
}

TEST_F(RouterTest, PathWithoutTheMethodIs405WithSortedAllow) {
  struct Case {
    std::string method, target, allow;
  };
  // A GET pattern contributes both GET and HEAD to Allow. The list is sorted by name and not by
  // registration: for /api/v1/budgets/7, PUT was registered before DELETE, yet the header reads
  // "DELETE, PUT".
  const Case cases[] = {
      {"POST", "/api/v1/health", "GET, HEAD"},
      {"get", "/api/v1/health", "GET, HEAD"},  // methods are case-sensitive
      {"PATCH", "/api/v1/departments", "GET, HEAD, POST"},
      {"GET", "/api/v1/departments/7", "DELETE"},
      {"HEAD", "/api/v1/departments/7", "DELETE"},
      {"GET", "/api/v1/budgets/7", "DELETE, PUT"},
      {"POST", "/api/v1/variance/alerts?year=1", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(c.method, c.target);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("Allow"), c.allow);
    EXPECT_EQ(res.body, "Method Not Allowed\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, UncleanPathRedirectsToCleanFormWithQuery) {
  struct Case {
    std::string method, target, location;
  };
  // The redirect does not depend on a pattern existing: "/nowhere//x/" is redirected although
  // nothing is registered there. The query is carried over unchanged. Raw non-ASCII bytes are
  // escaped in Location, while escapes already present are neither decoded nor doubled.
  const Case cases[] = {
      {"GET", "/api/v1//health", "/api/v1/health"},
      {"GET", "//api/v1/health", "/api/v1/health"},
      {"GET", "/api/v1/./health?year=2026&x", "/api/v1/health?year=2026&x"},
      {"GET", "/api/v1/../v1/health", "/api/v1/health"},
      {"GET", "/api/v1/health/.", "/api/v1/health"},
      {"GET", "/api/v1/health//", "/api/v1/health/"},
      {"GET", "/..", "/"},
      {"DELETE", "/api/v1/departments//7", "/api/v1/departments/7"},  // before any matching
      {"POST", "/nowhere//x/", "/nowhere/x/"},
      {"GET", "/a//%34%32", "/a/%34%32"},  // escapes stay as sent
      {"GET", "/a//\xc3\xa9", "/a/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(c.method, c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.location);
  }
}

TEST_F(RouterTest, RedirectBodyOnlyForGetAndHead) {
  Response get = serve("GET", "/a//b?x=1&y=<2>");
  EXPECT_EQ(get.header("Location"), "/a/b?x=1&y=<2>");
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  // The Location header carries the query as sent, but inside the HTML link '&', '<' and '>' must
  // be escaped.
  EXPECT_EQ(get.body, "<a href=\"/a/b?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n");

  Response head = serve("HEAD", "/a//b");
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");

  Response post = serve("POST", "/a//b");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Content-Type"), "");
  EXPECT_EQ(post.body, "");
}

// Literal segments beside wildcards, registered in an order that would let the wildcard win
// if registration order decided: the path picks the most specific patterns, then the method.
TEST(RouterSpecificity, LiteralSegmentBeatsWildcardBeforeTheMethodDecides) {
  Router router;
  // GET and DELETE on /items/{id} come before the literal /items/batch, so a first-match router
  // would fail the table below.
  for (const char* p : {"GET /items", "GET /items/{id}", "DELETE /items/{id}", "POST /items/batch",
                        "POST /items/ingest", "GET /a/{x}/c", "PUT /a/b/{y}", "GET /{any}/b/c"}) {
    std::string pattern = p;
    router.handle(pattern, [pattern](Response& w, Request& r) {
      w.body = pattern;
      for (const auto& [k, v] : r.params) w.body += " " + k + "=" + v;
    });
  }
  struct Case {
    std::string method, target;
    int status;
    std::string bodyOrAllow;  // the pattern that answered, or the Allow header of a 405
  };
  // Once the most specific path is chosen there is no falling back to a looser one: DELETE
  // /items/batch is 405 with "POST", although DELETE /items/{id} would also fit. GET /a/b/c fits
  // three patterns: the literal "a" rules out /{any}/b/c, then "b" beats {x}, leaving /a/b/{y},
  // which has only PUT.
  const Case cases[] = {
      {"POST", "/items/batch", 200, "POST /items/batch"},
      {"DELETE", "/items/batch", 405, "POST"},
      {"GET", "/items/batch", 405, "POST"},
      {"HEAD", "/items/batch", 405, "POST"},
      {"GET", "/items/ingest", 405, "POST"},
      {"POST", "/items/%62atch", 200, "POST /items/batch"},  // compared decoded
      {"DELETE", "/items/7", 200, "DELETE /items/{id} id=7"},
      {"GET", "/items/7", 200, "GET /items/{id} id=7"},
      {"HEAD", "/items/7", 200, "GET /items/{id} id=7"},
      {"POST", "/items/7", 405, "DELETE, GET, HEAD"},
      {"GET", "/items/batches", 200, "GET /items/{id} id=batches"},
      // The first segment that differs decides: /a/b/{y} is more specific than /a/{x}/c.
      {"GET", "/a/b/c", 405, "PUT"},
      {"PUT", "/a/b/c", 200, "PUT /a/b/{y} y=c"},
      {"GET", "/a/z/c", 200, "GET /a/{x}/c x=z"},
      {"GET", "/z/b/c", 200, "GET /{any}/b/c any=z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeRequest(c.method, c.target);
    Response res;
    router.serve(res, req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(res.header("Allow"), c.bodyOrAllow);
    } else {
      EXPECT_EQ(res.body, c.bodyOrAllow);
    }
  }
}

TEST(RouterHead, ExplicitHeadPatternWinsOverGet) {
  Router router;
  // GET is registered first, so a router that took the first pattern able to serve HEAD would
  // answer "get".
  router.handle("GET /x", [](Response& w, Request&) { w.body = "get"; });
  router.handle("HEAD /x", [](Response& w, Request&) { w.body = "head"; });
  Request req = makeRequest("HEAD", "/x");
  Response res;
  router.serve(res, req);
  EXPECT_EQ(res.body, "head");
}

TEST(CleanPath, FollowsPathCleanKeepingTrailingSlash) {
  // A ".." removes the segment before it and is dropped at the root: "/a/b/c/../../d" loses c,
  // then b, and gives "/a/d". The trailing slash survives only if the input itself ends in one, so
  // "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". Names that merely contain dots, such as
  // "...", are ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},
      {"//", "/"},         {"/a//b", "/a/b"},
      {"///a///", "/a/"},  {"/a/./b", "/a/b"},
      {"/./", "/"},        {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/../..", "/"},
      {"/a/..", "/"},      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a/b/c/../../d", "/a/d"},
      {"/a/", "/a/"},      {"a/b", "/a/b"},
      {"/...", "/..."},    {"/.a/b.", "/.a/b."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

TEST(PercentDecode, DecodesEscapesAndRejectsMalformedOnes) {
  // Hex digits may be of either case, and decoding is a single pass: "%25" yields a plain "%" that
  // is not read as the start of another escape.
  const std::pair<std::string, std::string> good[] = {
      {"42", "42"},
      {"%34%32", "42"},
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"", ""},
      {"%25", "%"},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    // Starting from old text proves that the result replaces the output and is not appended to it,
    // even for empty input.
    std::string out = "stale";
    ASSERT_TRUE(percentDecode(in, out));
    EXPECT_EQ(out, want);
  }
  // Covers a '%' with no digits or one digit after it, and a non-hex character in place of a
  // digit; in "%%" the second '%' is such a character. Only the return value is checked, so
  // callers should not rely on the output after a failure.
  for (const std::string in : {"%", "%4", "%zz", "a%g1", "%%"}) {
    SCOPED_TRACE(in);
    std::string out;
    EXPECT_FALSE(percentDecode(in, out));
  }
}

}  // namespace
}  // namespace vantrel::http
