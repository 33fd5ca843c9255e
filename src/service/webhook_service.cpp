#include "service/webhook_service.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "service/alert_diff.hpp"

namespace vantrel::service {
namespace {

constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxSecret = 1024;
constexpr double kDefaultThresholdPct = 10;
constexpr std::int64_t kDueBatch = 16;
constexpr std::chrono::milliseconds kRoundGap{10};  // the least time between two dispatch rounds

Error badRequest(std::string text) {
  return Error(std::move(text), ErrorKind::kParse);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The body of one event; the same bytes at every attempt.
std::string eventBody(const store::DueEvent& e) {
  std::string body = "{\"id\":" + std::to_string(e.id) + ",\"event\":\"" + e.event +
                     "\",\"webhook_id\":" + std::to_string(e.webhookId) + ",\"created_at\":\"" +
                     e.createdAt + "\",\"line\":";
  body += e.line;
  body += "}";
  return body;
}

VarianceFilter filterOf(const model::Webhook& h) {
  return VarianceFilter{h.FiscalYear, h.FiscalPeriod, h.DeptCode, h.Version};
}

}  // namespace

std::optional<std::int64_t> nextAttemptMs(const WebhookSettings& settings, std::int64_t createdMs,
                                          std::int64_t attemptsBefore, std::int64_t nowMs) {
  const std::int64_t giveUpAt = createdMs + settings.giveUpAfter.count();
  if (nowMs >= giveUpAt) return std::nullopt;
  // Base * 2^(attempts before this one), capped; the shift is bounded so it cannot overflow.
  const std::int64_t shift = std::clamp<std::int64_t>(attemptsBefore, 0, 30);
  const std::int64_t delay =
      std::min<std::int64_t>(settings.retryBase.count() << shift, settings.retryCap.count());
  // The last attempt is made when the event turns the give-up age, not skipped past it.
  return std::min(nowMs + delay, giveUpAt);
}

WebhookService::WebhookService(const store::WebhookRepo& repo, const VarianceService& variance,
                               WebhookSettings settings)
    : repo_(repo), variance_(variance), settings_(std::move(settings)) {}

WebhookService::~WebhookService() {
  Stop();
}

Result<model::Webhook> WebhookService::Create(const Context& ctx,
                                              const model::WebhookRequest& req) const {
  if (settings_.hosts.empty()) {
    return fail(badRequest("webhooks are off: set WEBHOOK_HOSTS to the hosts they may reach"));
  }
  if (req.URL.empty()) return fail(badRequest("url is required"));
  if (req.URL.size() > kMaxUrl) return fail(badRequest("url must be at most 2048 bytes"));
  auto url = parseWebhookUrl(req.URL);
  if (!url) return fail(std::move(url.error()));
  if (!settings_.hosts.allows(*url)) {
    return fail(
        badRequest("host " + url->host + ":" + url->port + " is not listed in WEBHOOK_HOSTS"));
  }
  if (req.Secret.empty()) return fail(badRequest("secret is required"));
  if (req.Secret.size() > kMaxSecret) return fail(badRequest("secret must be at most 1024 bytes"));

  store::NewWebhook hook{.url = req.URL,
                         .secret = req.Secret,
                         .year = req.FiscalYear,
                         .period = req.FiscalPeriod,
                         .dept = req.DeptCode,
                         .version = req.Version.empty() ? "original" : req.Version,
                         .threshold = req.ThresholdPct.value_or(kDefaultThresholdPct)};
  // The mark first: a change committed after it is dispatched later even when the lines read
  // below already show it (the diff then finds nothing new).
  auto mark = repo_.LatestAudit(ctx);
  if (!mark) return fail(std::move(mark.error()));
  auto alerts = variance_.Alerts(
      ctx, VarianceFilter{hook.year, hook.period, hook.dept, hook.version}, hook.threshold);
  if (!alerts) return fail(std::move(alerts.error()));
  const AlertLines lines = alerts->value_or(AlertLines{});
  return repo_.Create(ctx, hook, *mark, lines);
}

Result<void> WebhookService::Start() {
  if (!threads_.empty()) return {};
  auto client = WebhookClient::Make(settings_.client);
  if (!client) return fail(std::move(client.error()));
  client_ = std::move(*client);
  threads_.emplace_back([this](std::stop_token stop) { dispatchLoop(stop); });
  for (int slot = 0; slot < std::max(1, settings_.senders); ++slot) {
    threads_.emplace_back([this, slot](std::stop_token stop) { senderLoop(stop, slot); });
  }
  return {};
}

void WebhookService::Notify() {
  // Only the first change since the dispatcher last looked wakes anyone: the others are in the
  // same round. (Every change calls this, so a wake-up each would cost every ingest.)
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(dispatchWanted_, true);
  }
  if (first) wake_.notify_all();
}

void WebhookService::Stop() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void WebhookService::report(std::string_view what, const Error& e) const {
  if (settings_.onError) settings_.onError(what, e.text);
}

void WebhookService::dispatchLoop(std::stop_token stop) {
  const Context ctx(stop);
  std::optional<std::uint64_t> seen;
  bool retry = true;  // the first round runs at once: the start may follow a crash
  while (!stop.stop_requested()) {
    bool wanted = false;
    {
      std::unique_lock lock(mu_);
      if (!retry) {
        wake_.wait_for(lock, stop, settings_.poll, [&] { return dispatchWanted_; });
      }
      wanted = std::exchange(dispatchWanted_, false);
    }
    if (stop.stop_requested()) return;
    // Read before the round: a commit during it moves the version on, so it is not missed.
    auto version = variance_.DataVersion(ctx);
    if (!wanted && !retry && version && seen && *version == *seen) continue;
    retry = false;
    auto wrote = dispatchOnce(ctx);
    if (!wrote) {
      if (stop.stop_requested()) return;
      report("webhook dispatch failed", wrote.error());
      retry = false;
      continue;  // the next poll tries again: nothing has been marked as seen
    }
    if (version) seen = *version;
    if (*wrote) {
      {
        std::lock_guard lock(mu_);
        ++sendRound_;
      }
      wake_.notify_all();
    }
    // Rounds are at least this far apart: the changes meanwhile go into the next one, so a
    // run of ingests costs a few rounds a second, not three store reads per ingest.
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, kRoundGap, [] { return false; });
  }
}

Result<bool> WebhookService::dispatchOnce(const Context& ctx) const {
  auto latest = repo_.LatestAudit(ctx);
  if (!latest) return fail(std::move(latest.error()));
  auto behind = repo_.Behind(ctx, *latest);
  if (!behind) return fail(std::move(behind.error()));
  if (behind->empty()) return false;
  // Each selection is read once however many webhooks share it; the map's values stay put
  // while it grows, so the advancements can point at them.
  std::unordered_map<AlertSelection, AlertLines, AlertSelectionHash> current;
  std::vector<store::WebhookRepo::Advancement> advancements;
  advancements.reserve(behind->size());
  for (const store::WebhookState& state : *behind) {
    const AlertSelection selection =
        AlertSelection::of(filterOf(state.hook), state.hook.ThresholdPct);
    auto found = current.find(selection);
    if (found == current.end()) {
      auto alerts = variance_.Alerts(ctx, selection.Filter, selection.ThresholdPct);
      if (!alerts) return fail(std::move(alerts.error()));
      found = current.emplace(selection, alerts->value_or(AlertLines{})).first;
    }
    auto before = repo_.Alerts(ctx, state.hook.ID);
    if (!before) return fail(std::move(before.error()));
    store::WebhookRepo::Advancement a{.state = &state, .alerts = found->second, .events = {}};
    if (auto events = diffAlerts(*before, found->second)) {
      a.events.reserve(events->size());
      for (auto& e : *events) a.events.push_back({eventName(e.Kind), std::move(e.Json)});
    } else {
      // A line that cannot be written as JSON: the mark moves on and the lines stay, so the
      // next change is diffed against them again.
      report("webhook alerts cannot be written", events.error());
    }
    advancements.push_back(std::move(a));
  }
  // One transaction for the whole round, however many webhooks it brings up to date.
  auto written = repo_.Advance(ctx, *latest, advancements, nowMs());
  if (!written) return fail(std::move(written.error()));
  return *written > 0;
}

void WebhookService::senderLoop(std::stop_token stop, int slot) {
  const Context ctx(stop);
  std::uint64_t round = 0;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      round = sendRound_;
    }
    auto due = repo_.Due(ctx, nowMs(), slot, std::max(1, settings_.senders), kDueBatch);
    if (!due && !stop.stop_requested()) report("webhook outbox read failed", due.error());
    bool recorded = due.has_value();
    if (due) {
      for (const auto& e : *due) {
        if (stop.stop_requested()) return;
        recorded = deliver(ctx, e, stop) && recorded;
      }
      if (recorded && static_cast<std::int64_t>(due->size()) == kDueBatch) continue;
    }
    // Sleep until the next event is due, new events are written, or the next poll. After a
    // store failure the full poll: an event whose attempt was not recorded is due at once
    // again, and is not to be sent in a tight loop.
    auto wait = std::chrono::milliseconds(1000);
    if (auto next = repo_.NextDueMs(ctx, slot, std::max(1, settings_.senders));
        recorded && next && *next) {
      wait = std::clamp(std::chrono::milliseconds(**next - nowMs()), std::chrono::milliseconds(0),
                        wait);
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, wait, [&] { return sendRound_ != round; });
  }
}

bool WebhookService::deliver(const Context& ctx, const store::DueEvent& e,
                             std::stop_token stop) const {
  const std::string body = eventBody(e);
  store::AttemptRecord attempt;
  auto url = parseWebhookUrl(e.url);
  if (!url) {
    attempt.error = url.error().text;
  } else if (!settings_.hosts.allows(*url)) {
    attempt.error = "host " + url->host + ":" + url->port + " is not listed in WEBHOOK_HOSTS";
  } else {
    const HeaderList headers = {
        {"X-Vantrel-Signature", webhookSignature(e.secret, body)},
        {"X-Vantrel-Event-Id", std::to_string(e.id)},
        {"X-Vantrel-Event", e.event},
    };
    WebhookAnswer answer = client_->Post(*url, body, headers, stop);
    if (stop.stop_requested()) return true;  // cut off by the shutdown: not the receiver's doing
    attempt.response = std::move(answer.body);
    if (answer.status) {
      attempt.status = *answer.status;
      if (*answer.status >= 200 && *answer.status < 300) {
        attempt.outcome = store::AttemptRecord::Outcome::kDelivered;
      } else {
        attempt.error = "the receiver answered " + std::to_string(*answer.status);
      }
    } else {
      attempt.error = std::move(answer.error);
    }
  }
  if (attempt.outcome != store::AttemptRecord::Outcome::kDelivered) {
    const auto next = nextAttemptMs(settings_, e.createdMs, e.attempts, nowMs());
    attempt.outcome =
        next ? store::AttemptRecord::Outcome::kRetry : store::AttemptRecord::Outcome::kFailed;
    attempt.nextMs = next.value_or(0);
  }
  if (auto recorded = repo_.RecordAttempt(ctx, e, attempt); !recorded) {
    if (!stop.stop_requested()) report("webhook delivery record failed", recorded.error());
    return false;
  }
  return true;
}

}  // namespace vantrel::service
