// GET /metrics over the real binary: Prometheus text that a real parser (promtool) accepts, and
// figures that move with the requests made, labelled by route pattern, never by raw path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/database_file.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// Sample lines by their name and labels as written ("x_total{route=\"...\"}").
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double value(const std::map<std::string, double>& s, const std::string& key) {
  const auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

std::string promtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& tool, const std::string& text,
                                          const std::string& dir) {
  const std::string file = dir + "/metrics.txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::string cmd = tool + " check metrics < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Metrics, PrometheusTextThatMovesWithTheRequests) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady());
  const int port = srv.port();
  const HttpResponse first = request(port, "GET", "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto before = samples(first.body);

  const std::string report = "/api/v1/variance?year=2026&period=3&dept=ENG";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port, "GET", report).status, 200);
  EXPECT_EQ(request(port, "GET", "/no/such/path/xyzzy").status, 404);
  EXPECT_EQ(request(port, "DELETE", "/api/v1/budgets/987654").status, 204);
  EXPECT_EQ(request(port, "POST", "/api/v1/actuals/ingest",
                    R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG",)"
                    R"("gl_code":"6300","amount":5})")
                .status,
            201);

  {
    // Another process holds the write lock (on PostgreSQL: the table's) for a moment: the next
    // write waits for it.
    DatabaseFile other(srv.dbPath());
    ASSERT_EQ(
        other.exec(byEngine("BEGIN IMMEDIATE", "BEGIN; LOCK TABLE departments IN EXCLUSIVE MODE")),
        "");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      other.exec("COMMIT");
    });
    EXPECT_EQ(
        request(port, "POST", "/api/v1/departments", R"({"code":"QA","name":"Quality"})").status,
        201);
    release.join();
  }

  // A request is counted once its answer is written, which its client may read a moment
  // before: the scrape is made again (a bounded number of times) until it is the only request
  // in flight, so every request above is counted.
  HttpResponse second;
  std::map<std::string, double> after;
  int scrapes = 0;
  do {
    if (scrapes > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second = request(port, "GET", "/metrics");
    ASSERT_EQ(second.status, 200);
    after = samples(second.body);
    ++scrapes;
  } while (value(after, "vantrel_http_requests_in_flight") > 1 && scrapes < 200);
  auto moved = [&](const std::string& key) { return value(after, key) - value(before, key); };

  const std::string variance = R"(route="GET /api/v1/variance")";
  EXPECT_EQ(moved("vantrel_http_requests_total{" + variance + R"(,status="200"})"), 3);
  EXPECT_EQ(moved("vantrel_http_request_duration_seconds_count{" + variance + "}"), 3);
  EXPECT_GT(moved("vantrel_http_request_duration_seconds_sum{" + variance + "}"), 0);
  EXPECT_EQ(moved(R"(vantrel_http_requests_total{route="unmatched",status="404"})"), 1);
  EXPECT_EQ(
      moved(R"(vantrel_http_requests_total{route="DELETE /api/v1/budgets/{id}",status="204"})"), 1);
  // The first scrape (and any made again) counts once it has been answered.
  EXPECT_EQ(moved(R"(vantrel_http_requests_total{route="GET /metrics",status="200"})"), scrapes);
  EXPECT_EQ(moved(R"(vantrel_answer_cache_lookups_total{result="miss"})"), 1);
  EXPECT_EQ(moved(R"(vantrel_answer_cache_lookups_total{result="hit"})"), 2);
  EXPECT_EQ(value(after, "vantrel_http_requests_in_flight"), 1);  // this scrape
  EXPECT_GE(value(after, "vantrel_http_connections_open"), 1);
  EXPECT_GT(value(after, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value(after, "process_open_fds"), 3);
  // The two writes committed (each in a transaction of its own, one after the other), the
  // second after waiting for the other process's lock; readers served the report. These are
  // the SQLite engine's series (its writer, busy handler and readers): PostgreSQL waits for a
  // lock in the server, and its engine feeds none of them.
  if (!onPostgres()) {
    EXPECT_GE(moved("vantrel_store_write_batch_statements_count"), 2);
    EXPECT_GE(moved("vantrel_store_write_batch_statements_sum"), 2);
    EXPECT_GE(moved("vantrel_store_commit_duration_seconds_count"), 2);
    EXPECT_GE(moved("vantrel_store_busy_waits_total"), 1);
    EXPECT_GT(moved("vantrel_store_busy_wait_seconds_total"), 0.05);
    EXPECT_GE(value(after, "vantrel_store_reader_connections_open"), 1);
  }
  // Only route patterns label the series: no raw path or id shows.
  EXPECT_EQ(second.body.find("xyzzy"), std::string::npos);
  EXPECT_EQ(second.body.find("987654"), std::string::npos);

  const std::string tool = promtool();
  if (tool.empty()) {
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << "promtool is missing (scripts/deps.sh test installs it)";
    GTEST_SKIP() << "promtool not installed (scripts/deps.sh test installs it)";
  }
  const auto [status, said] = promtoolCheck(tool, second.body, srv.dir());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << "promtool's lint found something";
}

}  // namespace
}  // namespace vantrel::apitest
