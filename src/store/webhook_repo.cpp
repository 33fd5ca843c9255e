/*
 * Stores webhooks with their last known alerts, queues their events in an outbox and logs each
 * delivery attempt. A watcher's path runs from LatestAudit through Behind and Alerts to Advance,
 * which moves a webhook's audit mark and queues its events together. A sender's path runs from Due
 * to RecordAttempt, with NextDueMs giving the time of the next work. Writes of more than one
 * statement run in a transaction, and row counts show whether another writer or a deletion came
 * first.
 */
#include "store/webhook_repo.hpp"

#include <string_view>

#include "store/transaction.hpp"

namespace vantrel::store {
namespace {

// scanHook reads these by position, so both must change together. The secret is left out, and so
// reaches no listing; only Due reads it.
constexpr std::string_view kHookColumns =
    "id, url, fiscal_year, fiscal_period, dept, version, threshold, created_at";

constexpr std::string_view kInsertHook =
    "INSERT INTO webhooks (url, secret, fiscal_year, fiscal_period, dept, version, threshold, "
    "seen_audit) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteAlerts = "DELETE FROM webhook_alerts WHERE webhook_id = ?";
constexpr std::string_view kInsertAlert =
    "INSERT INTO webhook_alerts (webhook_id, position, gl_code, description, budget, actual, "
    "variance_pct, status, department) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectAlerts =
    "SELECT gl_code, description, budget, actual, variance_pct, status, department FROM "
    "webhook_alerts WHERE webhook_id = ? ORDER BY position";
constexpr std::string_view kDeleteHook = "DELETE FROM webhooks WHERE id = ?";
constexpr std::string_view kHookExists = "SELECT count(*) FROM webhooks WHERE id = ?";
// max over an empty table is NULL; coalesce makes it 0, a mark that comes before every positive
// id.
constexpr std::string_view kLatestAudit = "SELECT coalesce(max(id), 0) FROM audit";
// PostgreSQL: the last entry below which every commit is seen (pg_migrate.cpp, version 9).
constexpr std::string_view kPgLatestAudit = "SELECT vantrel_audit_latest()";
// The revision is the guard against two writers: the first raises it from 7 to 8, and the second,
// still asking for 7, changes no row.
constexpr std::string_view kAdvance =
    "UPDATE webhooks SET seen_audit = ?, revision = revision + 1 WHERE id = ? AND revision = ?";
// ?4 is a time in milliseconds, used for the text and both numbers, so a new event is due at once.
// Dividing by 1000.0 keeps the fraction: 1500 gives 1970-01-01T00:00:01.500Z.
constexpr std::string_view kInsertEvent =
    "INSERT INTO webhook_outbox (webhook_id, event, line, created_at, created_ms, next_ms) "
    "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', ?4 / 1000.0, 'unixepoch'), ?4, ?4)";
// A missing status is read as -1, which Deliveries turns back into an empty optional.
constexpr std::string_view kDeliveries =
    "SELECT id, event_id, event, attempt, at, coalesce(status, -1), error, response, outcome "
    "FROM webhook_deliveries WHERE webhook_id = ? AND id > ? ORDER BY id LIMIT ?";
// The head of each webhook's queue: its pending event with the smallest id.
constexpr std::string_view kHeads =
    "SELECT o.id, o.webhook_id, o.event, o.line, o.created_at, o.created_ms, o.attempts, "
    "o.next_ms, w.url, w.secret FROM webhook_outbox o JOIN webhooks w ON w.id = o.webhook_id "
    "WHERE o.state = 'pending' AND w.id % ?1 = ?2 AND o.id = (SELECT min(p.id) FROM "
    "webhook_outbox p WHERE p.webhook_id = o.webhook_id AND p.state = 'pending')";
// NULLIF stores the -1 that RecordAttempt passes for a missing status as NULL.
constexpr std::string_view kInsertAttempt =
    "INSERT INTO webhook_deliveries (webhook_id, event_id, event, attempt, at, status, error, "
    "response, outcome) VALUES (?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), NULLIF(?, -1), "
    "?, ?, ?)";
// The state test keeps a finished event finished: a second report on it changes no row.
constexpr std::string_view kUpdateEvent =
    "UPDATE webhook_outbox SET attempts = attempts + 1, state = ?, next_ms = ? WHERE id = ? AND "
    "state = 'pending'";

Result<void> scanHook(const Row& row, model::Webhook& h) {
  return row.scanAll(h.ID, h.URL, h.FiscalYear, h.FiscalPeriod, h.DeptCode, h.Version,
                     h.ThresholdPct, h.CreatedAt);
}

// The two extra columns come last, so the positions scanHook relies on hold, while Behind reads
// all of them.
std::string selectHooks(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kHookColumns;
  sql += ", seen_audit, revision FROM webhooks ";
  sql += tail;
  return sql;
}

// Replaces the whole list: the old rows go first, then the new ones are numbered from 0 in the
// order given, which Alerts reads back. It must run inside the caller's transaction, or a failure
// midway would leave a partial list. An empty span just clears it.
Result<void> storeAlerts(Transaction& txn, std::int64_t webhookId,
                         std::span<const model::AlertThreshold> alerts) {
  if (auto d = txn.exec(kDeleteAlerts, {webhookId}); !d) return fail(d.error());
  auto insert = txn.prepare(kInsertAlert);
  if (!insert) return fail(insert.error());
  std::int64_t position = 0;
  for (const auto& a : alerts) {
    auto r = insert->exec({webhookId, position++, a.GLCode, a.Description, a.Budget, a.Actual,
                           a.VariancePct, a.Status, a.Department});
    if (!r) return fail(r.error());
  }
  return {};
}

// These names go into the delivery log; RecordAttempt also uses the two final ones as the event's
// state in the outbox.
const char* outcomeName(AttemptRecord::Outcome o) {
  switch (o) {
    case AttemptRecord::Outcome::kDelivered:
      return "delivered";
    case AttemptRecord::Outcome::kFailed:
      return "failed";
    case AttemptRecord::Outcome::kRetry:
      break;
  }
  return "retry";
}

}  // namespace

// The webhook and its starting alerts commit together. The read that follows is outside that
// transaction and fetches what the database filled in, such as created_at; if it fails, the caller
// gets an error although the webhook is stored.
Result<model::Webhook> WebhookRepo::Create(const Context& ctx, const NewWebhook& hook,
                                           std::int64_t seenAudit,
                                           std::span<const model::AlertThreshold> alerts) const {
  std::int64_t id = 0;
  auto done = db_.transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
    auto inserted = txn.exec(kInsertHook, {hook.url, hook.secret, hook.year, hook.period, hook.dept,
                                           hook.version, hook.threshold, seenAudit});
    if (!inserted) return fail(inserted.error());
    // Taken from the insert's own result, before the alert inserts change the connection's last
    // rowid.
    id = inserted->lastInsertId;
    if (auto s = storeAlerts(txn, id, alerts); !s) return fail(s.error());
    return TxnEnd::kCommit;
  });
  if (!done) return fail(wrap("create webhook: ", done.error()));
  model::Webhook out;
  auto read = db_.queryRow(ctx, selectHooks("WHERE id = ?"), {id},
                           [&](const Row& row) { return scanHook(row, out); });
  if (!read) return fail(wrap("fetch webhook: ", read.error()));
  return out;
}

Result<std::vector<model::Webhook>> WebhookRepo::List(const Context& ctx) const {
  std::vector<model::Webhook> out;
  model::Webhook h;
  auto r = db_.query(ctx, selectHooks("ORDER BY id"), {}, [&](const Row& row) -> Result<void> {
    if (auto s = scanHook(row, h); !s) return s;
    out.push_back(h);
    return {};
  });
  if (!r) return fail(wrap("list webhooks: ", r.error()));
  return out;
}

Result<bool> WebhookRepo::Delete(const Context& ctx, std::int64_t id) const {
  auto r = db_.exec(ctx, kDeleteHook, {id});
  if (!r) return fail(wrap("delete webhook: ", r.error()));
  return r->rowsAffected > 0;
}

Result<bool> WebhookRepo::Exists(const Context& ctx, std::int64_t id) const {
  std::int64_t n = 0;
  // count(*) yields one row even for an unknown id, so absence reads as 0 and not as a query
  // without rows.
  auto r = db_.queryRow(ctx, kHookExists, {id}, [&](const Row& row) { return row.scanAll(n); });
  if (!r) return fail(wrap("fetch webhook: ", r.error()));
  return n > 0;
}

// Rows go to `fn` one at a time in a record that is reused, so `fn` must copy what it keeps. To
// page, pass the last ID seen as `after`: after 20 with a limit of 10, the next rows are the first
// ten above 20.
Result<void> WebhookRepo::Deliveries(const Context& ctx, std::int64_t webhookId, std::int64_t after,
                                     std::int64_t limit, const EachDelivery& fn) const {
  model::WebhookDelivery d;
  std::int64_t status = 0;
  auto r = db_.query(ctx, kDeliveries, {webhookId, after, limit}, [&](const Row& row) {
    if (auto s = row.scanAll(d.ID, d.EventID, d.Event, d.Attempt, d.At, status, d.Error, d.Response,
                             d.Outcome);
        !s) {
      return s;
    }
    d.Status = status < 0 ? std::nullopt : std::optional<std::int64_t>(status);
    return fn(d);
  });
  if (!r) return fail(wrap("list deliveries: ", r.error()));
  return {};
}

Result<std::int64_t> WebhookRepo::LatestAudit(const Context& ctx) const {
  std::int64_t id = 0;
  // The engines need different statements because PostgreSQL can commit a higher id before a lower
  // one; a plain maximum could then step over an entry not yet visible.
  const std::string_view sql =
      db_.engine() == EngineKind::kPostgres ? kPgLatestAudit : kLatestAudit;
  auto r = db_.queryRow(ctx, sql, {}, [&](const Row& row) { return row.scanAll(id); });
  if (!r) return fail(wrap("read audit mark: ", r.error()));
  return id;
}

// With a latest mark of 40, a webhook at 39 is returned and one at 40 is not. The revision read
// here must reach Advance unchanged, as it is what detects a change in between.
Result<std::vector<WebhookState>> WebhookRepo::Behind(const Context& ctx,
                                                      std::int64_t latestAudit) const {
  std::vector<WebhookState> out;
  WebhookState s;
  auto r = db_.query(
      ctx, selectHooks("WHERE seen_audit < ? ORDER BY id"), {latestAudit},
      [&](const Row& row) -> Result<void> {
        auto& h = s.hook;
        if (auto sc = row.scanAll(h.ID, h.URL, h.FiscalYear, h.FiscalPeriod, h.DeptCode, h.Version,
                                  h.ThresholdPct, h.CreatedAt, s.seenAudit, s.revision);
            !sc) {
          return sc;
        }
        out.push_back(s);
        return {};
      });
  if (!r) return fail(wrap("list webhooks: ", r.error()));
  return out;
}

Result<std::vector<model::AlertThreshold>> WebhookRepo::Alerts(const Context& ctx,
                                                               std::int64_t webhookId) const {
  std::vector<model::AlertThreshold> out;
  model::AlertThreshold a;
  auto r = db_.query(ctx, kSelectAlerts, {webhookId}, [&](const Row& row) -> Result<void> {
    if (auto s = row.scanAll(a.GLCode, a.Description, a.Budget, a.Actual, a.VariancePct, a.Status,
                             a.Department);
        !s) {
      return s;
    }
    out.push_back(a);
    return {};
  });
  if (!r) return fail(wrap("read webhook alerts: ", r.error()));
  return out;
}

// One transaction covers all the webhooks, so an error on one undoes the marks and events of the
// others. Losing the revision race is no error: that webhook is skipped and the rest go on. The
// result counts events queued, not webhooks moved.
Result<std::int64_t> WebhookRepo::Advance(const Context& ctx, std::int64_t seenAudit,
                                          std::span<const Advancement> webhooks,
                                          std::int64_t nowMs) const {
  std::int64_t written = 0;
  auto done = db_.transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
    // Cleared inside the body, so that running it again would not count events twice.
    written = 0;
    auto advance = txn.prepare(kAdvance);
    if (!advance) return fail(advance.error());
    for (const Advancement& a : webhooks) {
      const std::int64_t id = a.state->hook.ID;
      auto moved = advance->exec({seenAudit, id, a.state->revision});
      if (!moved) return fail(moved.error());
      // No row changed means the webhook was moved or deleted since it was read, so its events
      // must not be queued. Without events the mark still moves, but the stored alerts stay and
      // `alerts` is ignored.
      if (moved->rowsAffected == 0 || a.events.empty()) continue;
      if (auto s = storeAlerts(txn, id, a.alerts); !s) return fail(s.error());
      auto insert = txn.prepare(kInsertEvent);
      if (!insert) return fail(insert.error());
      for (const auto& e : a.events) {
        auto r = insert->exec({id, e.event, e.line, nowMs});
        if (!r) return fail(r.error());
        ++written;
      }
    }
    return TxnEnd::kCommit;
  });
  if (!done) return fail(wrap("advance webhooks: ", done.error()));
  return written;
}

// A webhook belongs to the slot of its id modulo `slots`: with 4 slots, webhook 10 is in slot 2,
// so its events never spread over two slots.
Result<std::vector<DueEvent>> WebhookRepo::Due(const Context& ctx, std::int64_t nowMs,
                                               std::int64_t slot, std::int64_t slots,
                                               std::int64_t limit) const {
  std::string sql(kHeads);
  // The due time is tested on the head alone, outside the search for the smallest id. If event 5
  // waits for a retry and event 6 is due, neither is returned, so a webhook's events keep their
  // order.
  sql += " AND o.next_ms <= ?3 ORDER BY o.next_ms, o.id LIMIT ?4";
  std::vector<DueEvent> out;
  DueEvent e;
  // Read only because scanAll goes by position and next_ms sits between attempts and url.
  std::int64_t nextMs = 0;
  auto r = db_.query(ctx, sql, {slots, slot, nowMs, limit}, [&](const Row& row) -> Result<void> {
    if (auto s = row.scanAll(e.id, e.webhookId, e.event, e.line, e.createdAt, e.createdMs,
                             e.attempts, nextMs, e.url, e.secret);
        !s) {
      return s;
    }
    out.push_back(e);
    return {};
  });
  if (!r) return fail(wrap("read outbox: ", r.error()));
  return out;
}

// Looks at the same queue heads as Due but without a time limit, so the result may lie in the
// past. With no pending event in the slot, min gives NULL, coalesce gives -1, and the optional
// stays empty.
Result<std::optional<std::int64_t>> WebhookRepo::NextDueMs(const Context& ctx, std::int64_t slot,
                                                           std::int64_t slots) const {
  std::optional<std::int64_t> out;
  auto r =
      db_.query(ctx, "SELECT coalesce(min(h.next_ms), -1) FROM (" + std::string(kHeads) + ") AS h",
                {slots, slot}, [&](const Row& row) -> Result<void> {
                  std::int64_t v = -1;
                  if (auto s = row.scanAll(v); !s) return s;
                  if (v >= 0) out = v;
                  return {};
                });
  if (!r) return fail(wrap("read outbox: ", r.error()));
  return out;
}

// The outbox update and the log row commit together, so the count of attempts and the log agree.
// For an event read with attempts at 2, the update makes it 3 and the row is logged as attempt 3.
Result<void> WebhookRepo::RecordAttempt(const Context& ctx, const DueEvent& event,
                                        const AttemptRecord& attempt) const {
  auto done = db_.transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
    const char* outcome = outcomeName(attempt.outcome);
    // A retry is logged as "retry" but leaves the event "pending", the state that Due and
    // NextDueMs look for; any other state takes it out of the queue and lets the next event become
    // the head.
    const char* state = attempt.outcome == AttemptRecord::Outcome::kRetry ? "pending" : outcome;
    auto updated = txn.exec(kUpdateEvent, {state, attempt.nextMs, event.id});
    if (!updated) return fail(updated.error());
    // An event whose webhook was deleted meanwhile leaves no attempt behind.
    if (updated->rowsAffected == 0) return TxnEnd::kRollback;
    auto recorded = txn.exec(
        kInsertAttempt, {event.webhookId, event.id, event.event, event.attempts + 1,
                         attempt.status.value_or(-1), attempt.error, attempt.response, outcome});
    if (!recorded) return fail(recorded.error());
    return TxnEnd::kCommit;
  });
  if (!done) return fail(wrap("record delivery: ", done.error()));
  return {};
}

}  // namespace vantrel::store
