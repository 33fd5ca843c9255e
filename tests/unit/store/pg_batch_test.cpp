// A batch of reads on PostgreSQL (Db::queryEach) against a real server (skipped without
// VANTREL_TEST_DATABASE_URL): each read gets its own rows and its own failure, and the one
// connection they share is left as usable as after single queries.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "store/pg_migrate.hpp"
#include "store/transaction.hpp"
#include "support/pg_database.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

class PgBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::pgClusterUrl().empty()) GTEST_SKIP() << "VANTREL_TEST_DATABASE_URL is not set";
    database_ = std::make_unique<support::PgDatabase>();
    ASSERT_FALSE(database_->url().empty()) << database_->error();
    // One connection: every batch and every query after it runs on the same session.
    auto db = ConnectPostgres(Context{}, PgSettings{database_->url(), 1});
    ASSERT_TRUE(db.has_value()) << db.error().text;
    db_ = std::move(*db);
    ASSERT_TRUE(MigratePostgres(*db_).has_value());
  }

  // A read that collects its rows' first column as text, "|"-joined; `stopAt` (> 0) makes the
  // callback fail at that row.
  struct Read {
    BatchQuery query;
    std::string rows;
    int stopAt = 0;
    int calls = 0;
    Read(std::string_view sql, std::vector<Arg> args, int stop = 0) : stopAt(stop) {
      query.sql = sql;
      query.args = std::move(args);
      query.fn = [this](const Row& row) -> Result<void> {
        if (++calls == stopAt) return fail("enough at " + std::to_string(calls));
        std::string v;
        if (auto s = row.scan(0, v); !s) return s;
        rows += rows.empty() ? v : "|" + v;
        return {};
      };
    }
  };

  // Runs `reads` as one batch.
  Result<void> run(std::vector<std::unique_ptr<Read>>& reads, const Context& ctx = Context{}) {
    std::vector<BatchQuery*> qs;
    for (auto& r : reads) qs.push_back(&r->query);
    return db_->queryEach(ctx, qs);
  }

  // The session is as after single queries: not in a pipeline, no transaction left open.
  void expectUsable() {
    std::string got;
    auto r = db_->queryRow(Context{}, "SELECT 'plain'", {},
                           [&](const Row& row) { return row.scan(0, got); });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(got, "plain");
    auto t = db_->transact(Context{}, [](Transaction& txn) -> Result<TxnEnd> {
      if (auto e = txn.exec("SELECT 1"); !e) return fail(e.error());
      return TxnEnd::kCommit;
    });
    EXPECT_TRUE(t.has_value()) << t.error().text;
  }

  std::unique_ptr<support::PgDatabase> database_;
  std::unique_ptr<Db> db_;
};

TEST_F(PgBatchTest, EachReadGetsItsOwnRowsOrFailureAndLaterReadsDoNotRun) {
  constexpr std::string_view kSeries = "SELECT g::text FROM generate_series(?, ?) g";
  constexpr std::string_view kEcho = "SELECT ?::text || '-' || ?::text";
  constexpr std::string_view kDivide = "SELECT (10 / (3 - g))::text FROM generate_series(1, ?) g";
  const struct {
    const char* name;
    std::vector<std::pair<std::string_view, std::vector<Arg>>> reads;
    int stopRead = -1, stopAt = 0;  // the read whose callback fails, at which row
    std::vector<std::string> want;  // each read's rows; "!text" for a failure with that text
    int failed = -1;                // the read whose failure the batch returns
  } cases[] = {
      {"all succeed, each with its own arguments and no rows for an empty one",
       {{kSeries, {1, 3}}, {kEcho, {"a", 7}}, {kSeries, {5, 4}}, {kSeries, {9, 10}}},
       -1,
       0,
       {"1|2|3", "a-7", "", "9|10"},
       -1},
      {"a server error in the middle: earlier rows kept, later reads not run",
       {{kSeries, {1, 2}}, {kDivide, {3}}, {kEcho, {"x", "y"}}},
       -1,
       0,
       {"1|2", "!division by zero", ""},
       1},
      {"a statement that does not prepare fails before anything is sent",
       {{kSeries, {1, 2}}, {"SELECT nosuchcolumn FROM departments", {}}, {kEcho, {"x", "y"}}},
       -1,
       0,
       {"", "!column \"nosuchcolumn\" does not exist", ""},
       1},
      {"a callback that fails stops its read and the rest",
       {{kSeries, {1, 5}}, {kEcho, {"x", "y"}}},
       0,
       3,
       {"1|2", ""},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A query streamed row by row on the session first: the batch's results still arrive
    // whole or row by row, and every row reaches its read.
    auto streamed =
        db_->query(Context{}, "SELECT 1", {}, [](const Row&) -> Result<void> { return {}; });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text;
    std::vector<std::unique_ptr<Read>> reads;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const int stop = static_cast<int>(i) == c.stopRead ? c.stopAt : 0;
      reads.push_back(std::make_unique<Read>(c.reads[i].first, c.reads[i].second, stop));
    }
    auto r = run(reads);
    ASSERT_EQ(r.has_value(), c.failed < 0) << (r ? "" : r.error().text);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const Read& read = *reads[i];
      const std::string& want = c.want[i];
      if (!want.empty() && want[0] == '!') {
        ASSERT_FALSE(read.query.outcome.has_value()) << "read " << i;
        EXPECT_NE(read.query.outcome.error().text.find(want.substr(1)), std::string::npos)
            << read.query.outcome.error().text;
        EXPECT_EQ(r.error().text, read.query.outcome.error().text);
        continue;
      }
      EXPECT_EQ(read.rows, want) << "read " << i;
      const bool stopped = static_cast<int>(i) == c.stopRead;
      EXPECT_EQ(read.query.outcome.has_value(), !stopped) << "read " << i;
      if (stopped) {
        EXPECT_EQ(r.error().text, "enough at " + std::to_string(c.stopAt));
      }
      // A read after the failed one never reaches its callback.
      if (c.failed >= 0 && static_cast<int>(i) > c.failed) {
        EXPECT_EQ(read.calls, 0);
      }
    }
    expectUsable();
  }
}

TEST_F(PgBatchTest, StatementsArePreparedOncePerConnection) {
  auto batch = [&] {
    std::vector<std::unique_ptr<Read>> reads;
    reads.push_back(std::make_unique<Read>("SELECT ?::text", std::vector<Arg>{"a"}));
    reads.push_back(std::make_unique<Read>("SELECT ?::text || 'b'", std::vector<Arg>{"a"}));
    auto r = run(reads);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(reads[1]->rows, "ab");
  };
  batch();
  const auto prepared = db_->stats().statementsPrepared;
  batch();
  batch();
  EXPECT_EQ(db_->stats().statementsPrepared, prepared);
  EXPECT_EQ(db_->stats().connectionsOpened, 1);
}

TEST_F(PgBatchTest, AStoppedBatchFailsWithItsContextAndTheEngineGoesOn) {
  std::stop_source stop;
  const Context ctx(stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  std::vector<std::unique_ptr<Read>> reads;
  reads.push_back(std::make_unique<Read>("SELECT 'first'", std::vector<Arg>{}));
  reads.push_back(std::make_unique<Read>("SELECT pg_sleep(30)::text", std::vector<Arg>{}));
  auto r = run(reads, ctx);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCanceled);
  expectUsable();
}

}  // namespace
}  // namespace vantrel::store
