#pragma once
// AlertFeed: live alert events for many subscribers. Subscribers are grouped by selection; after
// each committed change one thread reads each selection's alerts once, however many subscribers
// watch it, and sends every subscriber of that selection the same events (alert_diff.hpp) in
// server-sent event form:
//
//   id: <n>\nevent: snapshot|alert|clear\ndata: <json>\n\n
//
// Ids increase across all selections and, as they start from the clock's microseconds, across
// restarts too. Each selection keeps its latest events (a bounded history), so a subscriber that
// names the last id it saw gets what it missed, or a fresh snapshot when the history no longer
// reaches back that far. A selection whose last subscriber left is kept for a while, so a
// client that reconnects at once still finds its history. Every `heartbeat` each subscriber
// gets a comment line.
//
// Changes are noticed when notifyChange() is called (the service does after each change it
// commits) and, for changes by other processes, by polling the store's data version.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/error.hpp"
#include "service/alert_diff.hpp"
#include "service/variance_service.hpp"

namespace vantrel::service {

// Event bytes, made once and shared by every subscriber they go to; never changed once made.
using EventBytes = std::shared_ptr<const std::string>;

// Where the feed sends one subscriber's bytes. Called with the feed's locks held: must not
// block and must not call back into the feed.
class AlertSubscriber {
 public:
  virtual ~AlertSubscriber() = default;
  // Queues `bytes` (without copying them: they stay valid as long as they are held); false
  // when the subscriber has gone, which drops it.
  virtual bool send(const EventBytes& bytes) = 0;
  // The feed stops: the subscriber's stream is to end.
  virtual void end() = 0;
};

struct AlertFeedSettings {
  std::chrono::milliseconds poll{200};  // how often the data version is read
  std::chrono::milliseconds heartbeat{15'000};
  std::size_t historyEvents = 256;             // per selection
  std::size_t historyBytes = 64 * 1024;        // per selection
  std::chrono::milliseconds keepIdle{60'000};  // a selection without subscribers
  std::size_t maxIdleSelections = 1024;
  // Under a run of changes, deliveries (events to one subscriber) are paced: each is a socket
  // write, 10-15 us of CPU (mostly the kernel's), and a pass per change to every subscriber
  // would take that time from the writes. So they go out at one per deliveryPace on average,
  // with bursts of up to deliveryBurst (a change after a quiet while goes out at once), and
  // what changes while a pass waits goes out with it. At 100 us: 10,000 deliveries a second
  // under a run (about a seventh of a core), e.g. 10 passes a second to 1,000 subscribers.
  std::chrono::microseconds deliveryPace{100};
  std::size_t deliveryBurst = 5'000;
  // Runs one selection's fan-out (its sends to every subscriber) given to it: the transport
  // may hold the sends back and write them out once they are all made. Called without the
  // feed's locks held. Null: run as it is.
  std::function<void(const std::function<void()>&)> fanOut;
};

class AlertFeed {
  struct Group;

 public:
  // What unsubscribe() needs to find a subscriber again.
  struct Subscription {
    std::weak_ptr<Group> group;
    std::uint64_t id = 0;
  };

  struct Stats {
    std::size_t selections = 0;
    std::size_t subscribers = 0;
    std::uint64_t readings = 0;  // selections' alerts read since start
  };

  explicit AlertFeed(const VarianceService& svc, AlertFeedSettings settings = {});
  ~AlertFeed();
  AlertFeed(const AlertFeed&) = delete;
  AlertFeed& operator=(const AlertFeed&) = delete;

  // Adds `sub` to the subscribers of `sel` and sends it its start: the events after
  // `lastEventId` when the history holds them all (nothing when it has seen the latest), else
  // a snapshot of the current alerts. Fails when the alerts cannot be read, or the feed has
  // stopped; `sub` is then not added.
  [[nodiscard]] Result<Subscription> subscribe(const Context& ctx, const AlertSelection& sel,
                                               std::optional<std::int64_t> lastEventId,
                                               std::shared_ptr<AlertSubscriber> sub);
  void unsubscribe(const Subscription& s);

  // A change has been committed: the selections are read again now.
  void notifyChange();

  // Ends every subscriber and stops the thread; later subscribes fail.
  void stop();

  Stats stats() const;

 private:
  void ensureThread();  // with mu_ held
  void run();
  // Reads the selections whose data changed and sends their events; the deliveries made.
  std::size_t pass();
  // Takes a selection's new alert lines (read at `version`) and sends their events to its
  // subscribers; the deliveries made.
  std::size_t publish(Group& g, AlertLines now, std::uint64_t version);
  void heartbeat();
  void fanOut(const std::function<void()>& sends) const;
  void evictIdle(std::chrono::steady_clock::time_point now);
  std::int64_t nextId() { return ++lastId_; }

  const VarianceService& svc_;
  const AlertFeedSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<bool> changed_{false};  // a change since the feed thread last looked
  bool stopping_ = false;
  std::unordered_map<AlertSelection, std::shared_ptr<Group>, AlertSelectionHash> groups_;
  std::thread thread_;
  std::atomic<std::int64_t> lastId_;
  std::atomic<std::uint64_t> readings_{0};
  std::atomic<std::uint64_t> nextSubscriber_{0};
};

}  // namespace vantrel::service
