// HTTP framing over the real binary, where it needs the service behind it: pipelined requests
// whose answers depend on the ones before, and the server's own refusals, which the log never
// mentions. The framing rules themselves (keep-alive, pipelining, HEAD, HTTP/1.0, half-close)
// are tested in process, in tests/unit/http/server_test.cpp.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    server_->signal(SIGTERM);
    const ExitStatus status = server_->wait();
    EXPECT_TRUE(status.exited && status.code == 0) << server_->stderrText();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->running()) << server_->stderrText();
  }
  static int port() { return server_->port(); }

  static ServerProcess* server_;
};

ServerProcess* HttpTest::server_ = nullptr;

// Five requests in one write, the second reading what the first wrote: answered in order, and
// the last one's "Connection: close" ends the connection.
TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string ingest =
      R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"6300","amount":42})";
  const std::string bytes =
      formatRequest(port(), "POST", "/api/v1/departments", R"({"code":"PIPE","name":"Pipelined"})",
                    {}, false) +
      formatRequest(port(), "GET", "/api/v1/departments", "", {}, false) +
      formatRequest(port(), "GET", "/api/v1/nowhere", "", {}, false) +
      formatRequest(port(), "POST", "/api/v1/actuals/ingest", ingest, {}, false) +
      formatRequest(port(), "GET", "/api/v1/health", "", {}, true);
  Client client(port());
  ASSERT_TRUE(client.sendRaw(bytes));
  const HttpResponse created = client.readResponse();
  const HttpResponse listed = client.readResponse();
  const HttpResponse missing = client.readResponse();
  const HttpResponse ingested = client.readResponse();
  const HttpResponse health = client.readResponse();
  for (const HttpResponse* r : {&created, &listed, &missing, &ingested, &health}) {
    ASSERT_TRUE(r->ok()) << r->error;
  }
  EXPECT_EQ(created.status, 201);
  EXPECT_NE(created.body.find("\"code\":\"PIPE\""), std::string::npos) << created.body;
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"code\":\"PIPE\""), std::string::npos) << listed.body;
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(ingested.status, 201);
  EXPECT_NE(ingested.body.find("\"amount\":42,"), std::string::npos) << ingested.body;
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.header("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(5s));
}

TEST_F(HttpTest, UnreadableRequestsAreRefusedWithoutALogLine) {
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nBroken header\r\n\r\n", 400},
      {"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1'100'000, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Client client(port());
    ASSERT_TRUE(client.connected()) << client.connectError();
    HttpResponse r = client.roundTrip(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(client.waitClosed(5s));
  }
  // The service keeps serving, and its log holds nothing about these requests.
  EXPECT_EQ(request(port(), "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(server_->stdoutLines().size(), 1u) << server_->stdoutText();
}

}  // namespace
}  // namespace vantrel::apitest
