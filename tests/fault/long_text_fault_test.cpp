// One stored row with a very long text: a department whose name is 60 MiB of '<', which the
// answers write six bytes to one ("\u003c"). Creating it and listing the departments, once and
// four times at once, must keep the server's memory within a small multiple of the body limit:
// the answers go out as they are made instead of being built whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace vantrel::faulttest {
namespace {

using support::Client;
using support::HttpResponse;
using support::ServerProcess;

constexpr const char* kDepartments = "/api/v1/departments";
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kNameSize = 60 * kMiB;
constexpr std::size_t kBodyLimit = 64 * kMiB;
constexpr std::string_view kEscapedLt = "\\u003c";

// True when `s` from `at` on holds `n` escaped '<'.
bool escapedRun(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n * kEscapedLt.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.compare(at + i * kEscapedLt.size(), kEscapedLt.size(), kEscapedLt) != 0) return false;
  }
  return true;
}

// Checks the long department's members from `at` (just after its id) up to `tail`, piece by
// piece so that no second 360 MiB text is made; returns where the tail ends.
std::size_t expectLongRecord(std::string_view body, std::size_t at, std::string_view tail) {
  const std::string_view head = R"(,"code":"BIG","name":")";
  EXPECT_EQ(body.substr(at, head.size()), head);
  EXPECT_TRUE(escapedRun(body, at + head.size(), kNameSize));
  const std::size_t end = at + head.size() + kNameSize * kEscapedLt.size();
  EXPECT_EQ(body.substr(end, tail.size()), tail);
  return end + tail.size();
}

// What one answer read without keeping it: its size and its two ends.
struct Drained {
  std::size_t bytes = 0;
  std::string head;  // the first 4 KiB
  std::string tail;  // the last 64 bytes
  std::string error;
};

// Sends a GET of `target` and reads the answer until the server closes the connection,
// keeping only its ends, so four of them at once cost this process little.
Drained drain(int port, const char* target) {
  Drained d;
  Client c(port, scaled(120s));
  if (!c.connected()) {
    d.error = c.connectError();
    return d;
  }
  if (!c.sendRaw(support::formatRequest(port, "GET", target, "", {}, true))) {
    d.error = "send failed";
    return d;
  }
  d.error = c.drain([&d](std::string_view got) {
    d.bytes += got.size();
    if (d.head.size() < 4096) d.head.append(got.substr(0, 4096 - d.head.size()));
    d.tail.append(got.substr(got.size() - std::min<std::size_t>(got.size(), 64)));
    if (d.tail.size() > 64) d.tail.erase(0, d.tail.size() - 64);
  });
  return d;
}

TEST(LongTextTest, SixtyMiBNameIsStoredAndListedWithinBoundedMemory) {
  ServerProcess server;
  ASSERT_TRUE(startReady(server)) << server.stderrText();
  const int port = server.port();
  const pid_t pid = server.pid();
  const long before = statusKb(pid, "VmHWM");

  const std::string body = R"({"code":"BIG","name":")" + std::string(kNameSize, '<') + "\"}";
  ASSERT_LT(body.size(), kBodyLimit);
  {
    Client client(port, scaled(120s));
    const HttpResponse created = client.request("POST", kDepartments, body);
    ASSERT_TRUE(created.ok()) << created.error;
    ASSERT_EQ(created.status, 201) << created.body.substr(0, 200);
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    std::smatch m;
    const std::string start = created.body.substr(0, 40);
    ASSERT_TRUE(std::regex_search(start, m, std::regex(R"(^\{"id":(\d+))")));
    const std::size_t end = expectLongRecord(created.body, static_cast<std::size_t>(m.length(0)),
                                             R"(","cost_center":"","active":true,"created_at":""})"
                                             "\n");
    EXPECT_EQ(created.body.size(), end);
  }
  const long afterCreate = statusKb(pid, "VmHWM");

  {
    Client client(port, scaled(120s));
    const HttpResponse listed = client.request("GET", kDepartments);
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("Content-Type"), "application/json");
    ASSERT_TRUE(listed.body.starts_with("[{\"id\":"));
    ASSERT_TRUE(listed.body.ends_with("}]\n"));
    // BIG sorts first among the seeded codes.
    std::smatch m;
    const std::string start = listed.body.substr(0, 40);
    ASSERT_TRUE(std::regex_search(start, m, std::regex(R"(^\[\{"id":(\d+))")));
    const std::size_t end = expectLongRecord(listed.body, static_cast<std::size_t>(m.length(0)),
                                             R"(","cost_center":"","active":true,"created_at":")");
    // The stored row comes back with its time stamp, and the seeded departments follow.
    EXPECT_TRUE(std::regex_match(listed.body.substr(end, 30),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\},\{"id":\d)")))
        << listed.body.substr(end, 40);
    // Still the same document when read again: another client's list of the store.
    const HttpResponse again = client.request("GET", kDepartments);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_TRUE(again.body == listed.body);
  }
  const long afterList = statusKb(pid, "VmHWM");

  std::vector<Drained> drained(4);
  {
    std::vector<std::jthread> readers;
    for (auto& d : drained) readers.emplace_back([&d, port] { d = drain(port, kDepartments); });
  }
  for (const auto& d : drained) {
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.head.starts_with("HTTP/1.1 200")) << d.head.substr(0, 100);
    EXPECT_GT(d.bytes, kNameSize * 6);
    EXPECT_TRUE(d.tail.ends_with("}]\n") || d.tail.ends_with("}]\n\r\n0\r\n\r\n")) << d.tail;
  }
  const long afterFour = statusKb(pid, "VmHWM");

  figure(
      "server VmHWM at start / after the 60 MiB POST / after two lists / after four at once "
      "(kB)",
      std::to_string(before) + " / " + std::to_string(afterCreate) + " / " +
          std::to_string(afterList) + " / " + std::to_string(afterFour));
  ASSERT_GT(afterList, 0);
  if (!sanitized()) {
    constexpr long kBoundKb = 6 * 64 * 1024;  // six times the body limit, in kB
    EXPECT_LT(afterCreate, kBoundKb);
    EXPECT_LT(afterList, kBoundKb);
    // Four lists at once hold four rows' worth, not four whole answers.
    EXPECT_LT(afterFour, 2 * kBoundKb);
  }
}

}  // namespace
}  // namespace vantrel::faulttest
