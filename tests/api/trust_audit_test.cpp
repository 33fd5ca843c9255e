// The audit trail over the real binary: each kind of change (budget lines, departments,
// accounts, actuals, every row of a batch, locks) recorded as one change set with exact
// before and after rows, named in X-Change-Set and in a batch's answer; the actor of a token;
// the trail's filters and paging.

#include <gtest/gtest.h>

#include <regex>
#include <set>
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

// One expected entry, without its id and change set.
struct Entry {
  // rowId, before and after are raw JSON text placed without quotes, so "null" means a JSON null;
  // action and table are plain words that get their quotes in entries().
  std::string action, table, rowId, before, after;
};

// The trail's answer for the change set numbered `cs`: its entries have the ids from `cs` on.
std::string entries(const std::string& cs, const std::vector<Entry>& want) {
  // Ids count up from the change set's own number: with cs "40" and three entries they are 40, 41
  // and 42. The actor is fixed as empty and times as T, so this suits only requests made without a
  // token and answers whose times are masked. A cs that is not a number makes std::stol throw,
  // hence the checks for a missing header before the calls.
  std::string out = "[";
  long id = std::stol(cs);
  for (const Entry& e : want) {
    // A size above 1 means an entry already follows the opening bracket, so no comma is put before
    // the first one.
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + std::to_string(id++) + R"(,"change_set":)" + cs +
           R"(,"at":"T","actor":"","action":")" + e.action + R"(","table":")" + e.table +
           R"(","row_id":)" + e.rowId + R"(,"before":)" + e.before + R"(,"after":)" + e.after + "}";
  }
  return out + "]\n";
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.waitReady()) << srv_.stderrText(); }

  // Passes no token, so changes made through it are recorded with an empty actor, as entries()
  // expects.
  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return request(srv_.port(), method, target, body);
  }
  // Reads the database directly beside the running service, which gives the tests a source of
  // truth other than the API they check.
  std::string sql(const std::string& statement) { return queryValue(srv_.dbPath(), statement); }

  ServerProcess srv_;
};

TEST_F(AuditTest, EveryKindOfChangeIsOneChangeSetWithTheExactRows) {
  // The ids in these rows are literal, 6 here and 13 for the account, so the test needs a freshly
  // seeded store in which no other department or account was added first.
  const std::string ops =
      R"({"id":6,"code":"OPS","name":"Operations","cost_center":"CC-600","active":1,)"
      R"("created_at":"T"})";
  const std::string ops2 =
      R"({"id":6,"code":"OPS","name":"Ops \u0026 Platform","cost_center":"","active":1,)"
      R"("created_at":"T"})";
  const std::string depreciation =
      R"({"id":13,"code":"7100","description":"Depreciation","type":"capex","favour_high":0,)"
      R"("active":1})";
  const std::string depreciation2 =
      R"({"id":13,"code":"7100","description":"Depreciation \u003cfixed\u003e","type":"opex",)"
      R"("favour_high":0,"active":1})";
  const std::string line =
      R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
      R"("gl_account_id":8,"amount":1234.5,"currency":"DKK","notes":"seats","created_by":"alice",)"
      R"("created_at":"T","updated_at":"T"})";
  // The PUT sends only amount, notes and version; currency and created_by must come through
  // unchanged. 0.30000000000000004 needs all 17 digits to survive, so any rounding on the way into
  // the trail shows up.
  const std::string line2 =
      R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":1,)"
      R"("gl_account_id":8,"amount":0.30000000000000004,"currency":"DKK",)"
      R"("notes":"more \u003cseats\u003e","created_by":"alice","created_at":"T","updated_at":"T"})";
  // Builds an actual's row image from strings put in as they are, so an amount is given in the
  // form the trail prints, such as 1e-7, and ids and periods carry no quotes.
  auto actual = [](const std::string& id, const std::string& period, const std::string& dept,
                   const std::string& gl, const std::string& amount, const std::string& currency,
                   const std::string& source) {
    return R"({"id":)" + id + R"(,"fiscal_year":2026,"fiscal_period":)" + period +
           R"(,"department_id":)" + dept + R"(,"gl_account_id":)" + gl + R"(,"amount":)" + amount +
           R"(,"currency":")" + currency + R"(","source":")" + source + R"(","ingested_at":"T"})";
  };
  // The id of the actual with this key, once the step has stored it.
  auto actualID = [&](const std::string& period, const std::string& dept, const std::string& gl) {
    // Department, account and period identify one actual within the year, so this finds a single
    // row. It must run while that row exists: after the insert and before any delete.
    return sql("SELECT id FROM actuals WHERE fiscal_year = 2026 AND fiscal_period = " + period +
               " AND department_id = " + dept + " AND gl_account_id = " + gl);
  };

  // The expected entries come from a function rather than a value because some contain row ids
  // that exist only after the request has run.
  struct Step {
    std::string name, method, target, body;
    int status;
    std::function<std::vector<Entry>()> want;  // read after the step, when ids are known
  };
  std::string deleted5000;  // the row the replacing batch deletes, read before it runs
  // The order is part of the test: a row's "after" in one step is its "before" in the next, as
  // ops, ops2 and then null show for the department. A step moved or dropped breaks the ones that
  // follow it.
  const Step steps[] = {
      {"department created", "POST", "/api/v1/departments",
       R"({"code":"OPS","name":"Operations","cost_center":"CC-600"})", 201,
       [&] {
         return std::vector<Entry>{{"upsert", "departments", "6", "null", ops}};
       }},
      {"department updated by its code", "POST", "/api/v1/departments",
       R"({"code":"OPS","name":"Ops & Platform"})", 201,
       [&] {
         // Creating and updating share the action "upsert" and the status 201; only a "before"
         // other than null tells the update apart.
         return std::vector<Entry>{{"upsert", "departments", "6", ops, ops2}};
       }},
      {"department deleted", "DELETE", "/api/v1/departments/6", "", 204,
       [&] {
         return std::vector<Entry>{{"delete", "departments", "6", ops2, "null"}};
       }},
      {"account created", "POST", "/api/v1/gl-accounts",
       R"({"code":"7100","description":"Depreciation","type":"capex"})", 201,
       [&] {
         return std::vector<Entry>{{"upsert", "gl_accounts", "13", "null", depreciation}};
       }},
      {"account updated by its code", "POST", "/api/v1/gl-accounts",
       R"({"code":"7100","description":"Depreciation <fixed>","type":"opex"})", 201,
       [&] {
         return std::vector<Entry>{{"upsert", "gl_accounts", "13", depreciation, depreciation2}};
       }},
      {"account deleted", "DELETE", "/api/v1/gl-accounts/13", "", 204,
       [&] {
         return std::vector<Entry>{{"delete", "gl_accounts", "13", depreciation2, "null"}};
       }},
      {"budget line created", "POST", "/api/v1/budgets",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
       R"("gl_account_id":8,"amount":1234.5,"currency":"DKK","notes":"seats","created_by":"alice"})",
       201,
       [&] {
         return std::vector<Entry>{{"create", "budgets", "1", "null", line}};
       }},
      {"budget line updated", "PUT", "/api/v1/budgets/1",
       R"({"amount":0.30000000000000004,"notes":"more <seats>","version":"forecast_1"})", 200,
       [&] {
         return std::vector<Entry>{{"update", "budgets", "1", line, line2}};
       }},
      {"budget line deleted", "DELETE", "/api/v1/budgets/1", "", 204,
       [&] {
         return std::vector<Entry>{{"delete", "budgets", "1", line2, "null"}};
       }},
      {"actual ingested", "POST", "/api/v1/actuals/ingest",
       R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
       R"("amount":9800.25,"currency":"DKK","source":"ledger"})",
       201,
       [&] {
         const std::string id = actualID("3", "1", "8");
         return std::vector<Entry>{{"ingest", "actuals", id, "null",
                                    actual(id, "3", "1", "8", "9800.25", "DKK", "ledger")}};
       }},
      {"actual replaced", "POST", "/api/v1/actuals/ingest",
       R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
       R"("amount":1e-7,"currency":"EUR","source":"fix"})",
       201,
       [&] {
         // Looked up again by key, and the same id is expected in both images, so a replacing
         // ingest must keep the row's id.
         const std::string id = actualID("3", "1", "8");
         // A replacing ingest keeps the first currency.
         return std::vector<Entry>{{"replace", "actuals", id,
                                    actual(id, "3", "1", "8", "9800.25", "DKK", "ledger"),
                                    actual(id, "3", "1", "8", "1e-7", "DKK", "fix")}};
       }},
      // The first figure of a new file has the id 1.
      {"actual deleted", "DELETE", "/api/v1/actuals/1", "", 204,
       [&] {
         // The id is written out because the row is gone by the time this runs, and a lookup by
         // key would find nothing.
         return std::vector<Entry>{
             {"delete", "actuals", "1", actual("1", "3", "1", "8", "1e-7", "DKK", "fix"), "null"}};
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The highest id before the request marks where its own entries begin; coalesce gives 0 for an
    // empty trail.
    const std::string last = sql("SELECT coalesce(max(id), 0) FROM audit");
    const HttpResponse res = send(step.method, step.target, step.body);
    ASSERT_EQ(res.status, step.status) << res.body;
    const std::string cs = res.header("X-Change-Set");
    // Must stop the test here, since entries() turns this text into a number.
    ASSERT_FALSE(cs.empty()) << "no X-Change-Set";
    const std::vector<Entry> want = step.want();
    EXPECT_EQ(changeSetEntries(srv_.port(), cs), entries(cs, want));
    // The request wrote these entries and no others: one change set.
    EXPECT_EQ(sql("SELECT count(*) FROM audit WHERE id > " + last), std::to_string(want.size()));
  }

  // Every row of a batch, in the batch's one change set, which its answer names as well.
  const std::string batch =
      R"([{"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,"fiscal_period":4,"amount":10.5,)"
      R"("currency":"DKK","source":"f"},{"dept_code":"ENG","gl_code":"5000","fiscal_year":2026,)"
      R"("fiscal_period":4,"amount":7,"currency":"DKK","source":"f"},{"dept_code":"SALES",)"
      R"("gl_code":"6100","fiscal_year":2026,"fiscal_period":4,"amount":11,"currency":"DKK",)"
      R"("source":"f"}])";
  HttpResponse res = send("POST", "/api/v1/actuals/batch", batch);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string cs = res.header("X-Change-Set");
  // The number in the body is the same one as in the header, written without quotes.
  EXPECT_EQ(res.body, R"({"rows":3,"inserted":3,"updated":0,"unchanged":0,"deleted":0,)"
                      R"("dry_run":false,"change_set":)" +
                          cs + "}\n");
  // In the expected rows, account ids 5, 3 and 8 stand for 6100, 5000 and 6300, and department ids
  // 1 and 2 for ENG and SALES. eng5000 has to be read now, because the replacing batch deletes
  // that row and its entry still needs the id.
  const std::string eng6100 = actualID("4", "1", "5"), eng5000 = actualID("4", "1", "3"),
                    sales6100 = actualID("4", "2", "5");
  // The entries follow the order of the rows in the request, not the order of their keys.
  EXPECT_EQ(changeSetEntries(srv_.port(), cs),
            entries(cs, {{"ingest", "actuals", eng6100, "null",
                          actual(eng6100, "4", "1", "5", "10.5", "DKK", "f")},
                         {"ingest", "actuals", eng5000, "null",
                          actual(eng5000, "4", "1", "3", "7", "DKK", "f")},
                         {"ingest", "actuals", sales6100, "null",
                          actual(sales6100, "4", "2", "5", "11", "DKK", "f")}}));

  // A replacing batch: the row it leaves out of ENG's month goes first, then its rows in order.
  const std::string replace =
      R"([{"dept_code":"ENG","gl_code":"6100","fiscal_year":2026,"fiscal_period":4,"amount":12,)"
      R"("currency":"DKK","source":"g"},{"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,)"
      R"("fiscal_period":4,"amount":1,"currency":"DKK","source":"g"}])";
  // Replacing reaches only the departments and months the batch names. SALES has a row in the same
  // month but none in this batch, so no delete is expected for it.
  res = send("POST", "/api/v1/actuals/batch?mode=replace", replace);
  ASSERT_EQ(res.status, 200) << res.body;
  cs = res.header("X-Change-Set");
  const std::string eng6300 = actualID("4", "1", "8");
  // With cs as N, the delete of 5000 is entry N, the replaced 6100 is N+1 and the new 6300 is N+2.
  // 6100 keeps its id and its "before" is the 10.5 from the previous batch.
  EXPECT_EQ(
      changeSetEntries(srv_.port(), cs),
      entries(
          cs,
          {{"delete", "actuals", eng5000, actual(eng5000, "4", "1", "3", "7", "DKK", "f"), "null"},
           {"replace", "actuals", eng6100, actual(eng6100, "4", "1", "5", "10.5", "DKK", "f"),
            actual(eng6100, "4", "1", "5", "12", "DKK", "g")},
           {"ingest", "actuals", eng6300, "null",
            actual(eng6300, "4", "1", "8", "1", "DKK", "g")}}));

  // A dry run and a batch that changes nothing make no change set.
  for (const std::string target :
       {"/api/v1/actuals/batch?dry_run=true", "/api/v1/actuals/batch?mode=replace"}) {
    // The second target repeats the batch that was just applied, so every row already has the
    // values sent and nothing is left out of the month.
    SCOPED_TRACE(target);
    const std::string before = sql("SELECT count(*) FROM audit");
    res = send("POST", target, replace);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_FALSE(res.hasHeader("X-Change-Set"));
    // The field stays in the answer as null instead of being dropped, and it is the last one.
    EXPECT_TRUE(res.body.ends_with(R"(,"change_set":null})"
                                   "\n"))
        << res.body;
    // The missing header alone would not show that nothing was written; the unchanged count does.
    EXPECT_EQ(sql("SELECT count(*) FROM audit"), before);
  }

  res = send(
      "POST", "/api/v1/budgets/batch",
      R"([{"dept_code":"ENG","gl_code":"6300","fiscal_year":2026,"fiscal_period":6,)"
      R"("version":"forecast_2","amount":12000,"currency":"DKK","notes":"n","created_by":"bo"}])");
  ASSERT_EQ(res.status, 200) << res.body;
  cs = res.header("X-Change-Set");
  // The period is enough to find the line, since the one budget line made earlier was in period 3
  // and has been deleted.
  const std::string budget = sql("SELECT id FROM budgets WHERE fiscal_period = 6");
  EXPECT_EQ(changeSetEntries(srv_.port(), cs),
            entries(cs, {{"create", "budgets", budget, "null",
                          R"({"id":)" + budget +
                              R"(,"fiscal_year":2026,"fiscal_period":6,"version":"forecast_2",)"
                              R"("department_id":1,"gl_account_id":8,"amount":12000,)"
                              R"("currency":"DKK","notes":"n","created_by":"bo",)"
                              R"("created_at":"T","updated_at":"T"})"}}));

  // Locks, and their removal.
  res = send("POST", "/api/v1/locks",
             R"({"fiscal_year":2026,"fiscal_period":9,"version":"forecast_2"})");
  ASSERT_EQ(res.status, 201) << res.body;
  // locked_by is empty because the request carries no token; the test of the actor below covers
  // the named case.
  const std::string lock =
      R"({"id":1,"fiscal_year":2026,"fiscal_period":9,"version":"forecast_2","locked_at":"T",)"
      R"("locked_by":""})";
  cs = res.header("X-Change-Set");
  EXPECT_EQ(changeSetEntries(srv_.port(), cs),
            entries(cs, {{"lock", "period_locks", "1", "null", lock}}));
  res = send("DELETE", "/api/v1/locks/1");
  ASSERT_EQ(res.status, 204) << res.body;
  cs = res.header("X-Change-Set");
  // The lock's image moves from "after" to "before", so the trail still tells what was locked once
  // the row is gone.
  EXPECT_EQ(changeSetEntries(srv_.port(), cs),
            entries(cs, {{"unlock", "period_locks", "1", lock, "null"}}));

  // What changed nothing has no change set: reads, refusals, an unknown id.
  for (const auto& [method, target] :
       {std::pair{"GET", "/api/v1/departments"}, std::pair{"DELETE", "/api/v1/budgets/77"},
        std::pair{"POST", "/api/v1/locks"}}) {
    SCOPED_TRACE(target);
    // The DELETE names an id that no budget line has, and the POST goes out with an empty body, so
    // neither can change anything.
    EXPECT_FALSE(send(method, target).hasHeader("X-Change-Set"));
  }
}

TEST_F(AuditTest, TheActorIsTheTokensNameAndTheLockHolderToo) {
  const std::string token = makeToken(srv_, "controller", "admin");
  // The token goes along with the reads of the trail further down as well, not only with this
  // change.
  HttpResponse res = request(srv_.port(), "POST", "/api/v1/locks",
                             R"({"fiscal_year":2026,"fiscal_period":1})", bearer(token));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_TRUE(res.body.ends_with(R"(,"locked_by":"controller"})"
                                 "\n"))
      << res.body;
  const std::string cs = res.header("X-Change-Set");
  const std::string entry = changeSetEntries(srv_.port(), cs, bearer(token));
  // Checks that the token's name reaches the entry itself, besides the locked_by column of the
  // lock.
  EXPECT_NE(entry.find(R"("actor":"controller","action":"lock")"), std::string::npos) << entry;
  // The trail by actor: the token's one change, not the seed rows the service made itself.
  const HttpResponse mine =
      request(srv_.port(), "GET", "/api/v1/audit?actor=controller", "", bearer(token));
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The actor's filter and the change set's filter must give the same text, which also proves that
  // this token has no second entry. Only this body needs masking here, as the helper's text
  // already has its times replaced.
  EXPECT_EQ(maskTimes(mine.body), entry);
}

TEST_F(AuditTest, FiltersAndPaging) {
  // Returns the change set's number. The status is checked with EXPECT because ASSERT returns from
  // the function without a value, which a lambda returning a string does not allow.
  auto ingest = [&](int period, const std::string& amount) {
    const HttpResponse res =
        send("POST", "/api/v1/actuals/ingest",
             R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                 R"(,"dept_code":"ENG","gl_code":"6300","amount":)" + amount + "}");
    EXPECT_EQ(res.status, 201) << res.body;
    return res.header("X-Change-Set");
  };
  // Three changes on two rows: the period 1 figure is stored and then replaced, and period 2 gets
  // its own. The filter by row id therefore has two entries to find and one to leave out.
  const std::string first = ingest(1, "1");
  ingest(1, "2");
  ingest(2, "3");
  const std::string id1 = sql("SELECT id FROM actuals WHERE fiscal_period = 1");
  // The time of the first change serves as a lower bound that is itself included, matching the >=
  // in the query it is compared with.
  const std::string mid = sql("SELECT at FROM audit WHERE change_set = " + first);

  // The ids of the entries a query answers, in order.
  auto ids = [&](const std::string& query) {
    const HttpResponse res = send("GET", "/api/v1/audit" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    // The pattern needs "change_set" straight after the id, so the ids of the row images nested in
    // "before" and "after", which are followed by other fields, are not picked up.
    static const std::regex kID(R"(\{"id":(\d+),"change_set")");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), kID);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  // Gives the expected ids straight from the table in ascending order, so each comparison checks
  // the order of the answer as well as its content.
  auto idsWhere = [&](const std::string& where) {
    return queryDatabase(srv_.dbPath(), "SELECT id FROM audit WHERE " + where + " ORDER BY id");
  };
  EXPECT_EQ(ids("?table=actuals"), idsWhere("table_name = 'actuals'"));
  EXPECT_EQ(ids("?table=actuals&id=" + id1),
            idsWhere("table_name = 'actuals' AND row_id = " + id1));
  // A single ingest has one entry, and its id is the change set's number, so the same text serves
  // as both filter and expected result.
  EXPECT_EQ(ids("?change_set=" + first), (std::vector<std::string>{first}));
  EXPECT_EQ(ids("?actor=nobody"), std::vector<std::string>{});
  EXPECT_EQ(ids("?since=" + mid + "&table=actuals"),
            idsWhere("table_name = 'actuals' AND at >= '" + mid + "'"));
  EXPECT_EQ(ids("?until=2000-01-01"), std::vector<std::string>{});
  // %2B is an encoded plus sign; a bare plus in a query is commonly read as a space and would
  // spoil the offset. All three ingests are later than this bound.
  EXPECT_EQ(ids("?since=2000-01-01T00:00:00%2B01:00&table=actuals").size(), 3u);

  // Pages follow their Link to the end.
  std::vector<std::string> paged;
  std::string target = "/api/v1/audit?table=actuals&limit=2";
  // Three entries at two to a page take two rounds. The limit of five keeps a Link that never ends
  // from hanging the test; the comparison at the end would then fail on repeated ids.
  for (int page = 0; page < 5 && !target.empty(); ++page) {
    const HttpResponse res = send("GET", target);
    ASSERT_EQ(res.status, 200) << res.body;
    // ids() takes only the query, so the path is cut off the front of the target, and the page is
    // requested a second time to read its ids.
    for (const std::string& id : ids(target.substr(std::string("/api/v1/audit").size()))) {
      paged.push_back(id);
    }
    std::smatch m;
    const std::string link = res.header("Link");
    // Without a next link the header does not match, the target becomes empty and the loop ends.
    // The match refers into link, so link has to be a named string that outlives it, and str()
    // copies the part kept.
    target = std::regex_match(link, m, std::regex(R"(<(.*)>; rel="next")")) ? m[1].str() : "";
  }
  EXPECT_EQ(paged, idsWhere("table_name = 'actuals'"));

  // The messages hold their inner quotes already escaped, as they stand in the JSON answer.
  // 2026-02-30 has the right shape but is no calendar date, and 10001 is one above the highest
  // limit.
  const std::pair<const char*, const char*> bad[] = {
      {"?table=tokens",
       R"(invalid query parameter \"table\": must be departments, gl_accounts, budgets, actuals or period_locks)"},
      {"?id=0", R"(invalid query parameter \"id\": must be an integer of 1 or more)"},
      {"?change_set=x",
       R"(invalid query parameter \"change_set\": must be an integer of 1 or more)"},
      {"?since=yesterday",
       R"(invalid query parameter \"since\": must be an RFC 3339 time or a date (YYYY-MM-DD))"},
      {"?until=2026-02-30",
       R"(invalid query parameter \"until\": must be an RFC 3339 time or a date (YYYY-MM-DD))"},
      {"?limit=10001", R"(invalid query parameter \"limit\": must be 1 to 10000)"},
  };
  for (const auto& [query, message] : bad) {
    SCOPED_TRACE(query);
    expectJSON(send("GET", std::string("/api/v1/audit") + query), 400, errorJSON(message));
  }
}

// Two instances on one database, each with writers of its own at once: every change set is
// its request's rows alone, its entries one after the other from the id that numbers it.
TEST(AuditInstances, WritersOnTwoInstancesAtOnceEachGetAContiguousChangeSet) {
  // Instance a is ready before b opens the same database. Being declared first, a is also
  // destroyed last, so the path b works on belongs to a process object that outlives it.
  ServerProcess a;
  ASSERT_TRUE(a.waitReady()) << a.stderrText();
  ServerProcess::Options o;
  o.dbPath = a.dbPath();
  ServerProcess b(o);
  ASSERT_TRUE(b.waitReady()) << b.stderrText();
  // Each writer takes its department by index, so kWriters must not exceed the four names in
  // depts.
  constexpr int kWriters = 4, kBatches = 8;
  const char* const depts[] = {"ENG", "SALES", "MKTG", "FINANCE"};
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed. Growing the outer vectors while writers run would break that.
  std::vector<std::vector<std::string>> changeSets(kWriters);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the join below.
    writers.emplace_back([&, w] {
      // Writers 0 and 2 use instance a, writers 1 and 3 use b, so there is competition both within
      // an instance and between the two.
      const int port = (w % 2 == 0 ? a : b).port();
      // A writer stops at its first failure and leaves the text in its slot, which the main thread
      // checks after the join.
      for (int i = 0; i < kBatches && errors[w].empty(); ++i) {
        // Three rows of the writer's own department, every month of them changed each time.
        std::string rows = "[";
        for (const char* gl : {"6100", "6300", "5000"}) {
          if (rows.size() > 1) rows += ',';
          // The amount runs from 1 to 8 over the batches. It has to differ each time, because a
          // batch that changes nothing gets no change set. The source names the writer, so a row
          // in the wrong change set can be recognised.
          rows += R"({"dept_code":")" + std::string(depts[w]) + R"(","gl_code":")" + gl +
                  R"(","fiscal_year":2026,"fiscal_period":2,"amount":)" + std::to_string(i + 1) +
                  R"(,"source":"w)" + std::to_string(w) + R"("})";
        }
        const HttpResponse res = request(port, "POST", "/api/v1/actuals/batch", rows + "]");
        if (res.status != 200 || res.header("X-Change-Set").empty()) {
          errors[w] = std::to_string(res.status) + " " + res.body;
        } else {
          changeSets[w].push_back(res.header("X-Change-Set"));
        }
      }
    });
  }
  // The results may be read only after every writer has finished.
  for (auto& t : writers) t.join();
  for (const auto& e : errors) ASSERT_EQ(e, "");
  std::set<std::string> seen;
  for (int w = 0; w < kWriters; ++w) {
    for (std::size_t batch = 0; batch < changeSets[w].size(); ++batch) {
      const std::string& cs = changeSets[w][batch];
      SCOPED_TRACE("change set " + cs);
      // insert reports false for a number already in the set, which would mean that two requests,
      // perhaps on different instances, were given the same change set.
      EXPECT_TRUE(seen.insert(cs).second) << "given twice";
      // Read through instance a for all writers, so it also has to show the changes made through
      // b.
      const std::string got = changeSetEntries(a.port(), cs);
      std::vector<std::string> ids;
      static const std::regex kEntry(R"re(\{"id":(\d+),"change_set":(\d+),)re");
      for (auto it = std::sregex_iterator(got.begin(), got.end(), kEntry);
           it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[2].str(), cs);
        ids.push_back((*it)[1].str());
      }
      // Ends the test on a wrong count, so that the loop below compares exactly one id for each of
      // the three rows.
      ASSERT_EQ(ids.size(), 3u) << got;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        // For change set 50 the ids must be 50, 51 and 52. A gap would mean that another writer's
        // entry got in between.
        EXPECT_EQ(std::stol(ids[k]), std::stol(cs) + static_cast<long>(k)) << got;
      }
      auto occurrences = [&](const std::string& text) {
        // Each search starts one character after the last hit, so the loop moves on and ends when
        // nothing more is found.
        std::size_t n = 0;
        for (auto at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
        return n;
      };
      // The writer's own rows alone: after each entry, and before it but in the first batch.
      const std::size_t images = batch == 0 ? 3 : 6;
      EXPECT_EQ(occurrences(R"("source":"w)" + std::to_string(w) + "\""), images) << got;
      // The same number for any source as for the writer's own leaves no room for a row from
      // another writer.
      EXPECT_EQ(occurrences(R"("source":")"), images) << got;
    }
  }
  // Every entry of the batches and no other, as the trail lists them (a batch's may be
  // stored many to a row).
  const HttpResponse all = request(a.port(), "GET", "/api/v1/audit?table=actuals&limit=10000");
  ASSERT_EQ(all.status, 200) << all.body;
  // This count hides the entries() helper from here to the end of the test.
  std::size_t entries = 0, anonymous = 0;
  // Counts the field inside the answer's text rather than rows in the table, because one stored
  // row may hold several entries.
  for (auto at = all.body.find(R"(,"change_set":)"); at != std::string::npos;
       at = all.body.find(R"(,"change_set":)", at + 1)) {
    ++entries;
  }
  for (auto at = all.body.find(R"("actor":"",)"); at != std::string::npos;
       at = all.body.find(R"("actor":"",)", at + 1)) {
    ++anonymous;
  }
  // 4 writers with 8 batches of 3 rows make 96 entries; a lost or extra one changes the total.
  EXPECT_EQ(entries, static_cast<std::size_t>(kWriters * kBatches * 3));
  // None of the writers sends a token, so the empty actor has to appear once for each entry.
  EXPECT_EQ(anonymous, entries);
}

}  // namespace
}  // namespace vantrel::apitest
