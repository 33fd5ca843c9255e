#pragma once
// WebhookService: creates webhooks and keeps them told of their alerts.
//
// A dispatcher thread, woken after commits and polling the store's data version, brings every
// webhook that has not seen the newest audit entry up to date: it reads the alerts of the
// webhook's selection (once per selection and round, however many webhooks share it), diffs
// them with the webhook's kept lines, and stores the events, the new lines and the new audit
// mark in one transaction (WebhookRepo::Advance). An event is thus only ever made from
// committed data, and a commit that a crash interrupts the dispatch of is still behind the
// webhook's mark at the next start, so it is dispatched then.
//
// Sender threads deliver the outbox: each webhook's events in order, as signed JSON POSTs,
// every attempt recorded; a failed attempt is tried again after an exponential back-off until
// the event is a day old, then given up. An event whose delivery was cut off by a crash is sent
// again (at least once: receivers tell repeats by the event id). Nothing here blocks a request
// or a write: the threads only read and write the store as any client does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "model/webhook_records.hpp"
#include "service/variance_service.hpp"
#include "service/webhook_client.hpp"
#include "service/webhook_target.hpp"
#include "store/webhook_repo.hpp"

namespace vantrel::service {

struct WebhookSettings {
  WebhookHosts hosts;  // empty: webhooks are off
  WebhookClientSettings client;
  std::chrono::milliseconds retryBase{1000};  // the first back-off; it doubles per attempt
  std::chrono::milliseconds retryCap{std::chrono::hours(1)};
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(24)};
  std::chrono::milliseconds poll{250};  // how often the data version is looked at
  // Sender threads; webhook id modulo this picks one. One by default: each sender polls the
  // store, and every reader it holds is a connection (descriptors) of the shared pool.
  int senders = 1;
  // Told of failures of the threads' own store work (never with a secret).
  std::function<void(std::string_view what, std::string_view error)> onError;
};

// When to try an event again after its failed attempt at `nowMs`, the attempts before that
// one numbering `attemptsBefore`: after retryBase doubled per earlier attempt, at most
// retryCap, and no later than giveUpAfter past the event's making; nothing once that has
// passed (the event is given up).
std::optional<std::int64_t> nextAttemptMs(const WebhookSettings& settings, std::int64_t createdMs,
                                          std::int64_t attemptsBefore, std::int64_t nowMs);

class WebhookService {
 public:
  WebhookService(const store::WebhookRepo& repo, const VarianceService& variance,
                 WebhookSettings settings);
  ~WebhookService();
  WebhookService(const WebhookService&) = delete;
  WebhookService& operator=(const WebhookService&) = delete;

  // Checks the request (the selection takes the alerts query's fallbacks) and stores the
  // webhook with the current alerts of its selection as its lines, so only later changes
  // give events. Errors of kind kParse are the caller's mistakes, with the text to answer.
  [[nodiscard]] Result<model::Webhook> Create(const Context& ctx,
                                              const model::WebhookRequest& req) const;

  // Starts the dispatcher and the senders. Fails when the client cannot be made (an
  // unreadable CA file).
  [[nodiscard]] Result<void> Start();
  // Wakes the dispatcher: a change was committed.
  void Notify();
  // Stops the threads and waits for them; an attempt in flight is cut off and not counted.
  void Stop();

 private:
  void dispatchLoop(std::stop_token stop);
  void senderLoop(std::stop_token stop, int slot);
  // One round over the webhooks behind the trail; true when it wrote events.
  Result<bool> dispatchOnce(const Context& ctx) const;
  // Sends one event and records the attempt; false when the record failed (the event stays
  // due as it was).
  bool deliver(const Context& ctx, const store::DueEvent& event, std::stop_token stop) const;
  void report(std::string_view what, const Error& e) const;

  const store::WebhookRepo& repo_;
  const VarianceService& variance_;
  const WebhookSettings settings_;
  std::unique_ptr<WebhookClient> client_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  bool dispatchWanted_ = false;  // guarded by mu_
  std::uint64_t sendRound_ = 0;  // guarded by mu_: moves on when events were written
  std::vector<std::jthread> threads_;
};

}  // namespace vantrel::service
