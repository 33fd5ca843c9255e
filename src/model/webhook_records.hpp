#pragma once
// The records of webhooks: a webhook as answered (never its secret), the body that creates
// one, and one delivery attempt of an event.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "model/field.hpp"

namespace vantrel::model {

// A webhook: the alerts of one selection, sent to one URL.
struct Webhook {
  std::int64_t ID = 0;
  std::string URL;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string DeptCode;
  std::string Version;
  double ThresholdPct = 0;
  std::string CreatedAt;
};

constexpr auto jsonFields(std::type_identity<Webhook>) {
  using R = Webhook;
  return std::tuple{
      field("id", &R::ID),
      field("url", &R::URL),
      field("year", &R::FiscalYear),
      field("period", &R::FiscalPeriod),
      field("dept", &R::DeptCode),
      field("version", &R::Version),
      field("threshold", &R::ThresholdPct),
      field("created_at", &R::CreatedAt),
  };
}

// The body of POST /api/v1/webhooks; the selection's members take the alerts query's
// fallbacks when left out.
struct WebhookRequest {
  std::string URL;
  std::string Secret;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string DeptCode;
  std::string Version;
  std::optional<double> ThresholdPct;
};

constexpr auto jsonFields(std::type_identity<WebhookRequest>) {
  using R = WebhookRequest;
  return std::tuple{
      field("url", &R::URL),
      field("secret", &R::Secret),
      field("year", &R::FiscalYear),
      field("period", &R::FiscalPeriod),
      field("dept", &R::DeptCode),
      field("version", &R::Version),
      field("threshold", &R::ThresholdPct),
  };
}

// One attempt to deliver an event, with the receiver's answer.
struct WebhookDelivery {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  std::string Event;  // "alert" or "clear"
  std::int64_t Attempt = 0;
  std::string At;                      // RFC 3339, UTC, to the millisecond
  std::optional<std::int64_t> Status;  // the receiver's status; null when none came
  std::string Error;                   // why the attempt failed; empty on a 2xx answer
  std::string Response;                // the first bytes of the receiver's answer
  std::string Outcome;  // "delivered", "retry" (another attempt follows) or "failed" (given up)
};

constexpr auto jsonFields(std::type_identity<WebhookDelivery>) {
  using R = WebhookDelivery;
  return std::tuple{
      field("id", &R::ID),           field("event_id", &R::EventID),
      field("event", &R::Event),     field("attempt", &R::Attempt),
      field("at", &R::At),           field("status", &R::Status),
      field("error", &R::Error),     field("response", &R::Response),
      field("outcome", &R::Outcome),
  };
}

}  // namespace vantrel::model
