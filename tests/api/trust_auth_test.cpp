// API tokens over the real binary: every role against every route, the 401 and 403 answers,
// the start line, tokens made and revoked while the service runs, and the token commands
// (which print a token once and keep only its hash).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "trust_support.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

enum Need { kNone, kRead, kWrite, kAdmin };

struct Route {
  const char* method;
  const char* target;
  const char* body;
  Need need;
};

// Every route of the service, with a request that changes nothing (an unknown id, a body the
// handler refuses, an empty batch), so the table can run in any order.
constexpr Route kRoutes[] = {
    {"GET", "/api/v1/departments", "", kRead},
    {"POST", "/api/v1/departments", "{}", kAdmin},
    {"DELETE", "/api/v1/departments/999", "", kAdmin},
    {"GET", "/api/v1/gl-accounts", "", kRead},
    {"POST", "/api/v1/gl-accounts", "{}", kAdmin},
    {"DELETE", "/api/v1/gl-accounts/999", "", kAdmin},
    {"POST", "/api/v1/budgets", "x", kWrite},
    {"GET", "/api/v1/budgets", "", kRead},
    {"HEAD", "/api/v1/budgets", "", kRead},
    {"GET", "/api/v1/budgets/999", "", kRead},
    {"PUT", "/api/v1/budgets/999", "x", kWrite},
    {"DELETE", "/api/v1/budgets/999", "", kWrite},
    {"POST", "/api/v1/budgets/batch", "[]", kWrite},
    {"POST", "/api/v1/actuals/ingest", "x", kWrite},
    {"POST", "/api/v1/actuals/batch", "[]", kWrite},
    {"GET", "/api/v1/actuals", "", kRead},
    {"GET", "/api/v1/actuals/999", "", kRead},
    {"DELETE", "/api/v1/actuals/999", "", kWrite},
    {"GET", "/api/v1/variance?year=2026&period=3&dept=ENG", "", kRead},
    {"GET", "/api/v1/variance/alerts?year=2026&period=3&dept=ENG", "", kRead},
    {"GET", "/api/v1/reports/variance?year=2026", "", kRead},
    {"GET", "/api/v1/reports/forecast?year=2026&through=3", "", kRead},
    {"GET", "/api/v1/reports/versions?year=2026&compare=forecast_1", "", kRead},
    {"POST", "/api/v1/locks", "x", kAdmin},
    {"GET", "/api/v1/locks", "", kRead},
    {"DELETE", "/api/v1/locks/999", "", kAdmin},
    {"GET", "/api/v1/audit", "", kRead},
    {"POST", "/api/v1/change-sets/999999/revert", "", kAdmin},
    // Webhooks name where figures go: admin's, their reads too.
    {"POST", "/api/v1/webhooks", "x", kAdmin},
    {"GET", "/api/v1/webhooks", "", kAdmin},
    {"HEAD", "/api/v1/webhooks", "", kAdmin},
    {"DELETE", "/api/v1/webhooks/999", "", kAdmin},
    {"GET", "/api/v1/webhooks/999/deliveries", "", kAdmin},
    {"GET", "/api/v1/openapi.yaml", "", kRead},
    {"GET", "/api/v1/health", "", kNone},
    {"GET", "/metrics", "", kNone},
    {"GET", "/", "", kNone},
};

const char* const kRoleNames[] = {"", "read", "write", "admin"};

const std::string kMissing =
    errorJSON("missing API token: send it as Authorization: Bearer followed by the token");

// Starts a service on a file that already holds a token of each role.
class TokensInForce : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Need role : {kRead, kWrite, kAdmin}) {
      tokens_[role] = makeToken(srv_, std::string(kRoleNames[role]) + "-bot", kRoleNames[role]);
      ASSERT_FALSE(tokens_[role].empty());
    }
    ASSERT_TRUE(srv_.start());
    ASSERT_TRUE(srv_.waitReady()) << srv_.stderrText();
  }

  HttpResponse send(const Route& route, const HeaderList& headers) {
    Client client(srv_.port());
    return client.request(route.method, route.target, route.body, headers);
  }

  static ServerProcess::Options notStarted() {
    ServerProcess::Options o;
    o.start = false;
    return o;
  }

  ServerProcess srv_{notStarted()};
  std::string tokens_[4];
};

TEST_F(TokensInForce, EveryRoleAgainstEveryRoute) {
  for (const Route& route : kRoutes) {
    for (Need role : {kNone, kRead, kWrite, kAdmin}) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as " +
                   (role == kNone ? "nobody" : kRoleNames[role]));
      const HttpResponse res = send(route, role == kNone ? HeaderList{} : bearer(tokens_[role]));
      ASSERT_TRUE(res.ok()) << res.error;
      const bool head = std::string_view(route.method) == "HEAD";
      if (route.need == kNone || role >= route.need) {
        EXPECT_NE(res.status, 401) << res.body;
        EXPECT_NE(res.status, 403) << res.body;
        EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
      } else if (role == kNone) {
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer");
        if (!head) expectJSON(res, 401, kMissing);
      } else {
        EXPECT_EQ(res.status, 403);
        EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
        const std::string name = std::string(kRoleNames[role]) + "-bot";
        if (!head) {
          expectJSON(res, 403,
                     errorJSON("token \\\"" + name + "\\\" has the role " + kRoleNames[role] +
                               "; this request needs " + kRoleNames[route.need]));
        }
      }
    }
  }
}

TEST_F(TokensInForce, TheStartLineSaysSoAfterItsOtherAttributes) {
  ASSERT_TRUE(srv_.waitForLines(1));
  const std::string line = srv_.stdoutLines()[0];
  EXPECT_TRUE(line.ends_with(R"j("msg":"server starting","port":")j" + srv_.portText() +
                             R"j(","db":")j" + srv_.storeName() + R"j(","auth":"tokens"})j"))
      << line;
}

// With HOST set, the attribute comes after the host, the last of the others.
TEST(Tokens, TheStartLineNamesTheHostThenTheTokens) {
  ServerProcess::Options o;
  o.start = false;
  o.env = {{"HOST", "127.0.0.1"}};
  ServerProcess srv(o);
  makeToken(srv, "ops", "admin");
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  ASSERT_TRUE(srv.waitForLines(1));
  const std::string line = srv.stdoutLines()[0];
  EXPECT_TRUE(line.ends_with(R"j("msg":"server starting","port":")j" + srv.portText() +
                             R"j(","db":")j" + srv.storeName() +
                             R"j(","host":"127.0.0.1","auth":"tokens"})j"))
      << line;
}

TEST_F(TokensInForce, AuthorizationOtherThanAKnownBearerTokenIs401) {
  const std::string unknown = errorJSON("unknown API token");
  struct Case {
    std::string value;
    std::string body;
  };
  const Case cases[] = {
      {"Basic YWRtaW46YWRtaW4=", kMissing},
      {"Bearer", kMissing},
      {"Bearer   ", kMissing},
      {"Bearer" + tokens_[kAdmin], kMissing},
      {"Bearer " + tokens_[kAdmin] + "x", unknown},
      {"Bearer " + tokens_[kAdmin].substr(1), unknown},
      {"Bearer not-a-token", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const HttpResponse res =
        request(srv_.port(), "GET", "/api/v1/departments", "", {{"Authorization", c.value}});
    expectJSON(res, 401, c.body);
    EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer");
  }
  // The scheme in any case, and blanks around the token.
  for (const std::string& value : {"bearer " + tokens_[kRead], "BEARER  " + tokens_[kRead] + " "}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(
        request(srv_.port(), "GET", "/api/v1/departments", "", {{"Authorization", value}}).status,
        200);
  }
}

// The router's own answers (no route takes the path) are behind the check too, under /api/v1/
// but for the health check's path: without a token they would tell which paths exist.
TEST_F(TokensInForce, PathsNoRouteTakesNeedATokenToo) {
  struct Case {
    const char* method;
    const char* target;
    int status;  // with a read token, or without any when the path needs none
    bool needsToken;
  };
  const Case cases[] = {
      {"GET", "/api/v1/no-such-thing", 404, true}, {"DELETE", "/api/v1/budgets/batch", 405, true},
      {"GET", "/api/v1//departments", 301, true},  {"POST", "/api/v1/health", 405, false},
      {"GET", "/no-such-page", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse anonymous = request(srv_.port(), c.method, c.target, "", {});
    if (c.needsToken) {
      expectJSON(anonymous, 401, kMissing);
      EXPECT_EQ(anonymous.header("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_EQ(anonymous.status, c.status);
    }
    const HttpResponse withToken =
        request(srv_.port(), c.method, c.target, "", bearer(tokens_[kRead]));
    EXPECT_EQ(withToken.status, c.status) << withToken.body;
  }
}

TEST(Tokens, WithoutAnyTokenEveryAnswerNeedsNone) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  ASSERT_TRUE(srv.waitForLines(1));
  EXPECT_TRUE(srv.stdoutLines()[0].ends_with(R"j(","db":")j" + srv.storeName() + "\"}"))
      << srv.stdoutLines()[0];
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    Client client(srv.port());
    const HttpResponse res = client.request(route.method, route.target, route.body);
    EXPECT_NE(res.status, 401) << res.body;
    EXPECT_NE(res.status, 403) << res.body;
    EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
  }
}

// A token made or revoked by the command line beside the running service counts from the
// service's next request.
TEST(Tokens, MadeAndRevokedWhileTheServiceRuns) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  Client client(srv.port());  // one kept-alive connection throughout
  EXPECT_EQ(client.request("GET", "/api/v1/departments").status, 200);

  const std::string token = makeToken(srv, "ops", "admin");
  expectJSON(client.request("GET", "/api/v1/departments"), 401, kMissing);
  EXPECT_EQ(client.request("GET", "/api/v1/departments", "", bearer(token)).status, 200);
  const std::string reader = makeToken(srv, "dash", "read");
  EXPECT_EQ(client.request("GET", "/api/v1/departments", "", bearer(reader)).status, 200);

  tokenCommand(srv, {"revoke", "ops"});
  expectJSON(client.request("GET", "/api/v1/departments", "", bearer(token)), 401,
             errorJSON("unknown API token"));
  EXPECT_EQ(client.request("GET", "/api/v1/departments", "", bearer(reader)).status, 200);
  // With the last token gone, no request needs one.
  tokenCommand(srv, {"revoke", "dash"});
  EXPECT_EQ(client.request("GET", "/api/v1/departments").status, 200);
}

// With the request log on, neither a token nor its stored hash shows in anything the service
// writes, whether the token is taken, refused for its role, or unknown.
TEST(Tokens, NeitherATokenNorItsHashIsLogged) {
  ServerProcess::Options o;
  o.start = false;
  o.env = {{"LOG_REQUESTS", "1"}};
  ServerProcess srv(o);
  const std::string reader = makeToken(srv, "dash", "read");
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  const std::string unknown = "Zm9vYmFyLXRoaXMtaXMtbm90LWEtdG9rZW4tYXQtYWxs";
  EXPECT_EQ(request(srv.port(), "GET", "/api/v1/departments", "", bearer(reader)).status, 200);
  EXPECT_EQ(request(srv.port(), "POST", "/api/v1/locks", "{}", bearer(reader)).status, 403);
  EXPECT_EQ(request(srv.port(), "GET", "/api/v1/audit", "", bearer(unknown)).status, 401);
  EXPECT_EQ(request(srv.port(), "GET", "/api/v1/audit", "", {{"Authorization", reader}}).status,
            401);
  // The start line and one line per request.
  ASSERT_TRUE(srv.waitForLines(5)) << srv.stderrText();
  std::string written = srv.stderrText();
  for (const std::string& line : srv.stdoutLines()) written += line + "\n";
  const std::string hash =
      queryValue(srv.dbPath(), "SELECT token_sha256 FROM api_tokens WHERE name = 'dash'");
  ASSERT_EQ(hash.size(), 64u);
  for (const std::string& secret : {reader, hash, unknown}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in:\n" << written;
  }
}

// A token secures only the file the service uses: the message names the file, and says so
// when the command had to make it (a mistyped DB_PATH). On PostgreSQL the server's own path
// stands for its database, which the message names "postgresql"; the mistyped one is a file.
TEST(Tokens, CreateNamesTheDatabaseFileAndANewOne) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  const std::string typo = srv.dbPath() + ".typo";
  const struct {
    std::string path, named, note;
  } cases[] = {
      {srv.dbPath(), srv.storeName(), ""},
      {typo, typo, ", a new database file"},
  };
  for (const auto& [path, named, note] : cases) {
    SCOPED_TRACE(path);
    CommandOptions o;
    o.args = {"token", "create", "ops", "--role", "admin"};
    o.env = {{"DB_PATH", path}};
    const CommandRun r = runVantrel(o);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(r.err, "vantrel: token \"ops\" (admin) created in " + named + note +
                         "; it is shown only this once. Send it as \"Authorization: Bearer "
                         "<token>\".\n");
  }
}

// The bytes of the database file and its write-ahead log.
std::string fileBytes(const std::string& path) {
  std::string all;
  for (const std::string& f : {path, path + "-wal"}) {
    std::ifstream in(f, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(Tokens, TheCommandsPrintATokenOnceAndKeepOnlyItsHash) {
  ServerProcess srv;
  ASSERT_TRUE(srv.waitReady()) << srv.stderrText();
  const std::string a = makeToken(srv, "ci-deploy", "write");
  const std::string b = makeToken(srv, "auditor@example", "read");
  // 32 random bytes in URL-safe base64 without padding.
  const std::regex form("[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);

  const std::string listed = tokenCommand(srv, {"list"});
  EXPECT_TRUE(std::regex_match(
      listed, std::regex("auditor@example\tread\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                         "ci-deploy\twrite\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << listed;
  EXPECT_EQ(listed.find(a), std::string::npos);
  // The file holds a SHA-256 hash per token, never the token.
  const auto hashes = queryDatabase(
      srv.dbPath(), "SELECT name || ' ' || token_sha256 FROM api_tokens ORDER BY name");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_TRUE(std::regex_match(hashes[1], std::regex("ci-deploy [0-9a-f]{64}"))) << hashes[1];
  const std::string bytes = fileBytes(srv.dbPath());
  EXPECT_EQ(bytes.find(a), std::string::npos);
  EXPECT_EQ(bytes.find(b), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"token"}, 2, "vantrel: token: missing create, list or revoke (see \"vantrel --help\")\n"},
      {{"token", "frob"},
       2,
       "vantrel: token: unknown command \"frob\" (create, list or revoke) (see \"vantrel "
       "--help\")\n"},
      {{"token", "create", "x"},
       2,
       "vantrel: token: create: missing --role read|write|admin (see \"vantrel --help\")\n"},
      {{"token", "create", "x", "--role", "root"},
       2,
       "vantrel: token: create: --role must be read, write or admin, not \"root\" (see "
       "\"vantrel --help\")\n"},
      {{"token", "create", "--role", "read"},
       2,
       "vantrel: token: create: missing NAME (see \"vantrel --help\")\n"},
      {{"token", "list", "extra"},
       2,
       "vantrel: token: list: unexpected argument \"extra\" (see \"vantrel --help\")\n"},
      {{"token", "revoke", "x", "--role", "read"},
       2,
       "vantrel: token: revoke: --role is for create only (see \"vantrel --help\")\n"},
      {{"token", "create", "ci-deploy", "--role", "admin"},
       1,
       "vantrel: token: a token named \"ci-deploy\" exists already\n"},
      {{"token", "create", "two words", "--role", "read"},
       1,
       "vantrel: token: invalid token name \"two words\": 1 to 64 letters, digits, \".\", \"_\", "
       "\"@\" or \"-\"\n"},
      {{"token", "revoke", "nobody"}, 1, "vantrel: token: no token named \"nobody\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    CommandOptions o;
    o.args = c.args;
    o.env = {{"DB_PATH", srv.dbPath()}};
    const CommandRun r = runVantrel(o);
    EXPECT_TRUE(r.exitedWith(c.status)) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(queryValue(srv.dbPath(), "SELECT count(*) FROM api_tokens"), "2");
}

}  // namespace
}  // namespace vantrel::apitest
