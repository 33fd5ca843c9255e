// HOST over the real binary: the address the service binds, its start line and its failures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {
namespace {

using namespace support;

// A TCP connection to the loopback address `ip` (IPv4 or IPv6) at `port` is accepted.
bool accepts(const std::string& ip, int port) {
  // Large enough for either family; len tells connect how much of it counts.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs in IPv6 text but not in a dotted IPv4 address. Brackets must be left off, since
  // inet_pton rejects them.
  if (ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof *a4;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The send timeout also limits connect, to 2 seconds.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// True once `ip` accepts, within a bounded wait.
bool acceptsSoon(const std::string& ip, int port) {
  // The pauses add up to 5 seconds, plus the time the attempts take.
  for (int i = 0; i < 200; ++i) {
    if (accepts(ip, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Binding ::1 with port 0 lets the kernel choose the port, so this fails when the machine has no
// IPv6 loopback, not because a port is taken.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Host, SelectsTheAddressToBind) {
  const bool v6 = ipv6Loopback();
  struct Case {
    const char* host;  // nullptr: HOST unset
    const char* reachable;
    // Addresses that must not answer, which shows that the bind is as narrow as HOST says.
    std::vector<const char*> refused;
  };
  // 127.0.0.2 is a loopback address too, yet not the one HOST=127.0.0.1 names.
  const Case cases[] = {
      {nullptr, "127.0.0.1", {}},
      {"", "127.0.0.1", {}},
      {"127.0.0.1", "127.0.0.1", {"127.0.0.2", "::1"}},
      {"::1", "::1", {"127.0.0.1"}},
      {"[::1]", "::1", {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(unset)");
    if (!v6 && std::string(c.reachable) == "::1") continue;
    ServerProcess::Options opts;
    if (c.host) opts.env.emplace_back("HOST", c.host);
    ServerProcess srv(opts);
    ASSERT_TRUE(acceptsSoon(c.reachable, srv.port())) << srv.stdoutText();
    if (!c.host || !*c.host) {
      // Every local address, as without the setting.
      EXPECT_TRUE(accepts("127.0.0.2", srv.port()));
      if (v6) {
        EXPECT_TRUE(accepts("::1", srv.port()));
      }
    }
    // Checked after the expected address has answered, so a refusal can't just mean that the
    // server is not up yet.
    for (const char* other : c.refused) {
      if (!v6 && std::string(other) == "::1") continue;
      EXPECT_FALSE(accepts(other, srv.port())) << other;
    }
    // Makes sure that index 0 exists before it is read.
    ASSERT_TRUE(srv.waitForLines(1));
    const std::string start = srv.stdoutLines()[0];
    // The closing brace is matched with the tail, so without HOST the db attribute must be the
    // last one. With HOST the value appears as it was given, "[::1]" with its brackets.
    const std::string tail =
        "\"port\":\"" + srv.portText() + "\",\"db\":\"" + srv.storeName() + "\"";
    if (c.host && *c.host) {
      // The setting is added after the attributes the line always has.
      EXPECT_NE(start.find(tail + ",\"host\":\"" + c.host + "\"}"), std::string::npos) << start;
    } else {
      EXPECT_NE(start.find(tail + "}"), std::string::npos) << start;
    }
    // SIGTERM must lead to an orderly exit with code 0, not to death by the signal.
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait().code, 0);
  }
}

TEST(Host, AnAddressThatCannotBeBoundEndsTheProcess) {
  struct Case {
    const char* host;
    // Stops before the port number, which differs between runs.
    const char* errorStart;
  };
  const Case cases[] = {
      // A documentation address that no interface has.
      {"192.0.2.1", "listen tcp 192.0.2.1:"},
      {"[2001:db8::1]", "listen tcp [2001:db8::1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ServerProcess::Options opts;
    opts.env.emplace_back("HOST", c.host);
    ServerProcess srv(opts);
    // No signal is sent: the process has to end by itself. Returning from wait also means the
    // output read below is complete.
    const ExitStatus st = srv.wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    const auto lines = srv.stdoutLines();
    // The start line comes first even though the bind fails, and the error follows as the second
    // line.
    ASSERT_EQ(lines.size(), 2u) << srv.stdoutText();
    EXPECT_NE(lines[1].find(std::string(R"("msg":"server error","error":")") + c.errorStart),
              std::string::npos)
        << lines[1];
  }
}

}  // namespace
}  // namespace vantrel::apitest
