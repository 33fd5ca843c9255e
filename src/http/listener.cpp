// The listener: port parsing, binding, and accepting with back-off.

#include "http/listener.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "core/text.hpp"

namespace vantrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

// `address` is the host as the listener names it ("" for every local address, "[::1]" for an
// IPv6 one), followed by ":" and the port.
std::string syscallError(std::string_view address, std::string_view call, const error_code& ec) {
  std::string out = "listen tcp ";
  out.append(address).append(": ").append(call).append(": ").append(lowerFirst(ec.message()));
  return out;
}

// The address `host` names: an IP address (an IPv6 one may stand in brackets) or a host name,
// resolved to its first address.
Result<asio::ip::address> resolveHost(const std::string& host) {
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (!ec) return address;
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto found = resolver.resolve(literal, "", ec);
  if (ec) return fail("listen tcp: lookup " + host + ": " + lowerFirst(ec.message()));
  if (found.empty()) return fail("listen tcp: lookup " + host + ": no such host");
  return found.begin()->endpoint().address();
}

}  // namespace

Result<int> parsePort(const std::string& text) {
  auto addrError = [&](std::string_view what) {
    return fail("listen tcp: address " + text + ": " + std::string(what));
  };
  if (text.find(':') != std::string::npos) {
    return fail("listen tcp: address :" + text + ": too many colons in address");
  }
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    // Non-numeric texts are service names, which this server does not look up.
    if (c < '0' || c > '9') return fail("listen tcp: lookup tcp/" + text + ": unknown port");
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30);
  }
  if (negative && value != 0) return addrError("invalid port");
  if (value > 65535) return addrError("invalid port");
  return static_cast<int>(value);
}

Listener::Listener(IoLoops& loops, Accepted accepted)
    : loops_(loops),
      accepted_(std::move(accepted)),
      acceptor_(asio::make_strand(loops[0].ioc)),
      retry_(acceptor_.get_executor()) {}

Result<int> Listener::bind(const std::string& host, const std::string& port) {
  auto number = parsePort(port);
  if (!number) return fail(number.error());
  const auto portNumber = static_cast<unsigned short>(*number);

  error_code ec;
  tcp::endpoint endpoint;
  std::string addressText;
  if (host.empty()) {
    // Every local address: IPv6 "any" that also takes IPv4, or IPv4 "any" where IPv6 is missing.
    addressText = ":" + std::to_string(*number);
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), portNumber);
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec = {};
    } else {
      ec = {};
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), portNumber);
      acceptor_.open(tcp::v4(), ec);
    }
  } else {
    auto address = resolveHost(host);
    if (!address) return fail(address.error());
    endpoint = tcp::endpoint(*address, portNumber);
    const bool bracketed = address->is_v6() && host.front() != '[';
    addressText = (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(*number);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(syscallError(addressText, "socket", ec));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    closeNow();
    return fail(syscallError(addressText, "bind", ec));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    closeNow();
    return fail(syscallError(addressText, "listen", ec));
  }
  const int bound = acceptor_.local_endpoint(ec).port();
  return bound;
}

void Listener::start() {
  asio::post(acceptor_.get_executor(), [this] { doAccept(); });
}

void Listener::close(std::chrono::steady_clock::time_point until) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(acceptor_.get_executor(), [this, closed] {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    closed->set_value();
  });
  done.wait_until(until);
}

void Listener::closeNow() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::doAccept() {
  // New connections go to the loops in turn.
  Loop& loop = loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  try {
    acceptor_.async_accept(loop.ioc.get_executor(),
                           [this, &loop](error_code ec, tcp::socket socket) {
                             onAccept(ec, loop, std::move(socket));
                           });
  } catch (const std::exception& e) {
    // Starting the accept can fail for want of resources; accepting must not end for it.
    std::fprintf(stderr, "http: accept: %s\n", e.what());
    retryAccept();
  }
}

void Listener::retryAccept() {
  backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
  retry_.expires_after(backoff_);
  retry_.async_wait([this](error_code wec) {
    if (!wec && acceptor_.is_open()) doAccept();
  });
}

void Listener::onAccept(error_code ec, Loop& loop, tcp::socket socket) {
  if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or a similar passing failure: wait a little and accept again.
    retryAccept();
    std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                 static_cast<long long>(backoff_.count()));
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (accepted_(loop, std::move(socket))) doAccept();
}

}  // namespace vantrel::http
