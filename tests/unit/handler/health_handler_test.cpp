/*
 * A health check is run against a real store in three states: open, closed, and open but asked by
 * a request that is already cancelled. Each case compares status, body and headers in full.
 */
#include "handler/health_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::handler {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Both answers are exact bytes: the failure is plain text with a line feed, the success has no
// line feed, and neither carries a header beyond the ones listed.
TEST(HealthHandler, AnswersOkOrPlainText503) {
  // Headers are compared as an ordered vector, so a changed order fails as surely as a missing or
  // added entry.
  const Headers jsonHeaders = {{"Content-Type", "application/json"}};
  const Headers textHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};
  struct Case {
    const char* name;
    bool closeStore;
    bool cancel;
    int status;
    std::string body;
    const Headers* headers;
  };
  const Case cases[] = {
      {"store answers", false, false, 200, R"({"status":"ok"})", &jsonHeaders},
      {"store closed", true, false, 503, "{\"error\":\"db unhealthy\"}\n", &textHeaders},
      {"client gone", false, true, 503, "{\"error\":\"db unhealthy\"}\n", &textHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory and store, so closing one cannot affect the next. Declared
    // before db, the directory object is destroyed after it.
    support::TempDir dir;
    auto db = store::Connect(Context{}, dir.file("health.db"));
    ASSERT_TRUE(db.has_value()) << db.error().text;
    if (c.closeStore) (*db)->close();
    const HealthHandler health(**db);

    std::stop_source stop;
    // The stop is requested before Check runs, so the outcome does not depend on timing.
    if (c.cancel) stop.request_stop();
    http::Request r;
    r.method = "GET";
    r.ctx = Context(stop.get_token());
    http::Response w;
    health.Check(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers, *c.headers);
  }
}

}  // namespace
}  // namespace vantrel::handler
