// LOG_REQUESTS over the real binary: one line per request after its answer, the request id
// taken from the client or made and echoed; off by default, with the log as it always was.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// The log lines of a service stopped after the requests.
std::vector<std::string> stoppedLines(ServerProcess& srv) {
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait().code, 0);
  return srv.stdoutLines();
}

TEST(RequestLog, OneLinePerRequestWithTheRouteAndTheRequestId) {
  ServerProcess::Options opts;
  opts.env = {{"LOG_REQUESTS", "1"}};
  ServerProcess srv(opts);
  ASSERT_TRUE(srv.waitReady());
  const int port = srv.port();
  // waitReady's probe connections send no request, so they leave no line.
  struct Case {
    std::string method, target, body, sentId;
    int status;
    std::string route;
    bool keepsId;  // the client's id is used (else one is made)
  };
  const std::string longest(128, 'a');
  const Case cases[] = {
      {"GET", "/api/v1/health", "", "client-7 \"quoted\"", 200, "GET /api/v1/health", true},
      {"GET", "/api/v1/health", "", longest, 200, "GET /api/v1/health", true},
      {"GET", "/api/v1/health", "", longest + "a", 200, "GET /api/v1/health", false},
      {"GET", "/api/v1/health", "", "tab\there", 200, "GET /api/v1/health", false},
      {"HEAD", "/api/v1/health", "", "", 200, "GET /api/v1/health", false},
      {"DELETE", "/api/v1/budgets/12345", "", "", 204, "DELETE /api/v1/budgets/{id}", false},
      {"POST", "/api/v1/departments", R"({"code":"QA","name":"Quality"})", "", 201,
       "POST /api/v1/departments", false},
      {"GET", "/no/such/path", "", "", 404, "", false},
      {"POST", "/api/v1/health", "", "", 405, "", false},
  };
  std::vector<std::string> echoed;
  std::vector<std::size_t> bodyBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HeaderList headers;
    if (!c.sentId.empty()) headers.emplace_back("X-Request-Id", c.sentId);
    const HttpResponse res = request(port, c.method, c.target, c.body, headers);
    EXPECT_EQ(res.status, c.status);
    const std::string id = res.header("X-Request-Id");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(res.headerCount("X-Request-Id"), 1u);
    if (c.keepsId) {
      EXPECT_EQ(id, c.sentId);
    }
    echoed.push_back(id);
    bodyBytes.push_back(c.method == "HEAD" ? 0 : res.body.size());
  }
  std::set<std::string> made;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].keepsId) made.insert(echoed[i]);
  }
  EXPECT_EQ(made.size(), 7u) << "made ids repeat";

  // Each line is written once its answer is out, so lines of requests in a row may come in
  // either order, and the shutdown line may pass the last of them: they are found by their ids.
  const std::vector<std::string> lines = stoppedLines(srv);
  ASSERT_EQ(lines.size(), std::size(cases) + 2) << srv.stdoutText();
  EXPECT_NE(lines.front().find(R"("msg":"server starting")"), std::string::npos);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = std::regex_replace(echoed[i], std::regex(R"(")"), R"(\")");
    const std::string tail = R"(,"request_id":")" + id + "\"}";
    std::string line;
    for (const std::string& l : lines) {
      if (l.ends_with(tail)) line = l;
    }
    SCOPED_TRACE(line);
    ASSERT_FALSE(line.empty()) << "no line for request " << i << ": " << srv.stdoutText();
    const std::regex shape(R"(\{"time":"[^"]+","level":"INFO","msg":"request","method":")" +
                           c.method + R"(","route":")" +
                           std::regex_replace(c.route, std::regex(R"([{}])"), R"(\$&)") +
                           R"(","status":)" + std::to_string(c.status) + R"(,"bytes":)" +
                           std::to_string(bodyBytes[i]) + R"(,"duration_us":\d+,"request_id":".*)");
    EXPECT_TRUE(std::regex_match(line, shape));
  }
}

TEST(RequestLog, OffUnlessSetToOneAndThenTheLogIsAsAlways) {
  for (const char* value : {"", "0", "yes"}) {
    SCOPED_TRACE(value);
    ServerProcess::Options opts;
    if (*value) opts.env = {{"LOG_REQUESTS", value}};
    ServerProcess srv(opts);
    ASSERT_TRUE(srv.waitReady());
    const HttpResponse res =
        request(srv.port(), "GET", "/api/v1/health", "", {{"X-Request-Id", "abc"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.hasHeader("X-Request-Id"));
    const std::vector<std::string> lines = stoppedLines(srv);
    ASSERT_EQ(lines.size(), 2u) << srv.stdoutText();
    EXPECT_NE(lines[0].find(R"("msg":"server starting","port":")"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("\"db\":\"" + srv.storeName() + "\"}")) << lines[0];
    EXPECT_NE(lines[1].find(R"("msg":"shutting down gracefully"})"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::apitest
