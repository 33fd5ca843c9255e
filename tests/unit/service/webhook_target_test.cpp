/*
 * Checks how webhook addresses are parsed, matched against a list of permitted hosts, and how
 * request bodies are signed. Parsing comes first: the host list is asked about an already parsed
 * URL, so it relies on the lower-case host and explicit port that parsing produces. The signature
 * tests need neither and work on plain strings.
 */
#include "service/webhook_target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "service/webhook_client.hpp"

namespace vantrel::service {
namespace {

TEST(WebhookUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target, dial;
  };
  // Parsing normalises: scheme and host become lower case, a missing port is filled in from the
  // scheme, 08443 loses its leading zero, and a target without a path gets a slash, so "?x"
  // becomes "/?x".
  const Case cases[] = {
      {"http://hooks.example/in?x=1", false, "hooks.example", "80", "/in?x=1", "hooks.example"},
      {"HTTPS://Hooks.Example", true, "hooks.example", "443", "/", "hooks.example"},
      {"https://hooks.example:08443?x", true, "hooks.example", "8443", "/?x", "hooks.example"},
      {"http://127.0.0.1:9000/a/b", false, "127.0.0.1", "9000", "/a/b", "127.0.0.1"},
      {"http://[::1]:9000/", false, "[::1]", "9000", "/", "::1"},
      {"https://[FE80::1]/", true, "[fe80::1]", "443", "/", "fe80::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseWebhookUrl(c.url);
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    // An IPv6 host keeps its brackets in the host field, but the name used for connecting has
    // none: [::1] is dialled as ::1.
    EXPECT_EQ(u->dialHost(), c.dial);
  }
}

TEST(WebhookUrl, RefusesWhatCannotBeSentSafely) {
  // Ports must be whole numbers from 1 to 65535, so 0, 65536, 80x and an empty port all fail. A
  // raw line break in the target could start a new header line in an HTTP request.
  const std::string refused[] = {
      "",
      "hooks.example/in",
      "ftp://hooks.example/",
      "file:///etc/passwd",
      "http://user:pw@hooks.example/",
      "http://hooks.example/in#frag",
      "http://hooks.example/a b",
      "http://hooks.example/a\r\nX-Injected: 1",
      "http://hooks.example/\xc3\xa9",
      "http://:80/",
      "http:///in",
      "http://hooks.example:0/",
      "http://hooks.example:65536/",
      "http://hooks.example:80x/",
      "http://hooks.example:/",
      "http://[::1/",
      "http://[]/",
      "http://[::1]x/",
  };
  for (const std::string& url : refused) {
    auto u = parseWebhookUrl(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().kind, ErrorKind::kParse) << url;
  }
}

TEST(WebhookHosts, AllowsOnlyListedHostsAndPorts) {
  // Entries are trimmed, compared without regard to case, and skipped when blank; the malformed
  // last one does not spoil those before it. An entry without a port admits only the default port
  // of the URL's scheme, one with a port only that port.
  const WebhookHosts hosts =
      WebhookHosts::parse(" Hooks.Example , 127.0.0.1:9000,,[::1]:8443, bad:port:x ");
  EXPECT_FALSE(hosts.empty());
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://hooks.example/", true},       // the scheme's port
      {"http://hooks.example:80/", true},     // the same, written out
      {"http://hooks.example:8080/", false},  // a port the entry does not name
      {"https://hooks.example:80/", false},   // 80 is not https's port
      {"http://127.0.0.1:9000/x", true},      {"http://127.0.0.1/", false},
      {"http://127.0.0.2:9000/", false},      {"https://[::1]:8443/", true},
      {"https://hooks.example.evil/", false}, {"https://evil.example/", false},
  };
  for (const Case& c : cases) {
    auto u = parseWebhookUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(hosts.allows(*u), c.allowed) << c.url;
  }
  EXPECT_TRUE(WebhookHosts::parse("").empty());
  EXPECT_TRUE(WebhookHosts::parse(" , ,").empty());
}

TEST(WebhookSignature, IsTheHexHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same key with one changed character in the body must give another signature.
  EXPECT_NE(webhookSignature("Jefe", "what do ya want for nothing!"),
            webhookSignature("Jefe", "what do ya want for nothing?"));
}

}  // namespace
}  // namespace vantrel::service
