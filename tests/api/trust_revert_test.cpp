// Reverting change sets over the real binary: a batch reverted puts every row back as it was
// (and its totals); a revert is refused when a later change set has changed its rows, and
// done when forced; a revert is itself a change set that can be reverted; a revert that a rule
// of the schema forbids changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "trust_support.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

class RevertTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.waitReady()) << srv_.stderrText(); }

  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return request(srv_.port(), method, target, body);
  }
  // Sends a change and answers its change set.
  std::string change(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    const HttpResponse res = send(method, target, body);
    EXPECT_LT(res.status, 300) << res.body;
    EXPECT_TRUE(res.hasHeader("X-Change-Set")) << target;
    return res.header("X-Change-Set");
  }
  HttpResponse revert(const std::string& cs, const std::string& query = "") {
    return send("POST", "/api/v1/change-sets/" + cs + "/revert" + query);
  }
  // Everything the actuals hold, their kept totals included.
  std::vector<std::string> actuals() {
    auto rows = queryDatabase(srv_.dbPath(), "SELECT * FROM actuals ORDER BY id");
    for (const std::string& t :
         queryDatabase(srv_.dbPath(), "SELECT * FROM actual_totals ORDER BY 1, 2, 3, 4")) {
      rows.push_back("total " + t);
    }
    return rows;
  }

  ServerProcess srv_;
};

constexpr const char* kIngest =
    R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300","amount":100.1,)"
    R"("currency":"DKK","source":"ledger"})";
// Updates ENG 6300 and adds two figures.
constexpr const char* kBatch =
    R"([{"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,"fiscal_period":3,)"
    R"("amount":0.30000000000000004,"currency":"DKK","source":"import"},{"dept_code":"ENG",)"
    R"("gl_code":"6100","fiscal_year":2026,"fiscal_period":3,"amount":5e-7,"currency":"DKK",)"
    R"("source":"import"},{"dept_code":"SALES","gl_code":"4000","fiscal_year":2026,)"
    R"("fiscal_period":3,"amount":-12345678.9,"currency":"EUR","source":"import"}])";

TEST_F(RevertTest, ABatchRevertedLeavesEveryRowAsBefore) {
  change("POST", "/api/v1/actuals/ingest", kIngest);
  const auto before = actuals();
  const std::string batch = change("POST", "/api/v1/actuals/batch", kBatch);
  const auto imported = actuals();
  ASSERT_NE(imported, before);

  const HttpResponse res = revert(batch);
  const std::string undo = res.header("X-Change-Set");
  ASSERT_FALSE(undo.empty());
  expectJSON(res, 200,
             R"({"change_set":)" + undo +
                 R"(,"restored":3})"
                 "\n");
  EXPECT_EQ(actuals(), before);
  // The rows go back in the reverse order of the batch's changes, each recorded with the
  // batch's images the other way round: before it the row the batch left, after it the row
  // from before the batch.
  // (The entries as the trail's list gives them: a batch's may be stored packed.)
  auto changes = [&](const std::string& cs, bool swapped) {
    const std::string body = changeSetEntries(srv_.port(), cs);
    static const std::regex kEntry(
        R"re("action":"([^"]*)","table":"([^"]*)","row_id":([0-9]+),"before":(null|\{[^}]*\}),)re"
        R"re("after":(null|\{[^}]*\}))re");
    std::vector<std::string> out;
    for (auto m = std::sregex_iterator(body.begin(), body.end(), kEntry);
         m != std::sregex_iterator(); ++m) {
      const std::smatch& e = *m;
      out.push_back((swapped ? std::string("revert") : e[1].str()) + " " + e[2].str() + " " +
                    e[3].str() + " " +
                    (swapped ? e[5].str() + " " + e[4].str() : e[4].str() + " " + e[5].str()));
    }
    return out;
  };
  auto batchChanges = changes(batch, true);
  ASSERT_EQ(batchChanges.size(), 3u);
  std::reverse(batchChanges.begin(), batchChanges.end());
  EXPECT_EQ(changes(undo, false), batchChanges);

  // The revert is a change set of its own: reverting it makes the import again.
  const HttpResponse redo = revert(undo);
  ASSERT_EQ(redo.status, 200) << redo.body;
  EXPECT_EQ(actuals(), imported);
}

// A replacing batch deletes the figures of its months that it leaves out; its revert brings
// them back with their ids, and takes out the one it added.
TEST_F(RevertTest, AReplacingBatchRevertedBringsBackWhatItDeleted) {
  change("POST", "/api/v1/actuals/batch", kBatch);
  const auto before = actuals();
  const std::string replace = change(
      "POST", "/api/v1/actuals/batch?mode=replace",
      R"([{"dept_code":"ENG","gl_code":"5000","fiscal_year":2026,"fiscal_period":3,"amount":4}])");
  ASSERT_EQ(queryValue(srv_.dbPath(), "SELECT count(*) FROM actuals WHERE department_id = 1"), "1");
  const HttpResponse res = revert(replace);
  expectJSON(res, 200,
             R"({"change_set":)" + res.header("X-Change-Set") +
                 R"(,"restored":3})"
                 "\n");
  EXPECT_EQ(actuals(), before);
}

TEST_F(RevertTest, ALaterChangeRefusesTheRevertUnlessForced) {
  change("POST", "/api/v1/actuals/ingest", kIngest);
  const auto before = actuals();
  const std::string batch = change("POST", "/api/v1/actuals/batch", kBatch);
  const std::string later = change(
      "POST", "/api/v1/actuals/ingest",
      R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"SALES","gl_code":"4000","amount":1})");
  const auto now = actuals();
  const std::string sales = queryValue(
      srv_.dbPath(), "SELECT id FROM actuals WHERE department_id = 2 AND gl_account_id = 1");

  for (const std::string query : {"", "?force=false"}) {
    SCOPED_TRACE(query);
    const HttpResponse res = revert(batch, query);
    expectJSON(res, 409,
               R"({"error":"rows of change set )" + batch +
                   R"( have changed since; force=true reverts them all the same",)"
                   R"("rows":[{"table":"actuals","row_id":)" +
                   sales + R"(,"change_set":)" + later + "}]}\n");
    EXPECT_FALSE(res.hasHeader("X-Change-Set"));
    EXPECT_EQ(actuals(), now);
  }
  const HttpResponse forced = revert(batch, "?force=true");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(actuals(), before);
}

TEST_F(RevertTest, UnknownIdsBadParametersAndSchemaRules) {
  expectJSON(revert("999999"), 404, errorJSON("change set 999999 not found"));
  expectJSON(revert("x"), 400, errorJSON("invalid id"));
  expectJSON(revert("1", "?force=yes"), 400,
             errorJSON(R"(invalid query parameter \"force\": must be true or false)"));

  // A department, and later a budget line of it: the department can't go while the line is
  // there, and nothing changes.
  const std::string dept =
      change("POST", "/api/v1/departments", R"({"code":"OPS","name":"Operations"})");
  change("POST", "/api/v1/budgets",
         R"({"fiscal_year":2026,"fiscal_period":1,"version":"original","department_id":6,)"
         R"("gl_account_id":8,"amount":5,"created_by":"x"})");
  const std::string entries = queryValue(srv_.dbPath(), "SELECT count(*) FROM audit");
  // The store's own text: SQLite's, or PostgreSQL's.
  const std::string refusal =
      onPostgres() ? R"(update or delete on table \"departments\" violates foreign key )"
                     R"(constraint \"budgets_department_id_fkey\" on table \"budgets\" )"
                     "(SQLSTATE 23503)"
                   : "constraint failed: FOREIGN KEY constraint failed (787)";
  expectJSON(revert(dept), 409,
             errorJSON("change set " + dept + " cannot be reverted: departments 6: " + refusal));
  EXPECT_EQ(queryValue(srv_.dbPath(), "SELECT count(*) FROM departments WHERE id = 6"), "1");
  EXPECT_EQ(queryValue(srv_.dbPath(), "SELECT count(*) FROM audit"), entries);
}

// On PostgreSQL a revert takes the trail's order before it reads the trail, and waits for the
// writer before it however long that one's transaction runs, as every write there does.
TEST_F(RevertTest, OnPostgresARevertWaitsForTheWriterBeforeIt) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL's lock waits";
  const std::string cs = change("POST", "/api/v1/actuals/ingest", kIngest);
  DatabaseFile other(srv_.dbPath());
  // An audited change of another session holds the trail's order until its commit.
  ASSERT_EQ(other.exec("BEGIN; INSERT INTO departments (code, name) VALUES ('HOLD', 'held')"), "");
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    other.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse res = revert(cs);
  const auto waited = std::chrono::steady_clock::now() - start;
  commit.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_GE(waited, std::chrono::seconds(6)) << "it did not wait for the commit";
}

}  // namespace
}  // namespace vantrel::apitest
