#pragma once
// The webhook client: one JSON POST to a webhook's URL over HTTP or HTTPS, bounded in time,
// with the peer's certificate checked against the system's trusted authorities (and an extra
// CA file when one is set) and its name against the URL's host. It never follows a redirect.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "service/webhook_target.hpp"

namespace vantrel::service {

struct WebhookClientSettings {
  std::string caFile;  // PEM certificates trusted besides the system's; empty: none
  std::chrono::milliseconds timeout{10000};  // the whole exchange, from the lookup on
};

// What came back: the status when an answer came, else why not.
struct WebhookAnswer {
  std::optional<int> status;
  std::string error;
  std::string body;  // the first kAnswerKept bytes of the answer's body
  static constexpr std::size_t kAnswerKept = 1024;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class WebhookClient {
 public:
  // Fails when the CA file cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<WebhookClient>> Make(
      const WebhookClientSettings& settings);
  ~WebhookClient();
  WebhookClient(const WebhookClient&) = delete;
  WebhookClient& operator=(const WebhookClient&) = delete;

  // POSTs `body` as application/json with `headers`; a stop of `stop` ends the exchange early.
  // Safe to call from several threads at once.
  WebhookAnswer Post(const WebhookUrl& url, std::string_view body, const HeaderList& headers,
                     std::stop_token stop = {}) const;

  struct Impl;

 private:
  WebhookClient(std::unique_ptr<Impl> impl, std::chrono::milliseconds timeout);
  std::unique_ptr<Impl> impl_;
  std::chrono::milliseconds timeout_;
};

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` keyed with `secret`.
std::string webhookSignature(std::string_view secret, std::string_view body);

}  // namespace vantrel::service
