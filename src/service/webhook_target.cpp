/*
 * Turns a webhook's URL and the list of permitted hosts into parts that can be compared as plain
 * strings. Both go through splitHostPort, which lowers the host and drops a port's leading zeros,
 * so allows needs no normalising of its own. parseWebhookUrl also fills in the scheme's port when
 * the URL gives none, and allows relies on that when an entry has no port.
 */
#include "service/webhook_target.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace vantrel::service {
namespace {

Error invalid(std::string_view why) {
  return Error("invalid url: " + std::string(why), ErrorKind::kParse);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  // Digits only, and at most five of them, so stoi can neither throw nor overflow.
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(p));
  return n >= 1 && n <= 65535;
}

// Splits "host[:port]" (an IPv6 host in brackets); false when it is not of that form.
bool splitHostPort(std::string_view authority, std::string& host, std::string& port) {
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // Refuses an unclosed bracket and the empty "[]".
    if (close == std::string_view::npos || close == 1) return false;
    host = lower(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = lower(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return false;
  }
  if (rest.empty()) {
    port.clear();
    return true;
  }
  // After the host only a port may follow: "[::1]:8443" leaves ":8443" here, while "[::1]x" is
  // refused. A bare "host:" fails in validPort, as its port is empty.
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // "0080" and "80" are one port.
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  if (!validPort(rest)) return false;
  port = std::string(rest);
  return true;
}

}  // namespace

std::string WebhookUrl::dialHost() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

Result<WebhookUrl> parseWebhookUrl(std::string_view url) {
  for (const unsigned char c : url) {
    // The bytes are read as unsigned, so those from 0x80 up are refused too; no line break can
    // reach the host or the target.
    if (c <= 0x20 || c >= 0x7f) return fail(invalid("only printable ASCII without spaces"));
  }
  WebhookUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(invalid("must start with http:// or https://"));
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return fail(invalid("the scheme must be http or https"));
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return fail(invalid("no fragment (#) allowed"));
  const auto pathAt = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathAt);
  // Only the authority is searched, so an @ in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return fail(invalid("no user information (user@host) allowed"));
  }
  if (!splitHostPort(authority, out.host, out.port)) return fail(invalid("bad host or port"));
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  out.target = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

WebhookHosts WebhookHosts::parse(std::string_view list) {
  WebhookHosts out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    Entry e;
    // An entry that does not split is dropped and allows nothing; the others still count.
    if (!splitHostPort(item, e.host, e.port)) continue;
    out.entries_.push_back(std::move(e));
  }
  return out;
}

bool WebhookHosts::allows(const WebhookUrl& url) const {
  const std::string_view schemePort = url.tls ? "443" : "80";
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.host == url.host && (e.port.empty() ? url.port == schemePort : e.port == url.port);
  });
}

}  // namespace vantrel::service
