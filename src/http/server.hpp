#pragma once
// A small HTTP/1.1 server: one session per connection on one I/O loop per CPU, each with its own
// thread. A handler runs on the thread that read its request; a handler that waits (a blocking
// region) or sits long in its handler gets its loop another thread, so a handler blocked on the
// store never delays other connections.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "http/router.hpp"
#include "http/server_observer.hpp"

namespace vantrel::http {

struct ServerSettings {
  std::chrono::milliseconds readTimeout{10'000};  // the whole request, head and body
  // From the moment the head was read, and from each write that made progress: an answer the
  // client keeps reading is never cut off.
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{120'000};  // between requests on a kept-alive connection
  std::size_t headerLimit = 1'048'576 + 4096;      // longer heads are answered 431
  // Longer bodies are read up to the limit; they are answered 413 unless their first JSON value
  // ends within it.
  std::size_t bodyLimit = 64u * 1024 * 1024;
  std::size_t loops = 0;               // I/O loops; 0: one per usable CPU
  ServerObserver* observer = nullptr;  // told of connections and requests, when set
};

class Server {
 public:
  Server(ServerSettings settings, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every local address at `port` and serves until shutdown() is called (then it
  // returns success) or listening fails (an error such as
  // "listen tcp :8080: bind: address already in use").
  [[nodiscard]] Result<void> listenAndServe(const std::string& port) {
    return listenAndServe("", port);
  }
  // The same on the address `host` names (empty: every local address); see Listener::bind.
  [[nodiscard]] Result<void> listenAndServe(const std::string& host, const std::string& port);

  // Stops accepting, closes idle connections and lets busy ones finish their current answer.
  // Returns when no connection is left or `deadline` has passed; true when all finished.
  bool shutdown(std::chrono::milliseconds deadline);

  // The port the server listens on once listenAndServe has bound it (useful with port "0"),
  // or 0 before.
  int localPort() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
