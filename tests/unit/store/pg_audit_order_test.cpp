// The audit trail's order on PostgreSQL (pg_migrate.cpp, version 9): writers give it up before
// their commits, so commits may become visible out of the ids' order; the readers must never
// show an entry while one before it is still on its way, and no way a write ends may leave the
// order held. Skipped without VANTREL_TEST_DATABASE_URL.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/actuals_repo.hpp"
#include "store/audit_repo.hpp"
#include "store/db.hpp"
#include "store/pg_engine.hpp"
#include "store/pg_migrate.hpp"
#include "store/transaction.hpp"
#include "store/webhook_repo.hpp"
#include "support/pg_database.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

// A session of the test's own, beside the engine's pool.
class RawSession {
 public:
  explicit RawSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~RawSession() { PQfinish(conn_); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // The first value of the first row ("" for none); a failure fails the test.
  std::string value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn_);
    std::string out = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

// Waits (boundedly) until `done` holds.
void waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// Advisory locks belong to their database; the tests beside this one have their own.
#define VANTREL_THIS_DATABASE "(SELECT oid FROM pg_database WHERE datname = current_database())"
constexpr const char* kOrderHolders =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database "
    "= " VANTREL_THIS_DATABASE
    " AND objsubid = 1 AND granted AND "
    "((classid::bigint << 32) | objid::bigint) = 33321174278698340";
// Sessions waiting for an advisory lock: the commit locks from 2^62, or the test's pause key.
constexpr const char* kCommitWaiters =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database "
    "= " VANTREL_THIS_DATABASE " AND NOT granted AND classid::bigint >= 1073741824";
constexpr const char* kPauseWaiters =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database "
    "= " VANTREL_THIS_DATABASE " AND NOT granted AND objid = 7077";

class PgAuditOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::pgClusterUrl().empty()) GTEST_SKIP() << "VANTREL_TEST_DATABASE_URL is not set";
    database_ = std::make_unique<support::PgDatabase>();
    ASSERT_FALSE(database_->url().empty()) << database_->error();
    auto db = ConnectPostgres(Context{}, PgSettings{database_->url(), 4});
    ASSERT_TRUE(db.has_value()) << db.error().text;
    db_ = std::move(*db);
    auto migrated = MigratePostgres(*db_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().text;
    raw_ = std::make_unique<RawSession>(database_->url());
    ASSERT_TRUE(raw_->ok());
  }

  // What a reader answered, and what the trail held up to the webhooks' mark right after it.
  struct TrailRead {
    std::vector<std::int64_t> listed;
    std::int64_t mark = -1;
    std::vector<std::int64_t> belowMark;
  };

  // Lists the trail after `start`, then reads the mark, on a thread of its own (either may
  // wait for a held commit); sets `done` once it has read.
  std::thread readTrail(std::int64_t start, TrailRead& read, std::atomic<bool>& done) {
    return std::thread([this, start, &read, &done] {
      AuditFilter all;
      all.after = start;
      auto each = AuditRepo(*db_).Each(Context{}, all, [&](const model::AuditEntry& e) {
        read.listed.push_back(e.ID);
        return Result<void>{};
      });
      EXPECT_TRUE(each.has_value()) << each.error().text;
      auto latest = WebhookRepo(*db_).LatestAudit(Context{});
      EXPECT_TRUE(latest.has_value()) << latest.error().text;
      read.mark = latest ? *latest : -1;
      for (std::int64_t id : entryIds(start)) {
        if (id <= read.mark) read.belowMark.push_back(id);
      }
      done = true;
    });
  }

  // The list is the trail's beginning, with nothing missing before an entry it shows, and
  // every entry up to the mark was there when the mark was read.
  static void expectReadInOrder(const std::vector<std::int64_t>& trail, const TrailRead& read) {
    ASSERT_LE(read.listed.size(), trail.size());
    for (std::size_t i = 0; i < read.listed.size(); ++i) {
      EXPECT_EQ(read.listed[i], trail[i]) << i;
    }
    std::vector<std::int64_t> want;
    for (std::int64_t id : trail) {
      if (id <= read.mark) want.push_back(id);
    }
    EXPECT_EQ(read.belowMark, want) << "mark " << read.mark;
  }

  std::vector<std::int64_t> entryIds(std::int64_t after) {
    std::vector<std::int64_t> out;
    auto r = db_->query(Context{}, "SELECT id FROM audit WHERE id > ? ORDER BY id", {after},
                        [&](const Row& row) -> Result<void> {
                          std::int64_t id = 0;
                          if (auto s = row.scan(0, id); !s) return s;
                          out.push_back(id);
                          return {};
                        });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }

  std::unique_ptr<support::PgDatabase> database_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<RawSession> raw_;
};

// A write whose commit is held up after it gave the order up, a later write that commits
// meanwhile, and the readers of the trail at that moment: the audit list and the webhooks'
// mark show the later entry only with the earlier one.
TEST_F(PgAuditOrderTest, ReadersNeverSeeALaterEntryBeforeAnEarlierOneCommits) {
  // A commit that waits for the test: a deferred trigger of the test's own, queued after the
  // trail's, waits for the key the test holds.
  raw_->value("CREATE TABLE pause (n bigint)");
  raw_->value(
      "CREATE FUNCTION pause_commit() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(7077); RETURN NULL; END $$");
  raw_->value(
      "CREATE CONSTRAINT TRIGGER pause_commit AFTER INSERT ON pause DEFERRABLE INITIALLY "
      "DEFERRED FOR EACH ROW EXECUTE FUNCTION pause_commit()");
  const std::int64_t start = std::stoll(raw_->value("SELECT coalesce(max(id), 0) FROM audit"));
  raw_->value("SELECT pg_advisory_lock(7077)");

  std::atomic<bool> earlierDone{false}, laterDone{false}, readDone{false};
  std::thread earlier([&] {
    auto r = db_->transact(Context{}, [](Transaction& txn) -> Result<TxnEnd> {
      if (auto e = txn.exec("INSERT INTO departments (code, name) VALUES ('EARLY', 'e')"); !e) {
        return fail(e.error());
      }
      if (auto e = txn.exec("INSERT INTO pause VALUES (1)"); !e) return fail(e.error());
      return TxnEnd::kCommit;
    });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    earlierDone = true;
  });
  waitFor([&] { return raw_->value(kPauseWaiters) == "1"; });
  EXPECT_FALSE(earlierDone.load());

  // The later write on a session of its own whose row of the change counter (one per backend
  // process id modulo 16) is not the held commit's, which keeps its row until it ends.
  const std::int64_t pausedPid = std::stoll(
      "0" + raw_->value("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND database "
                        "= " VANTREL_THIS_DATABASE " AND NOT granted AND objid = 7077"));
  std::unique_ptr<Db> own;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto db = ConnectPostgres(Context{}, PgSettings{database_->url(), 1});
    if (!db) break;
    std::int64_t pid = 0;
    auto r = (*db)->queryRow(Context{}, "SELECT pg_backend_pid()", {},
                             [&](const Row& row) { return row.scan(0, pid); });
    if (r && pid % 16 != pausedPid % 16) {
      own = std::move(*db);
      break;
    }
  }
  if (own == nullptr) {
    raw_->value("SELECT pg_advisory_unlock(7077)");
    earlier.join();
    FAIL() << "no session of another row of the change counter";
  }

  std::thread later([&] {
    auto r = own->exec(Context{}, "INSERT INTO departments (code, name) VALUES ('LATE', 'l')");
    EXPECT_TRUE(r.has_value()) << r.error().text;
    laterDone = true;
  });
  waitFor([&] { return laterDone.load(); });

  TrailRead read;
  std::thread reader = readTrail(start, read, readDone);
  // The reader either answers at once or waits for the held commit.
  waitFor([&] { return readDone.load() || raw_->value(kCommitWaiters) != "0"; });
  raw_->value("SELECT pg_advisory_unlock(7077)");
  earlier.join();
  later.join();
  reader.join();

  const std::vector<std::int64_t> trail = entryIds(start);
  ASSERT_EQ(trail.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(expectReadInOrder(trail, read));
  EXPECT_GE(read.mark, start);
}

// However a write ends, the order is not held once the engine has answered: otherwise every
// other writer would wait for that session for ever.
TEST_F(PgAuditOrderTest, NoWayAWriteEndsLeavesTheOrderHeld) {
  auto body = [&](const char* sql, TxnEnd end, bool failAtEnd) {
    return [=, this] {
      auto r = db_->transact(Context{}, [&](Transaction& txn) -> Result<TxnEnd> {
        if (auto e = txn.exec(sql); !e) return fail(e.error());
        if (failAtEnd) return fail("stopped");
        return end;
      });
      (void)r;
    };
  };
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"a committed write",
       [&] {
         (void)db_->exec(Context{}, "INSERT INTO departments (code, name) VALUES ('W1', 'w')");
       }},
      {"a statement that changes no row",
       [&] { (void)db_->exec(Context{}, "UPDATE departments SET name = 'x' WHERE id = -1"); }},
      {"a statement that fails",
       [&] {
         (void)db_->exec(Context{}, "INSERT INTO departments (code, name) VALUES ('ENG', 'd')");
       }},
      {"a body rolled back",
       body("INSERT INTO departments (code, name) VALUES ('W2', 'w')", TxnEnd::kRollback, false)},
      {"a body that fails after a write",
       body("INSERT INTO departments (code, name) VALUES ('W3', 'w')", TxnEnd::kCommit, true)},
      {"a committed body with no entry",
       body("UPDATE departments SET name = 'x' WHERE id = -1", TxnEnd::kCommit, false)},
      {"a committed body whose only entry was undone",
       [&] {
         auto r = db_->transact(Context{}, [](Transaction& txn) -> Result<TxnEnd> {
           EXPECT_FALSE(txn.exec("INSERT INTO departments (code, name) VALUES ('ENG', 'd')"));
           return TxnEnd::kCommit;
         });
         EXPECT_TRUE(r.has_value());
       }},
      // A session of another client (psql, a restore) is nobody's to clean up after.
      {"another client's write rolled back",
       [&] {
         raw_->value("BEGIN");
         raw_->value("INSERT INTO departments (code, name) VALUES ('W4', 'w')");
         raw_->value("ROLLBACK");
       }},
      {"a revert of no change set",
       [&] {
         Context ctx;
         auto r = AuditRepo(*db_).Revert(ctx, 999999, false);
         ASSERT_TRUE(r.has_value()) << r.error().text;
         EXPECT_EQ(r->status, RevertOutcome::Status::kNotFound);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(raw_->value(kOrderHolders), "0");
    // And another session can take it.
    EXPECT_EQ(raw_->value("SELECT pg_try_advisory_lock(33321174278698340)"), "t");
    raw_->value("SELECT pg_advisory_unlock_all()");
  }
  EXPECT_EQ(raw_->value("SELECT count(*) FROM departments WHERE code IN ('W1', 'W2', 'W3', 'W4')"),
            "1");
}

// The single ingest (pg_migrate.cpp, versions 11 and 12) locks its rows while it holds nothing
// the other writers wait for, and takes no order: it runs only beside other ingests.
class PgIngestOrderTest : public PgAuditOrderTest {
 protected:
  static model::IngestActualsRequest figure(std::int64_t period, const char* gl, double amount) {
    return model::IngestActualsRequest{2031, period, "ENG", gl, amount, "DKK", "test"};
  }

  // Ingests on a thread of its own; `done` turns true when it has answered.
  std::thread ingest(model::IngestActualsRequest req, std::atomic<bool>& done,
                     Result<model::Actual>& out) {
    return std::thread([this, req, &done, &out] {
      out = ActualsRepo(*db_).Ingest(Context{}, req);
      done = true;
    });
  }

  // Another session holds the month's total of revenue for ENG in `period` (one must exist).
  void holdTotal(std::int64_t period) {
    raw_->value("BEGIN");
    EXPECT_EQ(raw_->value("SELECT lines FROM actual_totals WHERE fiscal_year = 2031 AND "
                          "fiscal_period = " +
                          std::to_string(period) +
                          " AND gl_type = 'revenue' AND department_id = (SELECT id FROM "
                          "departments WHERE code = 'ENG') FOR UPDATE"),
              "1");
  }

  // This database's sessions waiting for a row another transaction holds.
  std::string rowWaiters() {
    return raw2_->value(
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
        "l.locktype = 'transactionid' AND NOT l.granted AND a.datname = current_database()");
  }

  void SetUp() override {
    PgAuditOrderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    raw2_ = std::make_unique<RawSession>(database_->url());
    ASSERT_TRUE(raw2_->ok());
    // The months' totals exist, and the figure the tests replace.
    for (std::int64_t period : {1, 2}) {
      auto r = ActualsRepo(*db_).Ingest(Context{}, figure(period, "4000", 1));
      ASSERT_TRUE(r.has_value()) << r.error().text;
    }
  }

  std::unique_ptr<RawSession> raw2_;
};

// An ingest that waits for its month's total, held by another transaction, holds no order:
// an ingest into another month is stored meanwhile, and the trail keeps the commits' order.
TEST_F(PgIngestOrderTest, AnIngestWaitingForItsRowsDoesNotHoldUpTheOthers) {
  const std::int64_t start = std::stoll(raw_->value("SELECT coalesce(max(id), 0) FROM audit"));
  holdTotal(1);
  std::atomic<bool> waitingDone{false}, otherDone{false};
  Result<model::Actual> waiting, other;
  std::thread first = ingest(figure(1, "4100", 5), waitingDone, waiting);
  waitFor([&] { return rowWaiters() == "1"; });
  EXPECT_EQ(rowWaiters(), "1");
  EXPECT_EQ(raw2_->value(kOrderHolders), "0");

  std::thread second = ingest(figure(2, "4100", 7), otherDone, other);
  waitFor([&] { return otherDone.load(); });
  const bool storedMeanwhile = otherDone.load();
  EXPECT_FALSE(waitingDone.load());
  raw_->value("COMMIT");
  first.join();
  second.join();
  EXPECT_TRUE(storedMeanwhile) << "the other month's ingest waited for the held one";
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text;
  ASSERT_TRUE(other.has_value()) << other.error().text;
  // One entry each, in the order of their commits, each its own change set.
  EXPECT_EQ(entryIds(start).size(), 2u);
  EXPECT_EQ(raw_->value("SELECT string_agg(row_id::text || ':' || (id = change_set)::text, ',' "
                        "ORDER BY id) FROM audit WHERE id > " +
                        std::to_string(start)),
            std::to_string(other->ID) + ":true," + std::to_string(waiting->ID) + ":true");
}

// A write that takes the order before its rows (a body of several statements, a batch) and a
// single ingest that holds the same row while it waits: neither waits for the other for ever
// (a deadlock would fail one of them after the server's deadlock timeout).
TEST_F(PgIngestOrderTest, ABodyAndAnIngestOnTheSameRowBothCommit) {
  const std::string id = raw_->value(
      "SELECT id FROM actuals WHERE fiscal_year = 2031 AND fiscal_period = 1 AND gl_account_id "
      "= (SELECT id FROM gl_accounts WHERE code = '4000')");
  ASSERT_FALSE(id.empty());
  holdTotal(1);
  std::atomic<bool> ingestDone{false};
  Result<model::Actual> ingested;
  // The ingest holds the figure's row and waits for the month's total.
  std::thread single = ingest(figure(1, "4000", 11), ingestDone, ingested);
  waitFor([&] { return rowWaiters() == "1"; });
  EXPECT_EQ(rowWaiters(), "1");

  Result<void> body;
  std::thread several([&] {
    body = db_->transact(Context{}, [&](Transaction& txn) -> Result<TxnEnd> {
      if (auto e = txn.exec("INSERT INTO departments (code, name) VALUES ('BODY', 'b')"); !e) {
        return fail(e.error());
      }
      if (auto e = txn.exec("UPDATE actuals SET amount = amount * 2 WHERE id = ?",
                            {std::int64_t{std::stoll(id)}});
          !e) {
        return fail(e.error());
      }
      return TxnEnd::kCommit;
    });
  });
  // The body waits for the ingest to end before it takes the order.
  waitFor([&] {
    return raw2_->value(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'relation' AND NOT "
               "granted AND relation = 'vantrel_writers'::regclass") == "1";
  });
  EXPECT_EQ(raw2_->value(kOrderHolders), "0");
  raw_->value("COMMIT");
  single.join();
  several.join();
  ASSERT_TRUE(ingested.has_value()) << ingested.error().text;
  ASSERT_TRUE(body.has_value()) << body.error().text;
  // The body ran after the ingest.
  EXPECT_EQ(raw_->value("SELECT amount FROM actuals WHERE id = " + id), "22");
}

// An ingest whose commit is held up after it drew its entry's id, a later ingest that commits
// meanwhile (ingests take no order), and the readers of the trail at that moment: the audit
// list and the webhooks' mark show the later entry only with the earlier one.
TEST_F(PgIngestOrderTest, ReadersNeverSeeALaterIngestBeforeAnEarlierOneCommits) {
  raw_->value(
      "CREATE FUNCTION pause_commit() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(7077); RETURN NULL; END $$");
  raw_->value(
      "CREATE CONSTRAINT TRIGGER pause_commit AFTER INSERT OR UPDATE ON actuals DEFERRABLE "
      "INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.source = 'pause') EXECUTE FUNCTION "
      "pause_commit()");
  const std::int64_t start = std::stoll(raw_->value("SELECT coalesce(max(id), 0) FROM audit"));
  raw_->value("SELECT pg_advisory_lock(7077)");
  std::atomic<bool> earlierDone{false}, laterDone{false}, readDone{false};
  Result<model::Actual> earlierOut, laterOut;
  auto paused = figure(1, "4100", 5);
  paused.Source = "pause";
  std::thread earlier = ingest(paused, earlierDone, earlierOut);
  waitFor([&] { return raw2_->value(kPauseWaiters) == "1"; });
  std::thread later = ingest(figure(2, "4100", 7), laterDone, laterOut);
  waitFor([&] { return laterDone.load(); });
  EXPECT_TRUE(laterDone.load()) << "an ingest waited for another one's commit";

  TrailRead read;
  std::thread reader = readTrail(start, read, readDone);
  waitFor([&] { return readDone.load() || raw2_->value(kCommitWaiters) != "0"; });
  raw_->value("SELECT pg_advisory_unlock(7077)");
  earlier.join();
  later.join();
  reader.join();
  ASSERT_TRUE(earlierOut.has_value()) << earlierOut.error().text;
  ASSERT_TRUE(laterOut.has_value()) << laterOut.error().text;

  const std::vector<std::int64_t> trail = entryIds(start);
  ASSERT_EQ(trail.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(expectReadInOrder(trail, read));
  // The held ingest drew the first id.
  EXPECT_EQ(raw_->value("SELECT row_id FROM audit WHERE id = " + std::to_string(trail[0])),
            std::to_string(earlierOut->ID));
}

// A write never waits for the row of the change counter that another transaction holds: it
// marks another one, and the data version still moves.
TEST_F(PgIngestOrderTest, AWriteMarksAnotherRowOfTheChangeCounterWhenItsOwnIsHeld) {
  auto one = ConnectPostgres(Context{}, PgSettings{database_->url(), 1});
  ASSERT_TRUE(one.has_value()) << one.error().text;
  std::int64_t pid = 0;
  ASSERT_TRUE((*one)->queryRow(Context{}, "SELECT pg_backend_pid()", {},
                               [&](const Row& row) { return row.scan(0, pid); }));
  const std::string before = raw2_->value("SELECT sum(n) FROM vantrel_changes");
  raw_->value("BEGIN");
  // The row by the session's process id, of 64 rows or (before version 11) of 16.
  raw_->value("SELECT * FROM vantrel_changes WHERE slot IN (" + std::to_string(pid % 64) + ", " +
              std::to_string(pid % 16) + ") FOR UPDATE");
  const Context ctx(std::stop_token{}, Context::Clock::now() + 3s);
  auto r = (*one)->exec(ctx, "INSERT INTO departments (code, name) VALUES ('MARK', 'm')");
  raw_->value("COMMIT");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_NE(raw2_->value("SELECT sum(n) FROM vantrel_changes"), before);
}

#undef VANTREL_THIS_DATABASE

}  // namespace
}  // namespace vantrel::store
