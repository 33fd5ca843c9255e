/*
 * Starts a server process and checks its department and gl-account endpoints over HTTP: listing,
 * creating, updating by code, deleting and routing. The fixture brings up a server for each test
 * and waits until it is ready, so a test may overwrite or delete the seeded rows for its own
 * purposes. Requests go through small helpers, and answers are compared mostly as exact text, with
 * regular expressions where an id or time stamp can't be known beforehand. Expected ids and counts
 * build on the seeded rows, five departments and twelve accounts, and on the order of the writes
 * within a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel::apitest {
namespace {

using namespace support;

constexpr const char* kDepartments = "/api/v1/departments";
constexpr const char* kGLAccounts = "/api/v1/gl-accounts";
constexpr const char* kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// The row id at the start of an answered record, or -1.
std::int64_t idOf(const std::string& body) {
  // Anchored at the start, so a list answer, which opens with a bracket, gives -1 just as an error
  // body does.
  static const std::regex re(R"(^\{"id":(-?\d+),)");
  std::smatch m;
  if (!std::regex_search(body, m, re)) return -1;
  return std::stoll(m[1]);
}

// The body with the leading row id replaced by "#", for answers whose id the test can't know.
std::string withoutId(const std::string& body) {
  // A body that doesn't start with an id passes through unchanged, which lets error answers be
  // compared by the same call as created records.
  static const std::regex re(R"(^\{"id":-?\d+,)");
  return std::regex_replace(body, re, "{\"id\":#,", std::regex_constants::format_first_only);
}

// Collects the code values in the order they appear, duplicates included, so the result shows both
// sorting and row count. The quote before "code" in the pattern keeps longer keys such as
// "gl_code" from matching.
std::vector<std::string> codesOf(const std::string& body) {
  static const std::regex re(R"re("code":"([^"]*)")re");
  std::vector<std::string> codes;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    codes.push_back((*it)[1]);
  }
  return codes;
}

std::string departmentJSON(std::int64_t id, std::string_view code, std::string_view name,
                           std::string_view costCenter, std::string_view createdAt) {
  return "{\"id\":" + std::to_string(id) + ",\"code\":\"" + std::string(code) + "\",\"name\":\"" +
         std::string(name) + "\",\"cost_center\":\"" + std::string(costCenter) +
         "\",\"active\":true,\"created_at\":\"" + std::string(createdAt) + "\"}";
}

class ReferenceApiTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test sends requests to a server
  // that never came up; the server's stderr explains the failure.
  void SetUp() override { ASSERT_TRUE(server_.waitReady()) << server_.stderrText(); }

  HttpResponse post(const char* path, std::string_view body) {
    return request(server_.port(), "POST", path, body);
  }
  HttpResponse get(const char* path) { return request(server_.port(), "GET", path); }
  HttpResponse del(const std::string& path) { return request(server_.port(), "DELETE", path); }

  // The department row with `code` as the list answers it.
  std::string listedDepartment(std::string_view code) {
    const auto res = get(kDepartments);
    // The code becomes part of the pattern, so it must hold no regex metacharacters. The match
    // ends at the first closing brace, which is the end of the row as long as no field contains
    // one. An unlisted code gives an empty string.
    const std::regex re("\\{\"id\":\\d+,\"code\":\"" + std::string(code) + "\"[^}]*\\}");
    std::smatch m;
    if (!std::regex_search(res.body, m, re)) return "";
    return m[0];
  }

  ServerProcess server_;
};

TEST_F(ReferenceApiTest, SeededListsInCodeOrder) {
  const auto depts = get(kDepartments);
  std::smatch stamp;
  // The seeding time can't be known beforehand, so the stamp of the first row is captured and then
  // demanded of all five. Seeded rows must therefore share a single created_at.
  ASSERT_TRUE(std::regex_search(
      depts.body, stamp, std::regex(std::string("\"created_at\":\"(") + kStampPattern + ")\"")))
      << depts.body;
  const std::string at = stamp[1];
  expectJSON(depts, 200,
             "[" + departmentJSON(1, "ENG", "Engineering", "CC-100", at) + "," +
                 departmentJSON(4, "FINANCE", "Finance \\u0026 Operations", "CC-400", at) + "," +
                 departmentJSON(3, "MKTG", "Marketing", "CC-300", at) + "," +
                 departmentJSON(5, "PRODUCT", "Product", "CC-500", at) + "," +
                 departmentJSON(2, "SALES", "Sales", "CC-200", at) + "]\n");

  const auto accounts = get(kGLAccounts);
  expectJSONAnswer(accounts, 200);
  EXPECT_EQ(codesOf(accounts.body),
            (std::vector<std::string>{"4000", "4100", "5000", "5100", "6100", "6110", "6120",
                                      "6300", "6310", "6400", "6500", "6600"}));
  // Cuts out the first record: find gives the position of its closing brace and the + 1 keeps that
  // brace. If no separator were found, npos + 1 would wrap to 0 and the comparison would fail on
  // an empty string.
  EXPECT_EQ(accounts.body.substr(0, accounts.body.find("},") + 1),
            "[{\"id\":1,\"code\":\"4000\",\"description\":\"Subscription Revenue\","
            "\"type\":\"revenue\",\"favour_high\":true,\"active\":true}");
  EXPECT_NE(accounts.body.find("{\"id\":5,\"code\":\"6100\",\"description\":\"Salaries \\u0026 "
                               "Wages\",\"type\":\"headcount\",\"favour_high\":false,"
                               "\"active\":true}"),
            std::string::npos);
}

struct CreateCase {
  const char* name;
  std::string body;
  int status;
  std::string want;  // the answer body; a created record's id as "#"
};

// The cases run in order against one server, so records created by earlier cases are still there
// for later ones and count in the totals checked afterwards.
void runCreateCases(int port, const char* path, const std::vector<CreateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = request(port, "POST", path, c.body);
    expectJSONAnswer(res, c.status);
    EXPECT_EQ(withoutId(res.body), c.want);
  }
}

// Blanks are sent both as raw UTF-8 and as JSON escapes, so trimming has to happen after the body
// is decoded and has to know more than ASCII blanks. The cost center keeps its blanks, and a code
// made of blanks alone counts as missing. A JSON null reads as a record with no fields, while an
// empty body is a parse error.
TEST_F(ReferenceApiTest, CreateDepartmentChecksAndTrims) {
  const std::string required = errorJSON("code and name are required");
  runCreateCases(
      server_.port(), kDepartments,
      {
          {"unicode blanks around code and name",
           "{\"code\":\"\u00a0 OPS\\u3000\",\"name\":\"\\tOperations\u2003\","
           "\"cost_center\":\"  CC-9 \"}",
           201,
           R"({"id":#,"code":"OPS","name":"Operations","cost_center":"  CC-9 ","active":true,"created_at":""})"
           "\n"},
          {"inactive is answered active, created_at as sent, id ignored",
           R"({"id":1,"code":"QA","name":"Quality","active":false,"created_at":"sent"})", 201,
           R"({"id":#,"code":"QA","name":"Quality","cost_center":"","active":true,"created_at":"sent"})"
           "\n"},
          {"blank-only code", "{\"code\":\" \u3000\\t\",\"name\":\"Blank\"}", 400, required},
          {"no name", R"({"code":"NONAME","cost_center":"CC-1"})", 400, required},
          {"null body", "null", 400, required},
          {"empty body", "", 400, errorJSON("invalid body: empty input")},
          {"cut-off body", R"({"code":)", 400, errorJSON("invalid body: unexpected end of input")},
      });

  // The create answered an empty created_at, as sent, yet the stored row carries a real stamp. The
  // list is read back because the answer alone can't show that.
  const std::string stored = listedDepartment("OPS");
  EXPECT_TRUE(std::regex_match(
      stored, std::regex(std::string(R"(\{"id":\d+,"code":"OPS","name":"Operations",)"
                                     R"("cost_center":"  CC-9 ","active":true,"created_at":")") +
                         kStampPattern + "\"\\}")))
      << stored;
  // Five seeded rows plus OPS and QA; the refused bodies must have left nothing behind.
  EXPECT_EQ(codesOf(get(kDepartments).body).size(), 7u);
}

// The missing-field check comes before the type check: a body with both an empty description and a
// bogus type gets the message about required fields. The type is compared exactly, so neither
// another case nor a leading blank is accepted, although code and description are trimmed.
TEST_F(ReferenceApiTest, CreateGLAccountChecksInOrder) {
  const std::string required = errorJSON("code and description are required");
  const std::string badType =
      errorJSON("type must be one of: revenue, cogs, opex, capex, headcount");
  runCreateCases(
      server_.port(), kGLAccounts,
      {
          {"blanks trimmed, favour_high defaults to false",
           "{\"code\":\" 7000\u00a0\",\"description\":\"\\u3000Grants \",\"type\":\"capex\"}", 201,
           R"({"id":#,"code":"7000","description":"Grants","type":"capex","favour_high":false,"active":true})"
           "\n"},
          {"favour_high as sent, active forced",
           R"({"code":"7100","description":"Donations","type":"revenue","favour_high":true,"active":false})",
           201,
           R"({"id":#,"code":"7100","description":"Donations","type":"revenue","favour_high":true,"active":true})"
           "\n"},
          {"type in another case", R"({"code":"7200","description":"x","type":"Revenue"})", 400,
           badType},
          {"type with a leading blank", R"({"code":"7200","description":"x","type":" revenue"})",
           400, badType},
          {"no type", R"({"code":"7200","description":"x"})", 400, badType},
          {"empty description before bad type",
           R"({"code":"7200","description":"","type":"bogus"})", 400, required},
          {"blank-only code", R"({"code":"  ","description":"x","type":"opex"})", 400, required},
          {"null body", "null", 400, required},
          {"empty body", "", 400, errorJSON("invalid body: empty input")},
      });
  // Twelve seeded accounts plus 7000 and 7100.
  EXPECT_EQ(codesOf(get(kGLAccounts).body).size(), 14u);
}

// An upsert that only updates must answer the stored row, even when the store's last insert
// (here into the other table) was a moment ago.
TEST_F(ReferenceApiTest, UpsertKeepsRowWhileNewCodeGetsNewId) {
  // The seeded stamp of ENG is kept here, before any write, to prove later that an update leaves
  // it alone.
  std::smatch m;
  const std::string eng = listedDepartment("ENG");
  ASSERT_TRUE(std::regex_search(eng, m, std::regex(R"re("created_at":"([^"]*)")re")));
  const std::string engCreatedAt = m[1];

  const auto ops = post(kDepartments, R"({"code":"OPS","name":"Operations"})");
  expectJSONAnswer(ops, 201);
  const std::int64_t opsID = idOf(ops.body);
  // Seeded departments hold ids 1 to 5, so a new row must be given a higher one.
  EXPECT_GT(opsID, 5);
  EXPECT_EQ(ops.body,
            departmentJSON(opsID, "OPS", "Operations", "", "") + "\n");  // created_at as sent

  // The code decides which row is written and the id in the body is ignored: 50 is sent, 1 is
  // answered. An omitted favour_high is stored as false, although the seeded row had true.
  expectJSON(
      post(kGLAccounts, R"({"id":50,"code":"4000","description":"Licences","type":"opex"})"), 201,
      R"({"id":1,"code":"4000","description":"Licences","type":"opex","favour_high":false,"active":true})"
      "\n");

  // This insert gives the account table the store's newest id, above 12. The ENG update that
  // follows must still answer 1, which it would miss if it took its id from the last insert. The
  // order of these two posts is what the test depends on.
  const auto grants = post(kGLAccounts, R"({"code":"7000","description":"Grants","type":"capex"})");
  expectJSONAnswer(grants, 201);
  EXPECT_GT(idOf(grants.body), 12);

  expectJSON(post(kDepartments,
                  R"({"id":99,"code":"ENG","name":"R&D","cost_center":"CC-900","created_at":"x"})"),
             201, departmentJSON(1, "ENG", "R\\u0026D", "CC-900", engCreatedAt) + "\n");

  const auto qa = post(kDepartments, R"({"code":"QA","name":"Quality","created_at":"yesterday"})");
  expectJSONAnswer(qa, 201);
  EXPECT_GT(idOf(qa.body), opsID);
  // The answer repeats the created_at that was sent, while the check at the end of the test finds
  // a proper stamp in the stored row.
  EXPECT_EQ(qa.body, departmentJSON(idOf(qa.body), "QA", "Quality", "", "yesterday") + "\n");

  EXPECT_EQ(codesOf(get(kDepartments).body).size(), 7u);
  EXPECT_EQ(listedDepartment("ENG"), departmentJSON(1, "ENG", "R\\u0026D", "CC-900", engCreatedAt));
  EXPECT_TRUE(std::regex_search(listedDepartment("QA"),
                                std::regex(std::string("\"created_at\":\"") + kStampPattern)));
}

// Uppercase letters sort before lowercase ones and digits before both, as their byte values do. A
// collation that follows a language would put "alpha" next to "ENG", and a numeric one would put
// 10000 last among the numbers.
TEST_F(ReferenceApiTest, ListsSortBytewiseByCode) {
  for (const char* code : {"eng", "Zeta", "ENG2", "alpha"}) {
    SCOPED_TRACE(code);
    const auto res = post(kDepartments, "{\"code\":\"" + std::string(code) + "\",\"name\":\"n\"}");
    EXPECT_EQ(res.status, 201) << res.body;
  }
  EXPECT_EQ(codesOf(get(kDepartments).body),
            (std::vector<std::string>{"ENG", "ENG2", "FINANCE", "MKTG", "PRODUCT", "SALES", "Zeta",
                                      "alpha", "eng"}));

  for (const char* code : {"A1", "4050", "10000", "a1"}) {
    SCOPED_TRACE(code);
    const auto res = post(kGLAccounts, "{\"code\":\"" + std::string(code) +
                                           "\",\"description\":\"d\",\"type\":\"opex\"}");
    EXPECT_EQ(res.status, 201) << res.body;
  }
  EXPECT_EQ(
      codesOf(get(kGLAccounts).body),
      (std::vector<std::string>{"10000", "4000", "4050", "4100", "5000", "5100", "6100", "6110",
                                "6120", "6300", "6310", "6400", "6500", "6600", "A1", "a1"}));
}

// Deleting is repeatable: an id that is already gone, or never existed, gets the same answer as a
// successful delete. An id that isn't a whole number, or doesn't fit 64 bits, is a 400 instead.
// The seeded ids are cleared completely so that the empty list can be checked.
TEST_F(ReferenceApiTest, DeletesAnswerBare204AndEmptyListsAreArrays) {
  for (int id : {1, 2, 3, 4, 5, 5, 999}) {  // an id again, and one no row ever had
    SCOPED_TRACE(id);
    expectDeleted(del(std::string(kDepartments) + "/" + std::to_string(id)));
  }
  expectJSON(get(kDepartments), 200, "[]\n");

  for (int id = 1; id <= 12; ++id) {
    SCOPED_TRACE(id);
    expectDeleted(del(std::string(kGLAccounts) + "/" + std::to_string(id)));
  }
  expectJSON(get(kGLAccounts), 200, "[]\n");

  for (const char* path : {"/api/v1/departments/abc", "/api/v1/departments/1.5",
                           "/api/v1/gl-accounts/x1", "/api/v1/gl-accounts/99999999999999999999"}) {
    SCOPED_TRACE(path);
    expectJSON(del(path), 400, errorJSON("invalid id"));
  }
}

TEST_F(ReferenceApiTest, DeleteOfReferencedRowFailsAndRowStays) {
  // One budget row refers to both department 1 and account 1, so a single insert blocks both
  // deletes below.
  const auto budget = post("/api/v1/budgets",
                           R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                           R"("department_id":1,"gl_account_id":1,"amount":100,"created_by":"t"})");
  ASSERT_EQ(budget.status, 201) << budget.body;
  // The store's own text: PostgreSQL's names the constraint and the referring table.
  const std::string fk = "constraint failed: FOREIGN KEY constraint failed (787)";
  // The backslashes stay in the text because it is compared inside a JSON string. For
  // "departments" and "department_id" the constraint comes out as budgets_department_id_fkey.
  const auto pgKey = [](const char* table, const char* column) {
    return std::string(R"(update or delete on table \")") + table +
           R"(\" violates foreign key constraint \"budgets_)" + column +
           R"(_fkey\" on table \"budgets\" (SQLSTATE 23503))";
  };
  expectJSON(
      del("/api/v1/departments/1"), 500,
      errorJSON("delete department: " + byEngine(fk, pgKey("departments", "department_id"))));
  expectJSON(
      del("/api/v1/gl-accounts/1"), 500,
      errorJSON("delete gl_account: " + byEngine(fk, pgKey("gl_accounts", "gl_account_id"))));
  // ENG and 4000 sort first in their lists, so a row deleted despite the error would bring FINANCE
  // or 4100 to the front.
  EXPECT_EQ(codesOf(get(kDepartments).body).front(), "ENG");
  EXPECT_EQ(codesOf(get(kGLAccounts).body).front(), "4000");
}

// A known path with the wrong method gets 405 and the methods it does take; a path ending in a
// slash with no id matches no route and gets 404.
TEST_F(ReferenceApiTest, RouterAnswersOtherMethodsAndPaths) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;  // nullptr: no Allow header expected
  };
  const Case cases[] = {
      {"PUT", "/api/v1/departments", 405, "GET, HEAD, POST"},
      {"GET", "/api/v1/gl-accounts/3", 405, "DELETE"},
      {"DELETE", "/api/v1/departments/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto res = request(server_.port(), c.method, c.path);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    if (c.allow) {
      EXPECT_EQ(res.header("Allow"), c.allow);
    }
  }
}

// Many clients at once, each creating codes of its own and all updating one shared code: every
// answer must carry its own request's record, and the shared code always its single row.
TEST_F(ReferenceApiTest, ConcurrentCreatesAnswerTheirOwnRecords) {
  constexpr int kThreads = 16;
  // Even, so that exactly half of each thread's posts go to the shared code; the totals below
  // divide by 2 on that ground.
  constexpr int kPerThread = 20;
  struct Answer {
    std::string code;  // the code posted; "SHARED" for the shared one
    std::string costCenter;
    HttpResponse res;
  };
  // Sized before the threads start and never resized, so each thread can append to its own inner
  // vector without a lock.
  std::vector<std::vector<Answer>> answers(kThreads);
  std::vector<std::thread> threads;
  const int port = server_.port();
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool shared = i % 2 == 1;
        // The dash keeps tags distinct: without it, thread 1 post 12 and thread 11 post 2 would
        // both be "112".
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        const std::string code = shared ? "SHARED" : "C" + tag;
        const std::string costCenter = "CC" + tag;
        const std::string body = "{\"code\":\"" + code + "\",\"name\":\"N" +
                                 (shared ? std::string("shared") : tag) + "\",\"cost_center\":\"" +
                                 costCenter + "\"}";
        answers[t].push_back({code, costCenter, request(port, "POST", kDepartments, body)});
      }
    });
  }
  // The answers may be read only after the joins, when no thread is still writing to them.
  for (auto& th : threads) th.join();

  std::set<std::int64_t> newIDs;
  std::set<std::int64_t> sharedIDs;
  for (const auto& list : answers) {
    for (const auto& a : list) {
      SCOPED_TRACE(a.code);
      ASSERT_TRUE(a.res.ok()) << a.res.error;
      ASSERT_EQ(a.res.status, 201) << a.res.body;
      const std::int64_t id = idOf(a.res.body);
      if (a.code == "SHARED") {
        sharedIDs.insert(id);
        EXPECT_TRUE(a.res.body.starts_with("{\"id\":" + std::to_string(id) +
                                           ",\"code\":\"SHARED\",\"name\":\"Nshared\","))
            << a.res.body;
        continue;
      }
      // A repeated id would mean that two creates were answered with the same row.
      EXPECT_TRUE(newIDs.insert(id).second) << "id answered twice: " << id;
      // The name is rebuilt from the code: for "C3-4", substr(1) gives "3-4" and so the name
      // "N3-4".
      EXPECT_EQ(a.res.body,
                departmentJSON(id, a.code, "N" + a.code.substr(1), a.costCenter, "") + "\n");
    }
  }
  // Whichever request came first created the shared row; the others updated it and must answer its
  // id.
  ASSERT_EQ(sharedIDs.size(), 1u);
  EXPECT_FALSE(newIDs.contains(*sharedIDs.begin()));
  EXPECT_EQ(newIDs.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));

  // The list holds each code once, under the id its creation answered.
  const std::string listed = get(kDepartments).body;
  static const std::regex row(R"re(\{"id":(\d+),"code":"([^"]*)")re");
  std::map<std::string, std::int64_t> stored;
  std::size_t rows = 0;
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), row);
       it != std::sregex_iterator(); ++it, ++rows) {
    // A code listed twice overwrites its entry, so the map ends up smaller than the row count and
    // the next check fails.
    stored[(*it)[2]] = std::stoll((*it)[1]);
  }
  EXPECT_EQ(rows, stored.size());
  // Five seeded rows, 16 * 20 / 2 = 160 own codes and the shared one make 166.
  EXPECT_EQ(rows, 5u + kThreads * kPerThread / 2 + 1);
  // Lookups with operator[] add an entry for a missing code, so they come after the size
  // comparison.
  EXPECT_EQ(stored["SHARED"], *sharedIDs.begin());
  for (const auto& list : answers) {
    for (const auto& a : list) EXPECT_EQ(stored[a.code], idOf(a.res.body)) << a.code;
  }
}

}  // namespace
}  // namespace vantrel::apitest
