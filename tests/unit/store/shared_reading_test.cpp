// SharedReading: which reading answers a caller, and what its failure does to the others.
#include "store/shared_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

// A reading that answers the number of readings begun so far, and holds the first one until
// it is let go; the second one answers `secondAnswer` instead when that is set.
class HeldReads {
 public:
  Result<std::uint64_t> read(const Context&) {
    std::unique_lock lock(mu_);
    const std::uint64_t n = ++begun_;
    if (n == 1) {
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (n == 2 && secondAnswer) return *secondAnswer;
    return n;
  }
  void waitForFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return begun_ >= 1; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::uint64_t begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

  std::optional<Result<std::uint64_t>> secondAnswer;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t begun_ = 0;
  bool released_ = false;
};

std::string shown(const Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().text;
}

// Two callers arrive while the first reading runs: neither may take its answer. One of them
// runs the second reading for both; the other shares its answer, unless that reading failed
// only because the Context it ran under ended.
TEST(SharedReadingTest, CallersDuringAReadingAreAnsweredByOneBegunAfterThem) {
  const struct {
    const char* name;
    Result<std::uint64_t> second;  // what the second reading answers its runner
    Result<std::uint64_t> other;   // what the other caller gets
  } cases[] = {
      {"the second reading succeeds", 2, 2},
      {"its runner's Context was cancelled", fail(Context::canceledError()), 3},
      {"its runner's Context passed its deadline", fail(Context::deadlineError()), 3},
      {"it failed in the store", fail("connection lost"), fail("connection lost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReads reads;
    reads.secondAnswer = c.second;
    SharedReading shared([&](const Context& ctx) { return reads.read(ctx); });
    auto first = std::async(std::launch::async, [&] { return shared.get(Context{}); });
    reads.waitForFirst();
    auto one = std::async(std::launch::async, [&] { return shared.get(Context{}); });
    auto two = std::async(std::launch::async, [&] { return shared.get(Context{}); });
    std::this_thread::sleep_for(100ms);  // both are waiting by now
    reads.release();
    EXPECT_EQ(shown(first.get()), "1");
    std::vector<std::string> got{shown(one.get()), shown(two.get())};
    std::vector<std::string> want{shown(c.second), shown(c.other)};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(SharedReadingTest, CallersArrivingDuringOneReadingShareTheNext) {
  HeldReads reads;
  SharedReading shared([&](const Context& ctx) { return reads.read(ctx); });
  auto first = std::async(std::launch::async, [&] { return shared.get(Context{}); });
  reads.waitForFirst();
  std::vector<std::future<Result<std::uint64_t>>> later;
  for (int i = 0; i < 8; ++i) {
    later.push_back(std::async(std::launch::async, [&] { return shared.get(Context{}); }));
  }
  std::this_thread::sleep_for(200ms);  // every later caller is waiting by now
  reads.release();
  ASSERT_EQ(shown(first.get()), "1");
  for (auto& f : later) EXPECT_EQ(shown(f.get()), "2");
  EXPECT_EQ(reads.begun(), 2u);
}

TEST(SharedReadingTest, AWaiterWhoseContextEndsStopsWaiting) {
  HeldReads reads;
  SharedReading shared([&](const Context& ctx) { return reads.read(ctx); });
  auto first = std::async(std::launch::async, [&] { return shared.get(Context{}); });
  reads.waitForFirst();
  std::stop_source stop;
  auto waiter =
      std::async(std::launch::async, [&] { return shared.get(Context(stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  const Result<std::uint64_t> got = waiter.get();  // while the first reading is still held
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "context canceled");
  reads.release();
  EXPECT_EQ(shown(first.get()), "1");
}

}  // namespace
}  // namespace vantrel::store
