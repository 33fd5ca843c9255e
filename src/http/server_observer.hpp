#pragma once
// What the server tells of its traffic as it happens: connections opening and closing, and
// each request from the moment it has been read to the end of its answer. The metrics and the
// request log listen here. Called on the I/O threads, often: an observer must be cheap and
// thread-safe, and must not block.

#include <chrono>
#include <cstdint>

#include "http/request.hpp"

namespace vantrel::http {

struct RequestOutcome {
  int status = 0;
  std::uint64_t bodyBytes = 0;           // the answer's body bytes handed to the connection
  std::chrono::nanoseconds duration{0};  // from the end of the request's head
  bool completed = false;  // the answer went out whole (else the connection ended first)
};

class ServerObserver {
 public:
  virtual void connectionOpened() {}
  virtual void connectionClosed() {}
  // The request has been read and is about to be answered (by the router or, for a request it
  // refuses, by the server itself); headers set on `res` go out with the answer.
  virtual void requestStarted(const Request& /*req*/, Response& /*res*/) {}
  // Once per started request, after its answer or when the connection ended before it.
  // `req.pattern` is the route that answered, empty when the router or server did.
  virtual void requestFinished(const Request& /*req*/, const Response& /*res*/,
                               const RequestOutcome& /*outcome*/) {}

 protected:
  ~ServerObserver() = default;
};

}  // namespace vantrel::http
