// Hostile and odd input over the wire: bytes that are not UTF-8, NUL bytes, numbers at and past
// their limits, nesting a million levels deep, queries with ten thousand pairs, heads and bodies
// past the server's limits. Each gets a sensible answer and the server stays healthy.

#include <gtest/gtest.h>

#include <charconv>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace vantrel::faulttest {
namespace {

using support::Client;
using support::HttpResponse;
using support::ServerProcess;

constexpr const char* kIngest = "/api/v1/actuals/ingest";
// These are compared with the whole body of the answer, so the newline at the end counts.
const std::string kInvalidBody = "{\"error\":\"invalid request body\"}\n";
const std::string kInvalidID = "{\"error\":\"invalid id\"}\n";
const std::string kNotFound = "404 page not found\n";
// 1,048,576 + 4,096 = 1,052,672 bytes; the cases for a head that is too long go past this figure.
constexpr std::size_t kHeadLimit = 1'048'576 + 4096;

// Reserves the full size first, so a million pieces are appended without growing the string again.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// An ingest body for ENG/6300 in April 2026 with `members` after the key members.
std::string ingestWith(std::string_view members) {
  // A comma already stands before `members`, so they must not be empty. They go in byte by byte,
  // which lets a case add text that is not valid JSON or UTF-8.
  return R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"6300",)" +
         std::string(members) + "}";
}

// Like get() and del(), this only builds the bytes of a request; the test sends them itself, so a
// case can alter them first.
std::string postIngest(int port, const std::string& body) {
  return support::formatRequest(port, "POST", kIngest, body, {}, true);
}

std::string get(int port, std::string_view target) {
  return support::formatRequest(port, "GET", target, "", {}, true);
}

std::string del(int port, std::string_view target) {
  return support::formatRequest(port, "DELETE", target, "", {}, true);
}

// One raw exchange: the bytes sent, the status and the body expected (the whole body, or a
// part of it when `part` is set).
struct WireCase {
  const char* name;
  // A function and not a finished string, because the port is known only once the server runs. A
  // plain function pointer takes lambdas without captures only, so the large strings they use are
  // at file scope.
  std::string (*bytes)(int port);
  int status;
  std::string body;
  bool part = false;
};

// GoogleTest calls this to describe a parameter; without it, it would print the bytes of the
// struct.
void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.name;
}

// The cases of one instantiation share a server, and TearDown checks it after each of them, so
// damage shows up at the case that caused it and not at a later one.
class BadInputTest : public ::testing::TestWithParam<WireCase> {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest treats each instantiation below as a suite of its own, so this runs once for each
    // of them and starts a new server.
    server_ = new ServerProcess();
    ASSERT_TRUE(startReady(*server_)) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    delete server_;
    // Back to null, so that no case can use the deleted process before the next suite sets it.
    server_ = nullptr;
  }
  void TearDown() override {
    // Asked on a connection of its own, since the case's connection may have been closed by the
    // server.
    const HttpResponse health = support::request(server_->port(), "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_TRUE(server_->running()) << server_->stderrText();
    expectNoSanitizerReport(*server_);
  }
  static ServerProcess* server_;
};

ServerProcess* BadInputTest::server_ = nullptr;

TEST_P(BadInputTest, AnsweredSensibly) {
  const WireCase& c = GetParam();
  // A failed start leaves the object in place but not running; the cases then stop here instead of
  // waiting for an answer.
  ASSERT_TRUE(server_ != nullptr && server_->running());
  Client client(server_->port(), scaled(30s));
  ASSERT_TRUE(client.connected()) << client.connectError();
  // Sent as they are, so a malformed request is not corrected on its way.
  ASSERT_TRUE(client.sendRaw(c.bytes(server_->port())));
  const HttpResponse r = client.readResponse();
  ASSERT_TRUE(r.ok()) << r.error;
  // Only the first 300 bytes are shown on failure, as an answer can repeat a very long input.
  EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
  if (c.part) {
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 300);
  } else {
    EXPECT_EQ(r.body, c.body);
  }
}

const std::string kMillionOpen = repeat("[", 1'000'000);
const std::string kMillionClose = repeat("]", 1'000'000);

INSTANTIATE_TEST_SUITE_P(
    Text, BadInputTest,
    ::testing::Values(
        WireCase{"InvalidUtf8InAText",
                 [](int p) { return postIngest(p, ingestWith("\"source\":\"\xff\xfeok\xc3\"")); },
                 201, "\"source\":\"\xef\xbf\xbd\xef\xbf\xbdok\xef\xbf\xbd\"", true},
        WireCase{"RawNulInAText",
                 [](int p) {
                   // The length is given by sizeof less the closing NUL; a string made from the
                   // pointer alone would end at the NUL in the middle.
                   static constexpr char kMember[] = "\"source\":\"a\0b\"";
                   return postIngest(p, ingestWith(std::string(kMember, sizeof kMember - 1)));
                 },
                 400, kInvalidBody},
        // Read back from the store, so the NUL survived binding and reading.
        WireCase{"EscapedNulInAText",
                 [](int p) { return postIngest(p, ingestWith(R"("source":"\u0000x")")); }, 201,
                 R"("source":"\u0000x")", true},
        WireCase{"NulBytesAfterTheObject",
                 [](int p) {
                   // The 4 keeps the leading NULs. The bytes after the object change nothing,
                   // since the body is read only as far as its first value.
                   return postIngest(p, ingestWith("\"amount\":3") + std::string("\0\0\xff{", 4));
                 },
                 201, "\"amount\":3,", true},
        WireCase{"NulBeforeTheObject",
                 [](int p) { return postIngest(p, std::string(1, '\0') + ingestWith("\"a\":1")); },
                 400, kInvalidBody},
        WireCase{"NulInThePath",
                 [](int) {
                   // The NUL stands in the request line, so the request fails as HTTP and gets a
                   // plain text answer, not the JSON error of a handler. The length is again taken
                   // from sizeof to keep the bytes after the NUL.
                   static constexpr char kRaw[] =
                       "GET /api/v1/health\0 HTTP/1.1\r\nHost: x\r\n\r\n";
                   return std::string(kRaw, sizeof kRaw - 1);
                 },
                 400, "400 Bad Request"},
        WireCase{"EscapedNulAsAnId", [](int p) { return del(p, "/api/v1/budgets/%00"); }, 400,
                 kInvalidID},
        WireCase{"InvalidUtf8InThePath",
                 [](int p) {
                   // The literal is split because a hex escape takes as many hex digits as follow:
                   // written in one piece, \xff would swallow the "a" of "artments". The path then
                   // matches no route, hence 404.
                   return get(p,
                              "/api/v1/dep\xff"
                              "artments");
                 },
                 404, kNotFound},
        WireCase{"EscapedInvalidUtf8AsAnId",
                 [](int p) { return del(p, "/api/v1/departments/%ff"); }, 400, kInvalidID},
        WireCase{"InvalidUtf8InTheQuery",
                 [](int p) { return get(p, "/api/v1/variance?dept=%ff%fe&year=2026"); }, 200,
                 R"({"department":"\ufffd\ufffd","fiscal_year":2026,)", true},
        WireCase{"NulInTheQuery", [](int p) { return get(p, "/api/v1/variance?dept=EN%00G"); }, 200,
                 R"({"department":"EN\u0000G",)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Overflow is refused and underflow is not. 1e400 has no double and gives 400, while a number too
// close to zero is stored as 0. The largest double must come back with all its digits, and
// 4.9e-324 comes back as 5e-324, the shortest text for the same smallest value.
INSTANTIATE_TEST_SUITE_P(
    Numbers, BadInputTest,
    ::testing::Values(
        WireCase{"AmountBeyondDouble",
                 [](int p) { return postIngest(p, ingestWith("\"amount\":1e400")); }, 400,
                 kInvalidBody},
        WireCase{"AmountOf400Digits",
                 [](int p) { return postIngest(p, ingestWith("\"amount\":" + repeat("9", 400))); },
                 400, kInvalidBody},
        WireCase{"AmountOfAMillionDigits",
                 [](int p) {
                   // A 1 with a million zeros is well-formed JSON, so it is the size of the number
                   // that gets it refused, not its syntax.
                   return postIngest(p, ingestWith("\"amount\":1" + repeat("0", 1'000'000)));
                 },
                 400, kInvalidBody},
        WireCase{
            "LargestDouble",
            [](int p) { return postIngest(p, ingestWith("\"amount\":1.7976931348623157e308")); },
            201, "\"amount\":1.7976931348623157e+308,", true},
        WireCase{"SmallestDenormal",
                 [](int p) { return postIngest(p, ingestWith("\"amount\":4.9e-324")); }, 201,
                 "\"amount\":5e-324,", true},
        WireCase{"UnderflowToZero",
                 [](int p) {
                   // The 1 stands at decimal place 1,000,001, far below the smallest double, so
                   // the amount becomes 0.
                   return postIngest(p, ingestWith("\"amount\":0." + repeat("0", 1'000'000) + "1"));
                 },
                 201, "\"amount\":0,", true},
        WireCase{"LargestYear",
                 [](int p) {
                   // Written out in full because ingestWith() fixes the year at 2026. This is 2^63
                   // - 1, the largest signed 64-bit number, and it must come back exactly; passing
                   // through a double would round it.
                   return postIngest(p, R"({"fiscal_year":9223372036854775807,"fiscal_period":4,)"
                                        R"("dept_code":"ENG","gl_code":"6300","amount":1})");
                 },
                 201, "\"fiscal_year\":9223372036854775807,", true},
        WireCase{"YearBeyondInt64",
                 [](int p) {
                   // One more than the largest value, 2^63: refused, not wrapped round to a
                   // negative year.
                   return postIngest(p, R"({"fiscal_year":9223372036854775808,"fiscal_period":4,)"
                                        R"("dept_code":"ENG","gl_code":"6300","amount":1})");
                 },
                 400, kInvalidBody},
        WireCase{"YearBelowInt64",
                 [](int p) {
                   // One less than the smallest value, -2^63.
                   return postIngest(p, R"({"fiscal_year":-9223372036854775809,"fiscal_period":4,)"
                                        R"("dept_code":"ENG","gl_code":"6300","amount":1})");
                 },
                 400, kInvalidBody},
        WireCase{"IdBeyondInt64",
                 [](int p) { return del(p, "/api/v1/budgets/99999999999999999999"); }, 400,
                 kInvalidID}),
    [](const auto& info) { return std::string(info.param.name); });

// A parser that calls itself for each level would run out of stack here and take the server down,
// which TearDown would notice. The depth alone is no error: closed arrays under an unknown name
// are accepted, and the same arrays left open are refused because the body ends too soon.
INSTANTIATE_TEST_SUITE_P(
    Nesting, BadInputTest,
    ::testing::Values(
        // Members that match no field are skipped, however deep they go.
        WireCase{"MillionArraysInAnUnknownMember",
                 [](int p) {
                   // The amount comes after the deep member, so finding 4 in the answer shows that
                   // reading went on at the right place behind it.
                   return postIngest(
                       p, ingestWith("\"zz\":" + kMillionOpen + kMillionClose + ",\"amount\":4"));
                 },
                 201, "\"amount\":4,", true},
        WireCase{"MillionObjectsInAnUnknownMember",
                 [](int p) {
                   // Each level is an object whose only member holds the next one, with 1 in the
                   // innermost. This takes the reader through names and colons as well as
                   // brackets.
                   return postIngest(p, ingestWith("\"zz\":" + repeat("{\"a\":", 1'000'000) + "1" +
                                                   repeat("}", 1'000'000) + ",\"amount\":5"));
                 },
                 201, "\"amount\":5,", true},
        WireCase{"MillionUnclosedArrays",
                 [](int p) { return postIngest(p, "{\"zz\":" + kMillionOpen); }, 400, kInvalidBody},
        WireCase{"MillionArraysAsTheAmount",
                 [](int p) {
                   // Unlike "zz", the amount is a field that is read, so an array there is the
                   // wrong type and fails.
                   return postIngest(p, ingestWith("\"amount\":" + kMillionOpen + kMillionClose));
                 },
                 400, kInvalidBody},
        WireCase{"MillionArraysAtTheTop",
                 [](int p) { return postIngest(p, kMillionOpen + kMillionClose); }, 400,
                 kInvalidBody}),
    [](const auto& info) { return std::string(info.param.name); });

// A query of 10000 pieces is read; one more piece and it is ignored as a whole.
INSTANTIATE_TEST_SUITE_P(
    Limits, BadInputTest,
    ::testing::Values(
        WireCase{"Query10000Pieces",
                 [](int p) {
                   // year, period and dept are 3 pieces, and 3 + 9,997 = 10,000.
                   return get(
                       p, "/api/v1/variance?year=2026&period=3&dept=ENG" + repeat("&x=1", 9997));
                 },
                 200, R"({"department":"ENG","fiscal_year":2026,"fiscal_period":3,)", true},
        WireCase{"Query10001Pieces",
                 [](int p) {
                   // 3 + 9,998 = 10,001. The answer is still 200, but department, year and period
                   // are back at their empty values, so even the pieces before the limit do not
                   // count.
                   return get(
                       p, "/api/v1/variance?year=2026&period=3&dept=ENG" + repeat("&x=1", 9998));
                 },
                 200, R"({"department":"","fiscal_year":0,"fiscal_period":0,)", true},
        WireCase{"HeadOfOneMiB",
                 [](int p) {
                   std::string req = support::formatRequest(p, "GET", "/api/v1/health", "",
                                                            {{"X-Pad", ""}}, true);
                   // The 7 skips "X-Pad: ", so the padding becomes that header's value. The
                   // request has no body, and filling up by 1,048,576 less its present size makes
                   // the head exactly 1 MiB long.
                   req.insert(req.find("X-Pad: ") + 7, 1'048'576 - req.size(), 'p');
                   return req;
                 },
                 200, R"({"status":"ok"})"},
        WireCase{"HeadPastTheLimit",
                 [](int p) {
                   std::string req = support::formatRequest(p, "GET", "/api/v1/health", "",
                                                            {{"X-Pad", ""}}, true);
                   // Padded in the same way to 1,052,673 bytes, one more than kHeadLimit.
                   req.insert(req.find("X-Pad: ") + 7, kHeadLimit + 1 - req.size(), 'p');
                   return req;
                 },
                 431, "431 Request Header Fields Too Large"},
        WireCase{
            "TargetPastTheLimit",
            [](int p) { return get(p, "/api/v1/variance?dept=" + std::string(kHeadLimit, 'E')); },
            431, "431 Request Header Fields Too Large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test has a server of its own here, since the peak memory of a process never goes down and
// one test would spoil the reading of another.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(startReady(server_)) << server_.stderrText(); }
  void TearDown() override {
    EXPECT_EQ(support::request(server_.port(), "GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(server_.running()) << server_.stderrText();
    expectNoSanitizerReport(server_);
  }
  ServerProcess server_;
};

// Sends `piece` `count` times on `client` from another thread, until done or the server stops
// reading; ending it closes the client's sending side.
class Sender {
 public:
  // The thread may start during construction because it uses its captures and no member of this
  // object. It holds the client by reference, so the client must be declared before the Sender and
  // outlive it.
  Sender(Client& client, std::string piece, std::size_t count)
      : client_(client), thread_([&client, piece = std::move(piece), count] {
          for (std::size_t i = 0; i < count; ++i) {
            // The server may close the connection in the middle of a body; that ends the sending
            // and is not a failure of the test.
            if (!client.sendRaw(piece)) return;
          }
        }) {}
  ~Sender() {
    // Must come before the join, which would otherwise wait for a send that cannot finish.
    client_.shutdownWrite();  // a send blocked on a server that stopped reading fails now
    thread_.join();
  }

 private:
  Client& client_;
  std::thread thread_;
};

// A body of 100 MiB, announced or chunked, is refused with 413 without the server keeping it:
// its peak resident size stays far below the body's size.
TEST_F(WireTest, HundredMiBBodyIsRefusedWithBoundedMemory) {
  const int port = server_.port();
  const pid_t pid = server_.pid();
  // VmHWM is Linux's figure for the highest resident size a process has had, so it still shows a
  // peak that has passed by the time it is read.
  const long before = statusKb(pid, "VmHWM");
  // Blanks are allowed before a JSON value, so the server meets no syntax error that would let it
  // stop early for another reason.
  const std::string mib(1 << 20, ' ');
  constexpr std::size_t kMiBs = 100;
  {
    Client client(port, scaled(60s));
    ASSERT_TRUE(
        client.sendRaw("POST /api/v1/actuals/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(kMiBs << 20) + "\r\n\r\n"));
    // Sending and reading run side by side because the answer may come before the body is through;
    // a single thread could block in a send while the answer lay unread.
    Sender sender(client, mib, kMiBs);
    const HttpResponse r = client.readResponse();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "413 Request Entity Too Large");
  }
  {
    Client client(port, scaled(60s));
    ASSERT_TRUE(client.sendRaw(
        "POST /api/v1/actuals/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // 100000 in hex is 1,048,576, the length of `mib`. The closing chunk of size zero is never
    // sent, so the server cannot learn the length and has to count.
    Sender sender(client, "100000\r\n" + mib + "\r\n", kMiBs);
    const HttpResponse r = client.readResponse();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "413 Request Entity Too Large");
  }
  const long peak = statusKb(pid, "VmHWM");
  figure("server VmHWM before / after two 100 MiB bodies (kB)",
         std::to_string(before) + " / " + std::to_string(peak));
  // A reading of zero or less would pass the limit below without showing anything.
  ASSERT_GT(peak, 0);
  // Sanitizers need much memory of their own, so the limit of 300 MiB, written in kB, holds for
  // plain builds only.
  if (!sanitized()) {
    EXPECT_LT(peak, 300 * 1024);
  }
}

// Only a body's first value is read, however long the rest: a department followed by 65 MiB of
// blanks is created, announced or chunked, and the connection closes instead of reading on.
TEST_F(WireTest, FirstValueBeforeTheCapIsServedHoweverLongTheBody) {
  const int port = server_.port();
  const std::string mib(1 << 20, ' ');
  constexpr std::size_t kMiBs = 65;
  // The first head stops right before the number, which depends on the value's length; the second
  // is complete.
  const std::string heads[] = {
      "POST /api/v1/departments HTTP/1.1\r\nHost: x\r\nContent-Length: ",
      "POST /api/v1/departments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"};
  for (int chunked = 0; chunked < 2; ++chunked) {
    SCOPED_TRACE(chunked);
    // A code for each round, so that both departments can be created and told apart in the list.
    const std::string code = chunked ? "CAPC" : "CAPL";
    const std::string value = R"({"code":")" + code + R"(","name":"Past the cap"})";
    Client client(port, scaled(60s));
    if (chunked) {
      char size[20];
      // to_chars writes no NUL, so the text is taken from `size` up to `end`. The value has 37
      // characters, which makes the chunk size "25".
      const auto end = std::to_chars(size, size + sizeof size, value.size(), 16).ptr;
      ASSERT_TRUE(client.sendRaw(heads[1] + std::string(size, end) + "\r\n" + value + "\r\n"));
    } else {
      // The announced length covers the value and the blanks: 37 + 65 * 1,048,576 = 68,157,477
      // bytes.
      ASSERT_TRUE(client.sendRaw(heads[0] + std::to_string(value.size() + (kMiBs << 20)) +
                                 "\r\n\r\n" + value));
    }
    // What follows the value is blanks only, 65 MiB of them, sent while the answer is awaited.
    Sender sender(client, chunked ? "100000\r\n" + mib + "\r\n" : mib, kMiBs);
    const HttpResponse r = client.readResponse();
    ASSERT_TRUE(r.ok()) << r.error;
    // Created with 201, where the test above got 413 for a body that held no value at all before
    // the cap.
    EXPECT_EQ(r.status, 201);
    EXPECT_NE(r.body.find(R"("code":")" + code + R"(","name":"Past the cap")"), std::string::npos)
        << r.body;
  }
  // Read again on another connection, which shows that both departments were stored and not merely
  // echoed.
  const HttpResponse list = support::request(port, "GET", "/api/v1/departments");
  EXPECT_NE(list.body.find("CAPC"), std::string::npos);
  EXPECT_NE(list.body.find("CAPL"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::faulttest
