// Store faults seen through the running service: another process holding the write lock, a
// client that leaves while its write waits for that lock, and a file system that refuses to
// write.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace vantrel::faulttest {
namespace {

using support::Client;
using support::HttpResponse;
using support::ServerProcess;

constexpr const char* kIngest = "/api/v1/actuals/ingest";
const std::string kBusyBody =
    "{\"error\":\"upsert actual: database is locked (5) (SQLITE_BUSY)\"}\n";

HttpResponse ingest(int port, const Key& key, double amount) {
  return support::request(port, "POST", kIngest, ingestBody(key, amount));
}

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startReady(server_)) << server_.stderrText();
    // The first write creates the writer connection and the WAL, so the lock taken below
    // meets a warm service.
    ASSERT_EQ(ingest(server_.port(), nthKey(0, 0), 1).status, 201);
    store_ = std::make_unique<StoreFile>(server_.dbPath());
    ASSERT_TRUE(store_->ok());
  }

  void TearDown() override {
    if (store_) store_->exec("ROLLBACK");
    EXPECT_EQ(support::request(server_.port(), "GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(server_.running());
    expectNoSanitizerReport(server_);
  }

  ServerProcess server_;
  std::unique_ptr<StoreFile> store_;  // opened once the server has made the file
};

// Eight writes queued behind the lock share one budget of about 5 s: each fails after about
// 5 s (not 5, 10, 15, ... s) with the busy text, and reads are answered all the while.
TEST_F(StoreFaultTest, WritesFailAsBusyBehindAnotherProcessWhileReadsGoOn) {
  constexpr int kWriters = 8;
  ASSERT_EQ(store_->exec("BEGIN IMMEDIATE"), "");

  std::vector<HttpResponse> answers(kWriters);
  std::vector<Clock::duration> took(kWriters);
  std::atomic<int> done{0};
  std::vector<std::jthread> writers;  // joined on every way out
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const auto start = Clock::now();
      answers[i] = ingest(server_.port(), nthKey(1, i), 100 + i);
      took[i] = Clock::now() - start;
      ++done;
    });
  }
  int readsWhileWaiting = 0;
  const auto until = Clock::now() + scaled(30s);
  while (done.load() < kWriters && Clock::now() < until) {
    for (const char* target :
         {"/api/v1/departments", "/api/v1/variance?year=2026&period=3&dept=ENG"}) {
      const HttpResponse r = support::request(server_.port(), "GET", target);
      if (done.load() > 0) continue;  // only reads that overlapped every waiting write count
      ASSERT_TRUE(r.ok()) << target << ": " << r.error;
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
      ++readsWhileWaiting;
    }
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(store_->exec("ROLLBACK"), "");

  figure("reads answered while 8 writes waited on a foreign lock",
         std::to_string(readsWhileWaiting));
  EXPECT_GE(readsWhileWaiting, 10);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    ASSERT_TRUE(answers[i].ok()) << answers[i].error;
    EXPECT_EQ(answers[i].status, 500);
    EXPECT_EQ(answers[i].body, kBusyBody);
    EXPECT_GE(took[i], 4500ms);
    EXPECT_LT(took[i], 4500ms + scaled(4500ms));
    EXPECT_FALSE(store_->amount(nthKey(1, i)).has_value());
  }
  EXPECT_EQ(ingest(server_.port(), nthKey(1, 0), 5).status, 201);
}

// A client that leaves while its write waits ends that write: once the lock is released
// (well within the 5 s budget) the figure is not stored, whether the write waited inside
// SQLite's busy wait or behind another write of the same process.
struct DisconnectCase {
  const char* name;
  bool queuedBehindAnotherWrite;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) {
  *os << c.name;
}

class ClientGoneTest : public StoreFaultTest,
                       public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(ClientGoneTest, AbandonedWriteIsNotStored) {
  const int port = server_.port();
  const Key gone = nthKey(2, 0);
  const Key ahead = nthKey(2, 1);
  ASSERT_EQ(store_->exec("BEGIN IMMEDIATE"), "");

  HttpResponse aheadAnswer;
  std::jthread aheadWriter;
  if (GetParam().queuedBehindAnotherWrite) {
    aheadWriter = std::jthread([&] { aheadAnswer = ingest(port, ahead, 11); });
    std::this_thread::sleep_for(300ms);
  }
  {
    Client leaving(port);
    ASSERT_TRUE(leaving.connected()) << leaving.connectError();
    ASSERT_TRUE(leaving.sendRaw(
        support::formatRequest(port, "POST", kIngest, ingestBody(gone, 77), {}, false)));
    std::this_thread::sleep_for(700ms);
  }
  // Time for the server to see the client go; the lock is still released well within the
  // 5 s budget of the write ahead.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(store_->exec("ROLLBACK"), "");

  // Writes of the process are serialised: this one is answered only after the abandoned
  // statement is over.
  EXPECT_EQ(ingest(port, nthKey(2, 2), 22).status, 201);
  if (aheadWriter.joinable()) {
    aheadWriter.join();
    EXPECT_EQ(aheadAnswer.status, 201) << aheadAnswer.body;
    EXPECT_EQ(store_->amount(ahead), 11.0);
  }
  EXPECT_FALSE(store_->amount(gone).has_value());
  EXPECT_EQ(store_->amount(nthKey(2, 2)), 22.0);
}

INSTANTIATE_TEST_SUITE_P(Waits, ClientGoneTest,
                         ::testing::Values(DisconnectCase{"InBusyWait", false},
                                           DisconnectCase{"QueuedForWriter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file system refuses to grow the database's files (a file-size limit on the server
// process, which acts like a full disk and works the same for root): writes that cannot be
// stored answer 500 with the store's text, every 201 is stored, reads and health go on, and
// writing works again once space is back, also after a restart.
TEST(DiskFaultTest, WriteErrorsAnswer500AndEveryAcknowledgedFigureIsStored) {
  // An ignored SIGXFSZ stays ignored across exec, so the limit makes write() fail with EFBIG
  // instead of killing the server.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  ServerProcess server;
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();
  ASSERT_EQ(ingest(port, nthKey(3, 0), 1).status, 201);

  auto fileSize = [](const std::string& path) -> rlim_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<rlim_t>(st.st_size) : 0;
  };
  // Room for a few more commits in the log, then none.
  const rlim_t limit =
      std::max(fileSize(server.dbPath()), fileSize(server.dbPath() + "-wal")) + 40 * 1024;
  ASSERT_TRUE(setChildLimit(server.pid(), RLIMIT_FSIZE, limit));

  constexpr int kWrites = 40;
  std::vector<HttpResponse> answers;
  int readsOk = 0;
  for (int i = 1; i <= kWrites; ++i) {
    answers.push_back(ingest(port, nthKey(3, i), 1000 + i));
    readsOk += support::request(port, "GET", "/api/v1/departments").status == 200;
    readsOk += support::request(port, "GET", "/api/v1/health").status == 200;
  }
  int stored = 0, refused = 0;
  for (int i = 1; i <= kWrites; ++i) {
    const HttpResponse& r = answers[static_cast<std::size_t>(i - 1)];
    SCOPED_TRACE("write " + std::to_string(i) + ": " + r.body);
    ASSERT_TRUE(r.ok()) << r.error;
    if (r.status == 201) {
      ++stored;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"upsert actual: disk I/O error (778)\"}\n");
  }
  figure("ingests stored / refused under a full file system",
         std::to_string(stored) + " / " + std::to_string(refused));
  EXPECT_GT(refused, 0);
  EXPECT_EQ(readsOk, 2 * kWrites);

  ASSERT_TRUE(setChildLimit(server.pid(), RLIMIT_FSIZE, RLIM_INFINITY));
  EXPECT_EQ(ingest(port, nthKey(3, kWrites + 1), 7).status, 201);

  auto checkStore = [&](StoreFile& store) {
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.scalar("PRAGMA integrity_check"), "ok");
    for (int i = 1; i <= kWrites; ++i) {
      SCOPED_TRACE("write " + std::to_string(i));
      const auto amount = store.amount(nthKey(3, i));
      if (answers[static_cast<std::size_t>(i - 1)].status == 201) {
        EXPECT_EQ(amount, 1000.0 + i);
      } else {
        EXPECT_FALSE(amount.has_value());
      }
    }
    EXPECT_EQ(store.amount(nthKey(3, kWrites + 1)), 7.0);
  };
  {
    StoreFile store(server.dbPath());
    checkStore(store);
  }

  server.signal(SIGTERM);
  const auto status = server.wait(scaled(20s));
  EXPECT_TRUE(status.exited && status.code == 0) << server.stderrText();
  ServerProcess again(onFile(server.dbPath()));
  ASSERT_TRUE(startReady(again)) << again.stderrText();
  EXPECT_EQ(ingest(again.port(), nthKey(3, kWrites + 2), 8).status, 201);
  StoreFile store(server.dbPath());
  checkStore(store);
  expectNoSanitizerReport(server);
  expectNoSanitizerReport(again);
}

}  // namespace
}  // namespace vantrel::faulttest
