/*
 * Turns connection and request events into metrics and passes the request events on to the request
 * log when there is one. The constructor makes the entry of each known route, so later lookups
 * only read the map; the counters per status are made at first use and their addresses kept in the
 * route's slots. Started and finished calls must come in pairs, as must opened and closed ones, or
 * the gauges drift.
 */
#include "app/request_observer.hpp"

#include <chrono>

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

// From a cached answer on loopback (tens of microseconds) to a request that waited out the
// store's busy budget (5 s).
constexpr std::uint64_t kDurationBounds[] = {
    ns(50us), ns(100us), ns(250us), ns(500us), ns(1ms), ns(2500us), ns(5ms), ns(10ms), ns(25ms),
    ns(50ms), ns(100ms), ns(250ms), ns(500ms), ns(1s),  ns(2500ms), ns(5s),  ns(10s),
};

constexpr const char* kRequests = "vantrel_http_requests_total";
constexpr const char* kRequestsHelp = "HTTP requests answered, by route pattern and status.";

}  // namespace

RequestObserver::RequestObserver(const std::vector<std::string>& patterns, RequestLog* log)
    : log_(log),
      inFlight_(metrics::Registry::global().gauge("vantrel_http_requests_in_flight",
                                                  "HTTP requests read and not yet answered.")),
      connections_(metrics::Registry::global().gauge("vantrel_http_connections_open",
                                                     "Client connections open.")) {
  auto& registry = metrics::Registry::global();
  auto make = [&](std::string label) {
    auto r = std::make_unique<Route>();
    r->label = std::move(label);
    // Bounds and observed values are both in nanoseconds, so kDurationBounds and requestFinished
    // must change unit together. 1e9 is the number of nanoseconds in a second, the unit in the
    // metric's name.
    r->duration = &registry.histogram(
        "vantrel_http_request_duration_seconds",
        "Time from the end of a request's head to the end of its answer, by route pattern.",
        kDurationBounds, 1e9, {{"route", r->label}});
    routes_.push_back(std::move(r));
    // This points to the Route on the heap and not to the vector's element, so it stays valid when
    // routes_ grows.
    return routes_.back().get();
  };
  // emplace keeps the first entry of a pattern that is listed twice.
  for (const std::string& p : patterns) byPattern_.emplace(p, make(p));
  unmatched_ = make("unmatched");
}

// A request without a pattern, or with one the constructor was not given, counts as unmatched, so
// requests cannot add new route labels.
RequestObserver::Route& RequestObserver::route(std::string_view pattern) {
  if (pattern.empty()) return *unmatched_;
  const auto it = byPattern_.find(pattern);
  return it == byPattern_.end() ? *unmatched_ : *it->second;
}

metrics::Counter& RequestObserver::requests(Route& r, int status) {
  // A status outside the table is counted as 599, in the slot and in the label alike.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 599;
  std::atomic<metrics::Counter*>& slot =
      r.byStatus[static_cast<std::size_t>(status - kFirstStatus)];
  // Two threads may both find the slot empty and both ask the registry; they get the same counter,
  // so it does not matter whose store comes last. The acquire load pairs with the release store
  // below: whoever sees the pointer also sees the counter it points to fully built.
  metrics::Counter* c = slot.load(std::memory_order_acquire);
  if (c) return *c;
  // First time for this route and status: the registry hands out the one series for both.
  const std::string code = std::to_string(status);
  c = &metrics::Registry::global().counter(kRequests, kRequestsHelp,
                                           {{"route", r.label}, {"status", code}});
  slot.store(c, std::memory_order_release);
  return *c;
}

void RequestObserver::connectionOpened() {
  connections_.add();
}

void RequestObserver::connectionClosed() {
  connections_.sub();
}

void RequestObserver::requestStarted(const http::Request& req, http::Response& res) {
  inFlight_.add();
  if (log_) log_->start(req, res);
}

void RequestObserver::requestFinished(const http::Request& req, const http::Response& res,
                                      const http::RequestOutcome& outcome) {
  inFlight_.sub();
  Route& r = route(req.pattern);
  requests(r, outcome.status).add();
  r.duration->observe(ns(outcome.duration));
  if (log_) log_->finish(req, res, outcome);
}

}  // namespace vantrel::app
