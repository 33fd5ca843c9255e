// The live alert stream over real sockets: its snapshot, the events after changes, reconnects,
// slow clients and the end at shutdown.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "event_stream.hpp"
#include "support/database_file.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using support::HttpResponse;
using support::ServerProcess;

constexpr const char* kStream = "/api/v1/variance/alerts/stream";
constexpr const char* kAlerts = "/api/v1/variance/alerts";

// Seeded ids: ENG 1, SALES 2; GL accounts 4000 is 1, 4100 is 2, 5000 is 3.
const std::string kEng4000 =
    R"({"gl_code":"4000","description":"Subscription Revenue","budget":400,"actual":500,)"
    R"("variance_pct":25,"status":"favourable","department":"ENG"})";

class AlertStreamApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }

  int port() const { return server_->port(); }

  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body = "", const support::HeaderList& headers = {}) const {
    return support::request(port(), method, target, body, headers);
  }
  // A budget line and its id.
  std::string budget(int dept, int period, int gl, const std::string& amount) const {
    const auto res = send("POST", "/api/v1/budgets",
                          R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                              R"(,"version":"original","department_id":)" + std::to_string(dept) +
                              R"(,"gl_account_id":)" + std::to_string(gl) + R"(,"amount":)" +
                              amount + R"(,"currency":"DKK","created_by":"test"})");
    EXPECT_EQ(res.status, 201) << res.body;
    const auto at = res.body.find("\"id\":");
    return res.body.substr(at + 5, res.body.find_first_of(",}", at) - at - 5);
  }
  void ingest(const std::string& dept, int period, const std::string& gl,
              const std::string& amount) const {
    const auto res = send("POST", "/api/v1/actuals/ingest",
                          R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                              R"(,"dept_code":")" + dept + R"(","gl_code":")" + gl +
                              R"(","amount":)" + amount + R"(,"currency":"DKK","source":"t"})");
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // An open stream with its head read and checked.
  std::unique_ptr<EventStream> stream(const std::string& query, EventStream::Options o = {}) const {
    auto s = std::make_unique<EventStream>(port(), std::string(kStream) + query, std::move(o));
    EXPECT_TRUE(s->open());
    EXPECT_TRUE(s->readHead());
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s->header("Cache-Control"), "no-cache");
    return s;
  }
  // The next event, which must be of `kind`.
  static StreamEvent expectEvent(EventStream& s, const std::string& kind) {
    auto e = s.next();
    EXPECT_TRUE(e) << "no " << kind << " event";
    if (!e) return {};
    EXPECT_EQ(e->event, kind) << e->data;
    return *e;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AlertStreamApiTest, SnapshotThenAlertAndClearAfterEachKindOfChange) {
  const std::string line = budget(1, 3, 1, "400");
  ingest("ENG", 3, "4000", "400");
  auto eng = stream("?year=2026&period=3&dept=ENG");
  auto sales = stream("?year=2026&period=3&dept=SALES&threshold=1");
  const auto first = expectEvent(*eng, "snapshot");
  EXPECT_EQ(first.data, "[]");
  expectEvent(*sales, "snapshot");

  // An ingest moves the line into the alerts.
  ingest("ENG", 3, "4000", "500");
  const auto entered = expectEvent(*eng, "alert");
  EXPECT_EQ(entered.data, kEng4000);
  EXPECT_GT(std::stoll(entered.id), std::stoll(first.id));

  // A budget change takes it out again; the clear carries the line as it last was.
  ASSERT_EQ(send("PUT", "/api/v1/budgets/" + line, R"({"version":"original","amount":500})").status,
            200);
  const auto cleared = expectEvent(*eng, "clear");
  EXPECT_EQ(cleared.data, kEng4000);
  EXPECT_GT(std::stoll(cleared.id), std::stoll(entered.id));

  // A batch brings it back with other figures.
  ASSERT_EQ(send("POST", "/api/v1/actuals/batch",
                 "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\r\n"
                 "ENG,4000,2026,3,1000,DKK,b\r\n",
                 {{"Content-Type", "text/csv"}})
                .status,
            200);
  const auto back = expectEvent(*eng, "alert");
  EXPECT_NE(back.data.find(R"("actual":1000,"variance_pct":100,)"), std::string::npos) << back.data;

  // SALES saw none of it: its first event is for its own change, made after all of ENG's.
  budget(2, 3, 3, "100");
  ingest("SALES", 3, "5000", "150");
  const auto own = expectEvent(*sales, "alert");
  EXPECT_NE(own.data.find(R"("department":"SALES")"), std::string::npos) << own.data;
}

TEST_F(AlertStreamApiTest, SnapshotIsTheAlertsAnswerForTheSameQuery) {
  budget(1, 3, 1, "400");
  budget(1, 3, 2, "400");
  ingest("ENG", 3, "4000", "500");
  ingest("ENG", 3, "4100", "401");
  // Odd values fall back as the alerts answer's do; none is refused.
  const std::string queries[] = {
      "?year=2026&period=3&dept=ENG",
      "?year=2026&period=3&dept=ENG&threshold=0.1",
      "?year=%2B2026&period=03&dept=ENG&threshold=abc",
      "?year=2026&period=3&dept=ENG&threshold=-0",
      "?year=2026&period=3&dept=ENG&version=",
      "?year=x&period=3&dept=ENG",
      "?year=2026&period=3",
      "",
  };
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const auto alerts = send("GET", std::string(kAlerts) + q);
    ASSERT_EQ(alerts.status, 200);
    auto s = stream(q);
    const auto snap = expectEvent(*s, "snapshot");
    EXPECT_EQ(snap.data + "\n", alerts.body == "null\n" ? "[]\n" : alerts.body);
  }
}

TEST_F(AlertStreamApiTest, LastEventIdReplaysWhatWasMissedOrGivesASnapshot) {
  budget(1, 3, 1, "400");
  const std::string q = "?year=2026&period=3&dept=ENG";
  auto watcher = stream(q);
  expectEvent(*watcher, "snapshot");
  std::string seen;
  {
    auto leaving = stream(q);
    seen = expectEvent(*leaving, "snapshot").id;
  }
  // Each change is seen before the next: two changes that commit before the feed looks give
  // one event, for the state after both.
  ingest("ENG", 3, "4000", "500");
  const auto missed1 = expectEvent(*watcher, "alert");
  ingest("ENG", 3, "4000", "600");
  const auto missed2 = expectEvent(*watcher, "alert");

  {
    auto back = stream(q, {.headers = {{"Last-Event-ID", seen}}});
    const auto e1 = expectEvent(*back, "alert");
    const auto e2 = expectEvent(*back, "alert");
    EXPECT_EQ(e1.id + e1.data, missed1.id + missed1.data);
    EXPECT_EQ(e2.id + e2.data, missed2.id + missed2.data);
  }
  {
    // Up to date: nothing until the next change.
    auto current = stream(q, {.headers = {{"Last-Event-ID", missed2.id}}});
    ingest("ENG", 3, "4000", "700");
    const auto e3 = expectEvent(*current, "alert");
    EXPECT_NE(e3.data.find(R"("actual":700)"), std::string::npos) << e3.data;
    EXPECT_EQ(e3.id, expectEvent(*watcher, "alert").id);
  }
  // Before the history, after the latest, or not an id: a fresh snapshot.
  for (const std::string& id : {std::string("1"), std::to_string(std::stoll(missed2.id) + 1000000),
                                std::string("abc"), std::string("-5"), std::string("")}) {
    SCOPED_TRACE(id);
    auto fresh = stream(q, {.headers = {{"Last-Event-ID", id}}});
    const auto snap = expectEvent(*fresh, "snapshot");
    EXPECT_NE(snap.data.find(R"("actual":700)"), std::string::npos) << snap.data;
  }
}

TEST_F(AlertStreamApiTest, ChangesByAnotherProcessReachTheStream) {
  budget(1, 3, 1, "400");
  ingest("ENG", 3, "4000", "400");
  auto s = stream("?year=2026&period=3&dept=ENG");
  expectEvent(*s, "snapshot");
  support::DatabaseFile file(server_->dbPath());
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file.exec("UPDATE actuals SET amount = 500 WHERE gl_account_id = 1"), "");
  EXPECT_EQ(expectEvent(*s, "alert").data, kEng4000);
}

TEST_F(AlertStreamApiTest, EverySubscriberOfASelectionGetsTheSameEventsInOrder) {
  // Enough streams to land on every I/O loop; each change goes to all of them as shared bytes.
  constexpr int kStreams = 40;
  budget(1, 3, 1, "400");
  std::vector<std::unique_ptr<EventStream>> streams;
  std::string snapshotId;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(stream("?year=2026&period=3&dept=ENG"));
    const auto snap = expectEvent(*streams.back(), "snapshot");
    if (i == 0) snapshotId = snap.id;
    EXPECT_EQ(snap.id, snapshotId);
  }
  // Changes in quick succession (some may go out together, as one change from the state
  // before to the state after): every stream sees the same events, ending with the last.
  const std::vector<std::string> amounts = {"500", "600", "400", "700"};
  for (const auto& a : amounts) ingest("ENG", 3, "4000", a);
  std::vector<StreamEvent> first;
  for (int i = 0; i < kStreams; ++i) {
    std::vector<StreamEvent> seen;
    while (seen.empty() || seen.back().data.find("\"actual\":700,") == std::string::npos) {
      auto e = streams[static_cast<std::size_t>(i)]->next();
      ASSERT_TRUE(e) << "stream " << i << " after " << seen.size() << " events";
      seen.push_back(*e);
    }
    if (i == 0) {
      first = seen;
      for (std::size_t k = 1; k < first.size(); ++k) {
        EXPECT_GT(std::stoll(first[k].id), std::stoll(first[k - 1].id));
      }
      continue;
    }
    ASSERT_EQ(seen.size(), first.size()) << "stream " << i;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k].id, first[k].id) << "stream " << i;
      EXPECT_EQ(seen[k].event, first[k].event) << "stream " << i;
      EXPECT_EQ(seen[k].data, first[k].data) << "stream " << i;
    }
  }
}

TEST_F(AlertStreamApiTest, ASlowSubscriberIsDroppedWhileOthersAndWritesGoOn) {
  // 100 lines, all of which each batch moves: 100 events a batch.
  constexpr int kLines = 100;
  std::string budgets =
      "dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency,notes,"
      "created_by\r\n";
  for (int i = 0; i < kLines; ++i) {
    const std::string code = std::to_string(7000 + i);
    ASSERT_EQ(
        send("POST", "/api/v1/gl-accounts",
             R"({"code":")" + code + R"(","description":"Line )" + code + R"(","type":"opex"})")
            .status,
        201);
    budgets += "ENG," + code + ",2026,4,original,100,DKK,,t\r\n";
  }
  ASSERT_EQ(send("POST", "/api/v1/budgets/batch", budgets, {{"Content-Type", "text/csv"}}).status,
            200);
  const std::string q = "?year=2026&period=4&dept=ENG&threshold=0";
  auto slow = stream(q, {.headers = {}, .receiveBuffer = 4096});
  auto fast = stream(q);
  expectEvent(*fast, "snapshot");

  // Far more than the slow client's buffers and the server's limit for it hold.
  constexpr int kRounds = 40;
  std::vector<std::string> ids;
  for (int round = 1; round <= kRounds; ++round) {
    std::string actuals = "dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\r\n";
    for (int i = 0; i < kLines; ++i) {
      actuals += "ENG," + std::to_string(7000 + i) + ",2026,4," + std::to_string(100 + round) +
                 ",DKK,r\r\n";
    }
    ASSERT_EQ(send("POST", "/api/v1/actuals/batch", actuals, {{"Content-Type", "text/csv"}}).status,
              200);
    // The fast client gets every event of the round, in order.
    for (int i = 0; i < kLines; ++i) {
      const auto e = fast->next();
      ASSERT_TRUE(e) << "round " << round << " line " << i;
      ASSERT_EQ(e->event, "alert");
      ids.push_back(e->id);
      ASSERT_NE(e->data.find("\"actual\":" + std::to_string(100 + round) + ","), std::string::npos)
          << e->data;
    }
  }
  // The slow one was cut off: what it was sent ends without the body's end.
  EXPECT_TRUE(slow->endsWithin(20s));
  EXPECT_FALSE(slow->endedCleanly());

  // The selection's history keeps its latest events only: a client back from before them gets
  // a snapshot, one within them the rest, in order.
  auto early = stream(q, {.headers = {{"Last-Event-ID", ids.front()}}});
  const auto snap = expectEvent(*early, "snapshot");
  EXPECT_NE(snap.data.find("\"actual\":" + std::to_string(100 + kRounds) + ","), std::string::npos);
  const std::size_t back = ids.size() - 10;
  auto recent = stream(q, {.headers = {{"Last-Event-ID", ids[back - 1]}}});
  for (std::size_t i = back; i < ids.size(); ++i) {
    EXPECT_EQ(expectEvent(*recent, "alert").id, ids[i]);
  }
}

TEST_F(AlertStreamApiTest, GracefulShutdownEndsTheStreams) {
  auto a = stream("?year=2026&period=3&dept=ENG");
  auto b = stream("?year=2026&period=4&dept=SALES");
  expectEvent(*a, "snapshot");
  expectEvent(*b, "snapshot");
  server_->signal(SIGTERM);
  for (EventStream* s : {a.get(), b.get()}) {
    EXPECT_TRUE(s->endsWithin(10s));
    EXPECT_TRUE(s->endedCleanly());
  }
  const auto status = server_->wait(20s);
  EXPECT_TRUE(status.exited && status.code == 0) << server_->stderrText();
}

}  // namespace
}  // namespace vantrel::apitest
