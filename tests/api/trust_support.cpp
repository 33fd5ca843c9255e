/*
 * Reaches a server's data in two ways, by running the command line on its database and by reading
 * the audit list over HTTP, and returns both answers as strings that a test can compare.
 */
#include "trust_support.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "cli_run.hpp"

namespace vantrel::apitest {

std::string tokenCommand(const support::ServerProcess& srv, const std::vector<std::string>& args) {
  CommandOptions o;
  o.args = {"token"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"DB_PATH", srv.dbPath()}};
  const CommandRun r = runVantrel(o);
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string makeToken(const support::ServerProcess& srv, const std::string& name,
                      const std::string& role) {
  return tokenCommand(srv, {"create", name, "--role", role});
}

support::HeaderList bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

std::string maskTimes(std::string json) {
  // Static, so the pattern is compiled once. The value part needs quotes, so a member that is null
  // keeps its null.
  static const std::regex kTime(
      R"re("(at|created_at|updated_at|ingested_at|locked_at)":"[^"]*")re");
  return std::regex_replace(json, kTime, "\"$1\":\"T\"");
}

std::string changeSetEntries(int port, const std::string& changeSet,
                             const support::HeaderList& headers) {
  const support::HttpResponse res =
      support::request(port, "GET", "/api/v1/audit?change_set=" + changeSet, "", headers);
  EXPECT_EQ(res.status, 200) << res.body;
  // EXPECT_EQ has recorded the failure but does not stop the test, so the caller still gets a
  // string to go on with.
  if (res.status != 200) return "";
  return maskTimes(res.body);
}

}  // namespace vantrel::apitest
