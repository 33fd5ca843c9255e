#pragma once
// Where a webhook may send: its URL read into scheme, host, port and request target, and the
// list of hosts that webhooks may reach (WEBHOOK_HOSTS, comma-separated host[:port]).

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::service {

struct WebhookUrl {
  bool tls = false;    // https
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // the URL's port, or the scheme's (80, 443)
  std::string target;  // path and query, "/" when the URL has no path
  // The host as a resolver takes it (an IPv6 address without brackets).
  std::string dialHost() const;
};

// Reads an absolute http or https URL without user information or fragment, of printable
// ASCII only. Errors have kind kParse and say what is wrong.
[[nodiscard]] Result<WebhookUrl> parseWebhookUrl(std::string_view url);

class WebhookHosts {
 public:
  // Entries are trimmed of spaces; empty ones are skipped. An entry without a port allows the
  // host on the port of its URL's scheme (80 for http, 443 for https) only.
  static WebhookHosts parse(std::string_view list);

  // No entry: webhooks are off.
  bool empty() const { return entries_.empty(); }
  bool allows(const WebhookUrl& url) const;

 private:
  struct Entry {
    std::string host;
    std::string port;  // empty: the scheme's port
  };
  std::vector<Entry> entries_;
};

}  // namespace vantrel::service
