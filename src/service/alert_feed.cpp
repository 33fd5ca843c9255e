#include "service/alert_feed.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace vantrel::service {

namespace {

using Clock = std::chrono::steady_clock;

const EventBytes& heartbeatBytes() {
  static const EventBytes bytes = std::make_shared<const std::string>(": keep-alive\n\n");
  return bytes;
}

void appendEvent(std::string& out, std::int64_t id, std::string_view name, std::string_view data) {
  out.append("id: ").append(std::to_string(id)).append("\nevent: ").append(name);
  out.append("\ndata: ").append(data).append("\n\n");
}

std::int64_t firstId() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// One selection: its latest alert lines, its history and its subscribers.
struct AlertFeed::Group {
  AlertSelection sel;
  std::uint64_t version = 0;  // the data version `lines` were read at; the feed thread's

  std::mutex mu;
  AlertLines lines;
  std::int64_t floor = 0;  // every event of this selection after this id is in `history`
  std::int64_t last = 0;   // the latest event's id, or `floor` before the first
  std::deque<std::pair<std::int64_t, std::string>> history;
  std::size_t historyBytes = 0;
  EventBytes snapshot;  // the snapshot event of `lines` at `last`; null until asked for
  // The subscribers, side by side: a fan-out walks them in one pass over contiguous memory
  // (a hash map's nodes cost a cache miss each, about a microsecond per subscriber). Order
  // does not matter; a subscriber leaves by swapping the last one into its place.
  struct Member {
    std::uint64_t id;
    std::shared_ptr<AlertSubscriber> sub;
  };
  std::vector<Member> subs;
  Clock::time_point idleSince;
  bool removed = false;  // no longer in the feed's table

  void drop(std::size_t i) {
    if (i + 1 != subs.size()) subs[i] = std::move(subs.back());
    subs.pop_back();
    if (subs.empty()) idleSince = Clock::now();
  }
  bool leave(std::uint64_t id) {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].id == id) {
        drop(i);
        return true;
      }
    }
    return false;
  }

  // Sends `bytes` to every subscriber, dropping those that have gone; how many it sent to.
  std::size_t broadcast(const EventBytes& bytes) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < subs.size();) {
      if (subs[i].sub->send(bytes)) {
        ++sent;
        ++i;
      } else {
        drop(i);  // the last one moved here: sent to next
      }
    }
    return sent;
  }
};

AlertFeed::AlertFeed(const VarianceService& svc, AlertFeedSettings settings)
    : svc_(svc), settings_(settings), lastId_(firstId()) {}

AlertFeed::~AlertFeed() {
  stop();
}

void AlertFeed::ensureThread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

Result<AlertFeed::Subscription> AlertFeed::subscribe(const Context& ctx, const AlertSelection& sel,
                                                     std::optional<std::int64_t> lastEventId,
                                                     std::shared_ptr<AlertSubscriber> sub) {
  for (;;) {
    std::shared_ptr<Group> g;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return fail("alert feed stopped");
      ensureThread();
      if (auto it = groups_.find(sel); it != groups_.end()) g = it->second;
    }
    if (!g) {
      // Read before the alerts: a change after this point gives the feed thread another
      // version, so it reads the selection again.
      auto version = svc_.DataVersion(ctx);
      if (!version) return fail(std::move(version.error()));
      auto alerts = svc_.Alerts(ctx, sel.Filter, sel.ThresholdPct);
      readings_.fetch_add(1, std::memory_order_relaxed);
      if (!alerts) return fail(std::move(alerts.error()));
      auto made = std::make_shared<Group>();
      made->sel = sel;
      made->version = *version;
      if (*alerts) made->lines = std::move(**alerts);
      made->floor = made->last = nextId();
      made->idleSince = Clock::now();
      std::lock_guard lock(mu_);
      if (stopping_) return fail("alert feed stopped");
      g = groups_.try_emplace(sel, std::move(made)).first->second;
    }

    std::lock_guard lock(g->mu);
    if (g->removed) continue;  // evicted meanwhile: made again
    EventBytes start;
    if (lastEventId && *lastEventId >= g->floor && *lastEventId <= g->last) {
      std::string missed;
      for (const auto& [id, text] : g->history) {
        if (id > *lastEventId) missed.append(text);
      }
      if (!missed.empty()) start = std::make_shared<const std::string>(std::move(missed));
    } else {
      if (!g->snapshot) {
        auto doc = alertsJson(g->lines);
        if (!doc) return fail(std::move(doc.error()));
        std::string text;
        appendEvent(text, g->last, "snapshot", *doc);
        g->snapshot = std::make_shared<const std::string>(std::move(text));
      }
      start = g->snapshot;
    }
    if (start && !sub->send(start)) return fail("subscriber gone");
    const std::uint64_t id = nextSubscriber_.fetch_add(1, std::memory_order_relaxed) + 1;
    g->subs.push_back(Group::Member{id, std::move(sub)});
    return Subscription{g, id};
  }
}

void AlertFeed::unsubscribe(const Subscription& s) {
  auto g = s.group.lock();
  if (!g) return;
  std::lock_guard lock(g->mu);
  g->leave(s.id);
}

void AlertFeed::notifyChange() {
  // Only the first change since the feed thread last looked wakes it: under a run of writes
  // the others cost their writers one atomic exchange. (Before the thread starts the flag just
  // stays set.)
  if (changed_.exchange(true)) return;
  { std::lock_guard lock(mu_); }  // the feed thread is waiting, or has yet to see the flag
  wake_.notify_one();
}

void AlertFeed::stop() {
  std::unordered_map<AlertSelection, std::shared_ptr<Group>, AlertSelectionHash> groups;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    groups.swap(groups_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  for (auto& [sel, g] : groups) {
    std::lock_guard lock(g->mu);
    g->removed = true;
    for (auto& m : g->subs) m.sub->end();
    g->subs.clear();
  }
}

AlertFeed::Stats AlertFeed::stats() const {
  Stats s;
  std::lock_guard lock(mu_);
  s.selections = groups_.size();
  for (const auto& [sel, g] : groups_) {
    std::lock_guard glock(g->mu);
    s.subscribers += g->subs.size();
  }
  s.readings = readings_.load(std::memory_order_relaxed);
  return s;
}

void AlertFeed::run() {
  auto nextBeat = Clock::now() + settings_.heartbeat;
  // Deliveries that may go out without waiting: one more every deliveryPace, up to
  // deliveryBurst; a pass spends one per delivery and may leave a debt the next waits off.
  double credit = static_cast<double>(settings_.deliveryBurst);
  auto credited = Clock::now();
  const auto refill = [&](Clock::time_point at) {
    credit =
        std::min(static_cast<double>(settings_.deliveryBurst),
                 credit + std::chrono::duration<double>(at - credited) / settings_.deliveryPace);
    credited = at;
  };
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_until(lock, std::min(Clock::now() + settings_.poll, nextBeat),
                     [&] { return changed_.load(std::memory_order_acquire) || stopping_; });
    refill(Clock::now());
    if (credit < 0) {
      // Paced under a run of changes: what changes until then goes out in the next pass.
      const auto due =
          credited +
          std::chrono::duration_cast<Clock::duration>(
              -credit * std::chrono::duration<double, std::micro>(settings_.deliveryPace));
      wake_.wait_until(lock, due, [&] { return stopping_; });
      refill(Clock::now());
    }
    if (stopping_) break;
    changed_.exchange(false);  // a change from here on is seen by this pass or makes another
    lock.unlock();
    const auto now = Clock::now();
    if (now >= nextBeat) {
      heartbeat();
      nextBeat = now + settings_.heartbeat;
    }
    credit -= static_cast<double>(pass());
    evictIdle(now);
    lock.lock();
  }
}

std::size_t AlertFeed::pass() {
  const Context ctx;
  auto version = svc_.DataVersion(ctx);
  if (!version) return 0;  // tried again at the next poll
  std::vector<std::shared_ptr<Group>> groups;
  {
    std::lock_guard lock(mu_);
    groups.reserve(groups_.size());
    for (const auto& [sel, g] : groups_) groups.push_back(g);
  }
  std::size_t deliveries = 0;
  for (const auto& g : groups) {
    if (g->version == *version) continue;
    auto alerts = svc_.Alerts(ctx, g->sel.Filter, g->sel.ThresholdPct);
    readings_.fetch_add(1, std::memory_order_relaxed);
    if (!alerts) continue;  // the version stays behind: read again at the next pass
    AlertLines now;
    if (*alerts) now = std::move(**alerts);
    // The fan-out's sends are made under the group's lock, with the change they carry (a
    // subscriber joining meanwhile gets either the event or a snapshot that holds it); the
    // transport may write them out after it.
    fanOut([&] { deliveries += publish(*g, std::move(now), *version); });
  }
  return deliveries;
}

std::size_t AlertFeed::publish(Group& g, AlertLines now, std::uint64_t version) {
  std::lock_guard lock(g.mu);
  auto events = diffAlerts(g.lines, now);
  if (!events) return 0;  // a line the alerts answer could not write either
  g.version = version;
  if (events->empty()) return 0;
  std::string all;
  for (const AlertEvent& e : *events) {
    std::string text;
    text.reserve(e.Json.size() + 48);
    const std::int64_t id = nextId();
    appendEvent(text, id, eventName(e.Kind), e.Json);
    all.append(text);
    g.historyBytes += text.size();
    g.history.emplace_back(id, std::move(text));
    g.last = id;
  }
  while (!g.history.empty() &&
         (g.history.size() > settings_.historyEvents || g.historyBytes > settings_.historyBytes)) {
    g.floor = g.history.front().first;
    g.historyBytes -= g.history.front().second.size();
    g.history.pop_front();
  }
  g.lines = std::move(now);
  g.snapshot = nullptr;
  return g.broadcast(std::make_shared<const std::string>(std::move(all)));
}

void AlertFeed::heartbeat() {
  std::vector<std::shared_ptr<Group>> groups;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sel, g] : groups_) groups.push_back(g);
  }
  fanOut([&] {
    for (const auto& g : groups) {
      std::lock_guard lock(g->mu);
      g->broadcast(heartbeatBytes());
    }
  });
}

void AlertFeed::fanOut(const std::function<void()>& sends) const {
  if (settings_.fanOut) {
    settings_.fanOut(sends);
  } else {
    sends();
  }
}

void AlertFeed::evictIdle(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Clock::time_point, AlertSelection>> idle;
  for (auto it = groups_.begin(); it != groups_.end();) {
    Group& g = *it->second;
    std::lock_guard glock(g.mu);
    if (!g.subs.empty()) {
      ++it;
    } else if (now - g.idleSince >= settings_.keepIdle) {
      g.removed = true;
      it = groups_.erase(it);
    } else {
      idle.emplace_back(g.idleSince, it->first);
      ++it;
    }
  }
  if (idle.size() <= settings_.maxIdleSelections) return;
  // Too many kept: the longest idle go first.
  std::sort(idle.begin(), idle.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < idle.size() - settings_.maxIdleSelections; ++i) {
    auto it = groups_.find(idle[i].second);
    std::lock_guard glock(it->second->mu);
    it->second->removed = true;
    groups_.erase(it);
  }
}

}  // namespace vantrel::service
