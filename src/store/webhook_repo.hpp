#pragma once
// WebhookRepo: the webhooks, their kept alert lines, the outbox of their events and the record
// of every delivery attempt. It is the only code that reads and writes those tables.
//
// A webhook remembers the last audit entry it has been brought up to date with (seen_audit)
// and the alert lines it last reported. Bringing it up to date (Advance) stores the new lines,
// the events that lead to them and the new audit mark in one transaction, and only while the
// webhook's revision is still the one read: a webhook deleted meanwhile, or advanced by another
// process, is left alone, so no event is written twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "model/webhook_records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// What a new webhook is made of: its target, secret and selection.
struct NewWebhook {
  std::string url;
  std::string secret;
  std::int64_t year = 0;
  std::int64_t period = 0;
  std::string dept;
  std::string version;
  double threshold = 0;
};

// A webhook as the dispatcher reads it.
struct WebhookState {
  model::Webhook hook;
  std::int64_t seenAudit = 0;
  std::int64_t revision = 0;
};

// One event to append to the outbox: "alert" or "clear" with the line's JSON.
struct OutboxEvent {
  std::string event;
  std::string line;
};

// An outbox event due for delivery, with what sending it needs.
struct DueEvent {
  std::int64_t id = 0;
  std::int64_t webhookId = 0;
  std::string event;
  std::string line;
  std::string createdAt;
  std::int64_t createdMs = 0;
  std::int64_t attempts = 0;
  std::string url;
  std::string secret;
};

// How one attempt ended.
struct AttemptRecord {
  std::optional<std::int64_t> status;  // the receiver's status, if an answer came
  std::string error;
  std::string response;
  // Delivered, given up, or to be tried again at nextMs.
  enum class Outcome { kDelivered, kRetry, kFailed } outcome = Outcome::kRetry;
  std::int64_t nextMs = 0;
};

class WebhookRepo {
 public:
  explicit WebhookRepo(Db& db) : db_(db) {}

  // Stores a webhook that has seen the trail up to `seenAudit` with `alerts` as its lines.
  [[nodiscard]] Result<model::Webhook> Create(const Context& ctx, const NewWebhook& hook,
                                              std::int64_t seenAudit,
                                              std::span<const model::AlertThreshold> alerts) const;
  // Every webhook, in id order; never a secret.
  [[nodiscard]] Result<std::vector<model::Webhook>> List(const Context& ctx) const;
  // Removes the webhook with its lines, events and attempts; false when there is none.
  [[nodiscard]] Result<bool> Delete(const Context& ctx, std::int64_t id) const;
  [[nodiscard]] Result<bool> Exists(const Context& ctx, std::int64_t id) const;

  // The webhook's attempts with an id above `after`, in id order, at most `limit`.
  using EachDelivery = std::function<Result<void>(const model::WebhookDelivery&)>;
  [[nodiscard]] Result<void> Deliveries(const Context& ctx, std::int64_t webhookId,
                                        std::int64_t after, std::int64_t limit,
                                        const EachDelivery& fn) const;

  // The id of the newest audit entry (0 when the trail is empty).
  [[nodiscard]] Result<std::int64_t> LatestAudit(const Context& ctx) const;
  // The webhooks that have not seen the trail up to `latestAudit`.
  [[nodiscard]] Result<std::vector<WebhookState>> Behind(const Context& ctx,
                                                         std::int64_t latestAudit) const;
  // The webhook's kept alert lines, in report order.
  [[nodiscard]] Result<std::vector<model::AlertThreshold>> Alerts(const Context& ctx,
                                                                  std::int64_t webhookId) const;
  // Brings the webhooks read at their states up to `seenAudit`, all in one transaction: a
  // webhook with events gets `alerts` as its lines and its events join the outbox (stamped
  // `nowMs`). A webhook that is gone or whose revision has moved on is left as it is. Answers
  // how many events were written.
  struct Advancement {
    const WebhookState* state = nullptr;
    std::span<const model::AlertThreshold> alerts;
    std::vector<OutboxEvent> events;
  };
  [[nodiscard]] Result<std::int64_t> Advance(const Context& ctx, std::int64_t seenAudit,
                                             std::span<const Advancement> webhooks,
                                             std::int64_t nowMs) const;

  // The oldest pending event of each webhook whose id is `slot` modulo `slots`, when due by
  // `nowMs`; at most `limit`, those due first first. A webhook's events go out in order: the
  // next one waits until the one before is delivered or given up.
  [[nodiscard]] Result<std::vector<DueEvent>> Due(const Context& ctx, std::int64_t nowMs,
                                                  std::int64_t slot, std::int64_t slots,
                                                  std::int64_t limit) const;
  // When the first of those heads is due, if any is pending.
  [[nodiscard]] Result<std::optional<std::int64_t>> NextDueMs(const Context& ctx, std::int64_t slot,
                                                              std::int64_t slots) const;
  // Records one attempt of `event` and its outcome, in one transaction.
  [[nodiscard]] Result<void> RecordAttempt(const Context& ctx, const DueEvent& event,
                                           const AttemptRecord& attempt) const;

 private:
  Db& db_;
};

}  // namespace vantrel::store
