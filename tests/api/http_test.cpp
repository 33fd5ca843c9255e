// Connection handling of the real binary, seen from a client: HEAD on a kept-alive
// connection, keep-alive and pipelining, and the server's own answers to requests it cannot
// read. (The router's answers on the health path are covered with the start-up tests.)

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "harness.hpp"

namespace vantrel::apitest {
namespace {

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

TEST_F(HttpTest, HeadAnswersLikeGetWithoutBody) {
  Client c(port());
  ASSERT_TRUE(c.connected()) << c.connectError();
  HttpResponse get = c.request("GET", "/api/v1/health");
  HttpResponse head = c.request("HEAD", "/api/v1/health");
  ASSERT_TRUE(get.ok() && head.ok()) << get.error << head.error;
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.body, "");
  // A body sent after the HEAD answer would be taken for the start of this one.
  HttpResponse after = c.request("GET", "/api/v1/health");
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.body, R"({"status":"ok"})");
}

TEST_F(HttpTest, KeepAliveAndPipelinedRequests) {
  Client c(port());
  ASSERT_TRUE(c.connected()) << c.connectError();
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = c.request("GET", "/api/v1/health");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.hasHeader("Connection"));
  }
  ASSERT_TRUE(c.sendRaw(formatRequest(port(), "GET", "/api/v1/health", "", {}, false) +
                        formatRequest(port(), "POST", "/api/v1/health", "", {}, false) +
                        formatRequest(port(), "GET", "/nowhere", "", {}, true)));
  EXPECT_EQ(c.readResponse().status, 200);
  EXPECT_EQ(c.readResponse().status, 405);
  HttpResponse last = c.readResponse();
  EXPECT_EQ(last.status, 404);
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST_F(HttpTest, UnreadableRequestsAreRefusedByTheServer) {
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
    ASSERT_TRUE(client.sendRaw(c.bytes));
    HttpResponse r = client.readResponse();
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
