#pragma once
// The listener: port parsing, binding on every local address (or the one named), and accepting
// with back-off when descriptors run out.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "http/io_loops.hpp"

namespace vantrel::http {

// The port number in `text`, read the way the usual network libraries read a service that is
// a number: an optional sign, decimal digits; empty is 0. Errors name the address as
// "listen tcp: ..." does.
[[nodiscard]] Result<int> parsePort(const std::string& text);

class Listener {
 public:
  // Called on the listener's strand with each accepted connection and the loop it is given to
  // (the loops in turn); false stops accepting.
  using Accepted = std::function<bool(Loop& loop, boost::asio::ip::tcp::socket socket)>;

  // Accepts on a strand of the first loop.
  Listener(IoLoops& loops, Accepted accepted);

  // Binds and listens at `port` (see parsePort) on `host`: every local address when it is
  // empty, else the address it names (an IP address, "[...]" around an IPv6 one, or a host name
  // resolved to its first address). Returns the bound port number, or an error such as
  // "listen tcp :8080: bind: address already in use" ("listen tcp 127.0.0.1:8080: ..." with a
  // host).
  [[nodiscard]] Result<int> bind(const std::string& host, const std::string& port);

  // Begins accepting (on the strand).
  void start();

  // Closes the listening socket on the strand, so new connections are refused from here on;
  // waits for that until `until` at most.
  void close(std::chrono::steady_clock::time_point until);

  // Closes it at once; only while the loops do not run.
  void closeNow();

 private:
  void doAccept();
  void retryAccept();
  void onAccept(boost::system::error_code ec, Loop& loop, boost::asio::ip::tcp::socket socket);

  IoLoops& loops_;
  Accepted accepted_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::size_t nextLoop_ = 0;  // used on the strand only
};

}  // namespace vantrel::http
