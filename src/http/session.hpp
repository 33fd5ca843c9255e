#pragma once
// The session: one connection's read, handle, write and close, on the I/O loop it was given.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/io_loops.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace vantrel::http {

class Session;

// What a session needs of the server that owns it.
class SessionHost {
 public:
  virtual const ServerSettings& settings() const = 0;
  virtual const Router& router() const = 0;
  virtual IoLoops& loops() = 0;
  virtual bool shuttingDown() const = 0;
  // The session has closed its connection; it ends once its last pending operation has run.
  virtual void sessionEnded(const Session* session) = 0;

 protected:
  ~SessionHost() = default;
};

class Session {
 public:
  virtual ~Session() = default;
  // Starts reading the first request, on the session's loop.
  virtual void start() = 0;
  // The server is shutting down: a session that waits for a request it has not seen a byte of
  // closes; a busy one closes after its current answer.
  virtual void onShutdown() = 0;
};

// A session for the accepted `socket`, served on `loop`.
std::shared_ptr<Session> makeSession(SessionHost& host, Loop& loop,
                                     boost::asio::ip::tcp::socket socket);

}  // namespace vantrel::http
