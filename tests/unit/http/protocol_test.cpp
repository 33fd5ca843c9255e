// The socket-free HTTP rules: head checks, the answer's head and chunks, targets and tokens.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/protocol.hpp"

namespace vantrel::http {
namespace {

// Runs checkHead on hand-made facts, so no request text has to be parsed. An empty result means
// the request may go on; a refusal carries the status and text to answer with.
TEST(HttpProtocol, CheckHeadRefusesWhatBreaksTheRules) {
  struct Case {
    const char* name;
    HeadFacts head;
    std::optional<int> status;
    std::string_view text;
  };
  // A null expect leaves hasExpect untouched, which keeps "no Expect header" distinct from one
  // with a value.
  auto facts = [](int version, int hosts, int te, bool chunkedOnly, const char* expect) {
    HeadFacts h;
    h.version = version;
    h.hostCount = hosts;
    h.transferEncodingCount = te;
    h.transferEncodingChunkedOnly = chunkedOnly;
    if (expect) {
      h.hasExpect = true;
      h.expect = expect;
    }
    return h;
  };
  // A missing Host is accepted for 1.0 but not for 1.1, and two are refused even for 1.0.
  // Repeating "chunked" in a second header is refused like an unknown coding. An Expect list
  // passes if it names 100-continue in either case; "200-ok" gets 417 with no text.
  const Case cases[] = {
      {"plain 1.1", facts(11, 1, 0, true, nullptr), std::nullopt, ""},
      {"1.0 without Host", facts(10, 0, 0, true, nullptr), std::nullopt, ""},
      {"1.1 without Host", facts(11, 0, 0, true, nullptr), 400,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", facts(10, 2, 0, true, nullptr), 400, "400 Bad Request: too many Host headers"},
      {"chunked", facts(11, 1, 1, true, nullptr), std::nullopt, ""},
      {"gzip", facts(11, 1, 1, false, nullptr), 501, "Unsupported transfer encoding"},
      {"chunked twice", facts(11, 1, 2, true, nullptr), 501, "Unsupported transfer encoding"},
      {"expect continue", facts(11, 1, 0, true, "100-Continue"), std::nullopt, ""},
      {"expect in a list", facts(11, 1, 0, true, "foo, 100-continue"), std::nullopt, ""},
      {"other expect", facts(11, 1, 0, true, "200-ok"), 417, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = checkHead(c.head);
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status);
      EXPECT_EQ(refusal->text, c.text);
    }
  }
  // A transfer encoding on a 1.0 request costs it the connection, whereas on 1.1 it does not.
  EXPECT_TRUE(mustCloseAfter(facts(10, 0, 1, true, nullptr)));
  EXPECT_FALSE(mustCloseAfter(facts(11, 1, 1, true, nullptr)));
  // HTTP/1.0 has no interim answers, so the expectation is not acted on there.
  EXPECT_FALSE(wantsContinue(facts(10, 0, 0, true, "100-continue")));
}

TEST(HttpProtocol, AppendHeadFramesAndDecidesKeepAlive) {
  Response res;
  res.status = 201;
  // Handler headers are filtered rather than trusted to be well formed: CR and LF each turn into a
  // space, so the X-Note value stays on one line with two spaces in it. Date is set here to keep
  // the expected head fixed.
  res.headers = {{"Content-Type", "application/json"},
                 {"Content-Length", "999"},      // the framing is the server's
                 {"Transfer-Encoding", "gzip"},  // likewise
                 {"Bad Name", "dropped"},        // not a token
                 {"X-Note", "a\r\nInjected: yes"},
                 {"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}};
  struct Case {
    const char* name;
    int version;
    Framing framing;
    bool wanted;
    bool keepAlive;
    std::string_view framingLine;
    std::string_view connection;
  };
  // The Connection line appears only where the outcome differs from the version's default: "close"
  // for 1.1, "keep-alive" for 1.0. Without a length or chunks only the closing marks the end of
  // the body, so the last row returns false although keep-alive was wanted.
  const Case cases[] = {
      {"1.1 length", 11, Framing::kLength, true, true, "Content-Length: 12\r\n", ""},
      {"1.1 length, close", 11, Framing::kLength, false, false, "Content-Length: 12\r\n",
       "Connection: close\r\n"},
      {"1.1 chunked", 11, Framing::kChunked, true, true, "Transfer-Encoding: chunked\r\n", ""},
      {"1.0 keep-alive", 10, Framing::kLength, true, true, "Content-Length: 12\r\n",
       "Connection: keep-alive\r\n"},
      {"1.0 until close", 10, Framing::kUntilClose, true, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head;
    EXPECT_EQ(appendHead(head, res, c.version, c.framing, 12, c.wanted), c.keepAlive);
    // The order is part of the check: status line, the handler's headers as given, framing,
    // connection, blank line.
    const std::string expected =
        std::string(c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
        " 201 Created\r\nContent-Type: application/json\r\nX-Note: a  Injected: yes\r\n"
        "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n" +
        std::string(c.framingLine) + std::string(c.connection) + "\r\n";
    EXPECT_EQ(head, expected);
  }

  Response odd;
  odd.status = 299;
  // The handler's own wish to close wins over the true passed as the last argument, and its case
  // does not matter.
  odd.headers = {{"connection", "Close"}};
  std::string head;
  EXPECT_FALSE(appendHead(head, odd, 11, Framing::kLength, 0, true));
  // A status without a known reason phrase gets one built from its number.
  EXPECT_EQ(head.substr(0, 30), "HTTP/1.1 299 status code 299\r\n");
  EXPECT_NE(head.find("Date: "), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);

  Response none;
  // A 204 answer has no body, so the length of 5 passed below must not be announced.
  none.status = 204;
  // appendHead adds to what the string holds, so it is emptied before each reuse.
  head.clear();
  appendHead(head, none, 11, Framing::kLength, 5, true);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  none.status = 42;  // out of range: sent as 500
  head.clear();
  appendHead(head, none, 11, Framing::kLength, 0, true);
  EXPECT_EQ(head.substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
}

TEST(HttpProtocol, ChunksAndTargets) {
  std::string out;
  appendChunk(out, "");
  EXPECT_EQ(out, "");  // an empty chunk would end the body
  // Chunk sizes are hexadecimal: 26 is 1 * 16 + 10, written "1a".
  appendChunk(out, std::string(26, 'x'));
  EXPECT_EQ(out, "1a\r\n" + std::string(26, 'x') + "\r\n");

  struct Target {
    std::string_view target;
    bool ok;
    std::string_view path;
    std::string_view query;
  };
  // A target must start with "/" or with a scheme and "://"; the host is then dropped, and the
  // path may be left empty. Only the first "?" splits, so "/a?b?c" has the query "b?c".
  const Target targets[] = {
      {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
      {"/a?", true, "/a", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"http://host:80/p?q", true, "/p", "q"},
      {"http://host", true, "", ""},
      {"h+t.t-p://host?q", true, "", "q"},
      {"", false, "", ""},
      {"host/p", false, "", ""},
      {"://host/p", false, "", ""},
      {"ht tp://host/p", false, "", ""},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.target);
    // Old contents show that success overwrites both outputs, even with nothing, as for the query
    // of "/a?".
    std::string path = "old";
    std::string query = "old";
    ASSERT_EQ(splitTarget(t.target, path, query), t.ok);
    if (t.ok) {
      EXPECT_EQ(path, t.path);
      EXPECT_EQ(query, t.query);
    }
  }
  // Whole list elements are compared, without regard to case and with spaces and tabs around them
  // ignored, so "closed" does not count as "close".
  EXPECT_TRUE(hasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(hasToken(" \tclose\t ", "close"));
  EXPECT_FALSE(hasToken("closed", "close"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("a:b"));
  EXPECT_TRUE(isToken("X-Custom_1.~"));
}

}  // namespace
}  // namespace vantrel::http
