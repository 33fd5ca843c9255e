// The writer's leader path and transaction bodies, through the handle: who runs a group does
// not change what each caller gets back, a body runs alone while writes wait for it without
// losing their budget, and close waits for the group in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "core/context.hpp"
#include "store/connection.hpp"
#include "store/db.hpp"
#include "store/transaction.hpp"
#include "support/database_file.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCreateG =
    "CREATE TABLE g (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, "
    "n INTEGER NOT NULL CHECK (n >= 0))";
constexpr const char* kInsertG = "INSERT INTO g (code, n) VALUES (?, ?)";
// Counts for minutes unless its Context stops it, then inserts one row.
constexpr const char* kSlowInsertG =
    "INSERT INTO g (code, n) WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c "
    "WHERE x < 4000000000) SELECT ?, count(*) FROM c";

using Write = std::future<Result<ExecResult>>;

class GroupWriterTest : public support::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(run(kCreateG));
  }

  Write insert(const Context& ctx, std::string code, int n) {
    return std::async(std::launch::async, [this, &ctx, code = std::move(code), n] {
      return db_->exec(ctx, kInsertG, {code, n});
    });
  }
  Write slowInsert(const Context& ctx, std::string code) {
    return std::async(std::launch::async, [this, &ctx, code = std::move(code)] {
      return db_->exec(ctx, kSlowInsertG, {code});
    });
  }

  // The rows of g as "code=n", read as another process would: only what was committed.
  std::vector<std::string> committed() {
    return support::queryDatabase(path_, "SELECT code || '=' || n FROM g ORDER BY code");
  }

  const Context background_{};
};

// Holds another connection's write lock while a write of ours waits for it, so that the
// writes started meanwhile queue up behind it; the first of them leads the next group, which
// takes every other one.
class HeldLock {
 public:
  HeldLock(Db& db, const std::string& path) : other_(path) {
    EXPECT_EQ(other_.exec("BEGIN IMMEDIATE"), "");
    ahead_ = std::async(std::launch::async, [&db] {
      return db.exec(Context{}, "UPDATE departments SET name = name WHERE id = 1");
    });
    std::this_thread::sleep_for(150ms);
  }
  ~HeldLock() {
    if (ahead_.valid()) release();
  }
  void release() {
    EXPECT_EQ(other_.exec("ROLLBACK"), "");
    auto r = ahead_.get();
    EXPECT_TRUE(r.has_value()) << r.error().text;
  }

 private:
  support::DatabaseFile other_;
  Write ahead_;
};

// Counts the blocking regions its thread enters (nested ones count once, as the hooks see them).
class CountingHooks final : public BlockingHooks {
 public:
  void enterBlocking() override { ++entered; }
  void leaveBlocking() override { ++left; }
  int entered = 0;
  int left = 0;
};

// A write on a thread that counts its blocking regions; answers how many it entered.
std::future<int> countedInsert(Db& db, std::string code, int n) {
  return std::async(std::launch::async, [&db, code = std::move(code), n] {
    CountingHooks hooks;
    BlockingHooks* previous = setThreadBlockingHooks(&hooks);
    auto r = db.exec(Context{}, kInsertG, {code, n});
    setThreadBlockingHooks(previous);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(hooks.entered, hooks.left);
    return hooks.entered;
  });
}

// A write that waits for others marks its wait, so that an I/O loop's thread hands its loop to
// another thread meanwhile; a lone write commits at once on its caller's thread and marks
// nothing, so the thread keeps its loop.
TEST_F(GroupWriterTest, OnlyWritesThatWaitForOthersMarkTheirWait) {
  EXPECT_EQ(countedInsert(*db_, "lone", 1).get(), 0);
  std::vector<std::future<int>> queued;
  {
    HeldLock held(*db_, path_);  // a write of ours leads, waiting for another process's lock
    for (int i = 0; i < 3; ++i) queued.push_back(countedInsert(*db_, "q" + std::to_string(i), i));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& q : queued) EXPECT_EQ(q.get(), 1);
  EXPECT_EQ(committed(), (std::vector<std::string>{"lone=1", "q0=0", "q1=1", "q2=2"}));
}

TEST_F(GroupWriterTest, AFailingStatementUndoesOnlyItselfWhoeverLeadsTheGroup) {
  ASSERT_NO_FATAL_FAILURE(run(kInsertG, {"taken", 5}));
  // The first write queued leads the group and runs the others on its own thread.
  struct Case {
    const char* name;
    bool leaderFails;
  };
  for (const Case c : {Case{"the leader's own statement", true}, Case{"a follower's", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM g WHERE code <> 'taken'"));
    std::vector<Write> writes;
    {
      HeldLock held(*db_, path_);
      writes.push_back(insert(background_, c.leaderFails ? "taken" : "a", 1));
      std::this_thread::sleep_for(100ms);
      writes.push_back(insert(background_, c.leaderFails ? "a" : "taken", 2));
      writes.push_back(insert(background_, "b", 3));
      std::this_thread::sleep_for(100ms);
    }
    std::vector<Result<ExecResult>> got;
    for (auto& w : writes) got.push_back(w.get());
    const std::size_t bad = c.leaderFails ? 0 : 1;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i == bad) {
        ASSERT_FALSE(got[i].has_value());
        EXPECT_EQ(got[i].error().text,
                  "constraint failed: UNIQUE constraint failed: g.code (2067)");
      } else {
        ASSERT_TRUE(got[i].has_value()) << got[i].error().text;
        EXPECT_EQ(got[i]->rowsAffected, 1);
        EXPECT_GT(got[i]->lastInsertId, 0);
      }
    }
    EXPECT_EQ(committed(),
              (std::vector<std::string>{c.leaderFails ? "a=2" : "a=1", "b=3", "taken=5"}));
  }
}

TEST_F(GroupWriterTest, ALeaderWhoseOwnStatementIsStoppedStillCommitsItsFollowers) {
  std::stop_source stop;
  const Context leaderCtx(stop.get_token());
  Write leader, first, second;
  {
    HeldLock held(*db_, path_);
    leader = slowInsert(leaderCtx, "leader");
    std::this_thread::sleep_for(100ms);
    first = insert(background_, "first", 1);
    second = insert(background_, "second", 2);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);  // the leader's statement is running
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "acknowledged before commit";
  stop.request_stop();
  // The interrupt takes the transaction with it; the followers run again in a new one, on the
  // thread of the leader that has been stopped.
  auto l = leader.get();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text, "context canceled");
  auto f = first.get(), s = second.get();
  ASSERT_TRUE(f.has_value()) << f.error().text;
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(committed(), (std::vector<std::string>{"first=1", "second=2"}));
  ASSERT_TRUE(db_->exec(background_, kInsertG, {"after", 3}).has_value());
}

TEST_F(GroupWriterTest, CloseWaitsForTheGroupInFlightAndFailsTheQueue) {
  std::stop_source stop;
  const Context leaderCtx(stop.get_token());
  Write leader, follower;
  {
    HeldLock held(*db_, path_);
    leader = slowInsert(leaderCtx, "leader");
    std::this_thread::sleep_for(100ms);
    follower = insert(background_, "follower", 1);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);  // the group runs
  Write queued = insert(background_, "queued", 2);
  std::this_thread::sleep_for(100ms);
  auto closer = std::async(std::launch::async, [&] { db_->close(); });
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(closer.wait_for(200ms), std::future_status::timeout) << "close did not wait";
  stop.request_stop();
  closer.get();
  // The group in flight was not cut short by the close: its follower is committed.
  auto f = follower.get();
  ASSERT_TRUE(f.has_value()) << f.error().text;
  EXPECT_EQ(leader.get().error().text, "context canceled");
  EXPECT_EQ(committed(), (std::vector<std::string>{"follower=1"}));
  auto later = db_->exec(background_, kInsertG, {"later", 3});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, ErrorKind::kClosed);
  auto body = db_->transact(background_, [](Transaction&) -> Result<TxnEnd> {
    ADD_FAILURE() << "a body ran after close";
    return TxnEnd::kCommit;
  });
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::kClosed);
}

TEST_F(GroupWriterTest, ABodyEndsAsItAnswers) {
  struct Case {
    const char* name;
    Result<TxnEnd> end;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"commit", TxnEnd::kCommit, {"x=1", "y=2"}},
      {"roll back", TxnEnd::kRollback, {}},
      {"error", fail("the body's own error"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM g"));
    auto r = db_->transact(background_, [&](Transaction& txn) -> Result<TxnEnd> {
      auto stmt = txn.prepare(kInsertG);
      if (!stmt) return fail(stmt.error());
      for (auto [code, n] : {std::pair{"x", 1}, std::pair{"y", 2}}) {
        auto w = stmt->exec({code, n});
        if (!w) return fail(w.error());
        EXPECT_EQ(w->rowsAffected, 1);
        EXPECT_GT(w->lastInsertId, 0);
      }
      // The body sees its own writes.
      std::int64_t n = 0;
      auto q =
          txn.query("SELECT count(*) FROM g", {}, [&](const Row& row) { return row.scan(0, n); });
      EXPECT_TRUE(q.has_value());
      EXPECT_EQ(n, 2);
      return c.end;
    });
    EXPECT_EQ(r.has_value(), c.end.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text, "the body's own error");
    }
    EXPECT_EQ(committed(), c.want);
  }
}

TEST_F(GroupWriterTest, ABodysPageCacheIsItsOwnAndTheWritersIsBackAfterEveryEnd) {
  auto cacheIn = [&](TxnOptions options, Result<TxnEnd> end) {
    std::int64_t size = 0;
    (void)db_->transact(
        background_,
        [&](Transaction& txn) -> Result<TxnEnd> {
          auto q =
              txn.query("PRAGMA cache_size", {}, [&](const Row& row) { return row.scan(0, size); });
          EXPECT_TRUE(q.has_value());
          return end;
        },
        options);
    return size;
  };
  const std::int64_t usual = cacheIn({}, TxnEnd::kCommit);
  ASSERT_NE(usual, 0);
  const struct {
    const char* name;
    Result<TxnEnd> end;
  } cases[] = {
      {"commit", TxnEnd::kCommit},
      {"roll back", TxnEnd::kRollback},
      {"error", fail("the body's own error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cacheIn({.pageCacheKiB = 8192}, c.end), -8192);
    EXPECT_EQ(cacheIn({}, TxnEnd::kCommit), usual);
  }
}

TEST_F(GroupWriterTest, AStoppedBodyIsInterruptedAndNothingOfItRunsOutsideItsTransaction) {
  std::stop_source stop;
  const Context ctx(stop.get_token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  std::vector<std::string> seen;
  auto r = db_->transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
    auto first = txn.exec(kInsertG, {"first", 1});
    EXPECT_TRUE(first.has_value());
    auto slow = txn.exec(kSlowInsertG, {"slow"});
    seen.push_back(slow ? "slow ran" : slow.error().text);
    // The interrupt rolled the transaction back: a later statement must not run on its own.
    auto after = txn.exec(kInsertG, {"after", 2});
    seen.push_back(after ? "after ran" : after.error().text);
    return TxnEnd::kCommit;
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled", "context canceled"}));
  EXPECT_TRUE(committed().empty());
  ASSERT_TRUE(db_->exec(background_, kInsertG, {"next", 3}).has_value());
  EXPECT_EQ(committed(), (std::vector<std::string>{"next=3"}));
}

TEST_F(GroupWriterTest, WritesWaitForABodyPastTheirBudgetAndReadsSeeTheDataBeforeIt) {
  std::promise<void> inside, release;
  auto releaseSignal = release.get_future();
  auto body = std::async(std::launch::async, [&] {
    return db_->transact(background_, [&](Transaction& txn) -> Result<TxnEnd> {
      auto w = txn.exec(kInsertG, {"body", 1});
      if (!w) return fail(w.error());
      inside.set_value();
      releaseSignal.wait();
      return TxnEnd::kCommit;
    });
  });
  inside.get_future().wait();
  std::vector<Write> writes;
  for (int i = 0; i < 4; ++i) writes.push_back(insert(background_, "w" + std::to_string(i), i));
  // A write with a deadline of its own still gives up at that deadline.
  const Context shortCtx(std::stop_token{}, Clock::now() + 300ms);
  Write limited = insert(shortCtx, "limited", 9);
  std::this_thread::sleep_for(200ms);
  for (auto& w : writes) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  // Reads go on, and do not see the body's row before its commit.
  std::int64_t n = -1;
  ASSERT_TRUE(db_->queryRow(background_, "SELECT count(*) FROM g", {},
                            [&](const Row& row) { return row.scan(0, n); })
                  .has_value());
  EXPECT_EQ(n, 0);
  auto l = limited.get();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, ErrorKind::kDeadlineExceeded);
  // Longer than the 5 s budget: the wait behind the body is not held against the writes.
  std::this_thread::sleep_for(kBusyBudget + 500ms);
  release.set_value();
  ASSERT_TRUE(body.get().has_value());
  for (auto& w : writes) {
    auto r = w.get();
    EXPECT_TRUE(r.has_value()) << r.error().text;
  }
  EXPECT_EQ(committed(), (std::vector<std::string>{"body=1", "w0=0", "w1=1", "w2=2", "w3=3"}));
}

TEST_F(GroupWriterTest, WritesQueuedBehindABodyWaitingForAForeignLockKeepTheirBudget) {
  // The body's own wait for another process's lock is not its exclusive time: the writes
  // queued behind it fail after their one budget, as they would behind that lock.
  support::DatabaseFile other(path_);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  auto body = std::async(std::launch::async, [&] {
    return db_->transact(background_,
                         [](Transaction&) -> Result<TxnEnd> { return TxnEnd::kCommit; });
  });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  auto w = db_->exec(background_, kInsertG, {"behind", 1});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "database is locked (5) (SQLITE_BUSY)");
  EXPECT_LT(took, kBusyBudget + 2s);
  EXPECT_FALSE(body.get().has_value());
  ASSERT_EQ(other.exec("ROLLBACK"), "");
}

}  // namespace
}  // namespace vantrel::store
