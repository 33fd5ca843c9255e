// The alert feed's subscribers of one selection: a change reaches each subscriber still there
// exactly once, whoever leaves or goes around it, and a subscriber whose stream has gone is
// dropped at the first change it misses, never sent to again.

#include "service/alert_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "service/variance_service.hpp"
#include "store/actuals_repo.hpp"
#include "store/budget_repo.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInsertBudget =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, created_by) VALUES (2026, 3, 'original', (SELECT id FROM departments "
    "WHERE code = 'ENG'), (SELECT id FROM gl_accounts WHERE code = '4000'), 100, 'DKK', 't')";
// Records the events it is sent; `gone` makes it answer that its stream has gone.
class RecordingSubscriber final : public AlertSubscriber {
 public:
  bool send(const EventBytes& bytes) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (gone_) return false;
    for (auto at = bytes->find("event: "); at != std::string::npos;
         at = bytes->find("event: ", at + 1)) {
      events_.push_back(bytes->substr(at + 7, bytes->find('\n', at) - at - 7));
    }
    cv_.notify_all();
    return true;
  }
  void end() override {}

  void goAway() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  // Waits (bounded) until it has `n` events; what it has then.
  std::vector<std::string> events(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  int calls_ = 0;
  std::vector<std::string> events_;
};

class AlertFeedTest : public support::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    actuals_ = std::make_unique<store::ActualsRepo>(*db_);
    svc_ = std::make_unique<VarianceService>(*budgets_, *actuals_);
    run(kInsertBudget);
  }

  std::unique_ptr<store::BudgetRepo> budgets_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<VarianceService> svc_;
};

TEST_F(AlertFeedTest, EachChangeReachesEverySubscriberStillThereOnceAndDropsTheGone) {
  struct Case {
    const char* name;
    std::set<int> left;  // unsubscribed before the first change
    std::set<int> gone;  // their streams gone before the first change
  };
  constexpr int kSubscribers = 7;
  const Case cases[] = {
      {"all stay", {}, {}},
      {"the first and the last leave", {0, 6}, {}},
      {"one in the middle leaves", {3}, {}},
      {"the last one's stream has gone", {}, {6}},
      {"neighbours' streams have gone", {}, {1, 2}},
      {"every stream but the first has gone", {}, {1, 2, 3, 4, 5, 6}},
      {"some leave and the last ones have gone", {0, 2}, {4, 5, 6}},
  };
  double amount = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertFeed feed(*svc_);
    const auto sel = AlertSelection::of(VarianceFilter{2026, 3, "ENG", "original"}, 0);
    std::vector<std::shared_ptr<RecordingSubscriber>> subs;
    std::vector<AlertFeed::Subscription> handles;
    for (int i = 0; i < kSubscribers; ++i) {
      subs.push_back(std::make_shared<RecordingSubscriber>());
      auto s = feed.subscribe(Context(), sel, std::nullopt, subs.back());
      ASSERT_TRUE(s) << s.error().text;
      handles.push_back(*s);
      ASSERT_EQ(subs.back()->events(1), std::vector<std::string>{"snapshot"});
    }
    for (int i : c.left) feed.unsubscribe(handles[static_cast<std::size_t>(i)]);
    for (int i : c.gone) subs[static_cast<std::size_t>(i)]->goAway();
    const std::size_t staying = kSubscribers - c.left.size() - c.gone.size();

    for (int change = 1; change <= 2; ++change) {
      const model::IngestActualsRequest ingest{2026, 3, "ENG", "4000", amount++, "DKK", "t"};
      ASSERT_TRUE(actuals_->Ingest(Context(), ingest));
      feed.notifyChange();
      for (int i = 0; i < kSubscribers; ++i) {
        if (c.left.contains(i) || c.gone.contains(i)) continue;
        std::vector<std::string> want{"snapshot"};
        want.resize(static_cast<std::size_t>(change + 1), "alert");
        EXPECT_EQ(subs[static_cast<std::size_t>(i)]->events(want.size()), want)
            << "subscriber " << i << " after change " << change;
      }
      // The pass that sent those has finished once the group's lock is free again.
      EXPECT_EQ(feed.stats().subscribers, staying) << "after change " << change;
    }
    for (int i : c.left) {
      EXPECT_EQ(subs[static_cast<std::size_t>(i)]->calls(), 1) << "left " << i;  // its snapshot
    }
    for (int i : c.gone) {
      // The snapshot, then the first change, which found it gone.
      EXPECT_EQ(subs[static_cast<std::size_t>(i)]->calls(), 2) << "gone " << i;
    }
    feed.stop();
  }
}

}  // namespace
}  // namespace vantrel::service
