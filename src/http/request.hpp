#pragma once
// The HTTP layer's own small request and response types; Boost stays inside src/http/*.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace vantrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the request target as sent, e.g. "/api/v1/variance?year=2026"
  std::string path;      // the target before "?", still percent-encoded
  std::string rawQuery;  // the target after the first "?", without it; empty when none
  Headers headers;       // as received, names in the case the client used
  std::string body;
  Context ctx;  // cancelled when the client goes away or the handler returns

  // The pattern of the route the router chose ("GET /api/v1/budgets/{id}"), set before its
  // handler runs; empty when the router or the server answers by itself.
  std::string_view pattern;

  // Wildcard values matched by the router, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The value the router matched for wildcard `name`, or the empty text when the route has none.
  std::string_view pathValue(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
  // The first header named `name` (compared without regard to ASCII case), or empty.
  std::string_view header(std::string_view name) const;
};

// The open end of an answer that goes on after its handler has returned (a feed of events).
// Safe to use from any thread; never waits for the client.
// Bytes that many answers may share (the same event to many streams); never changed once made.
using SharedBytes = std::shared_ptr<const std::string>;

class Outlet {
 public:
  virtual ~Outlet() = default;
  // Queues `bytes` as the next part of the body, without copying them. False once the answer
  // has ended or the connection has gone. A client with more than the outlet's limit waiting
  // unsent when a part reaches its connection is dropped (it does not keep up).
  virtual bool send(SharedBytes bytes) = 0;
  // Ends the body; the connection closes once the rest is written.
  virtual void end() = 0;
  // Runs `fn` once the connection has ended (at once if it has), on the connection's I/O
  // thread and never inside send() or end(), so `fn` may take locks their callers hold.
  virtual void onClose(std::function<void()> fn) = 0;
};

// Where the server sends the parts of a long answer while its handler is still making it.
class BodySink {
 public:
  // Sends `bytes` as the next part of the body, waiting while the client reads slowly. False
  // when the client has gone or the connection failed: the handler should stop making the answer.
  virtual bool write(std::string_view bytes) = 0;
  // See Response::detach; a sink that cannot keep an answer open answers null.
  virtual std::shared_ptr<Outlet> detach(std::size_t /*queueLimit*/) { return nullptr; }

 protected:
  ~BodySink() = default;
};

// The answer a handler builds; the server writes it after the handler returns. A HEAD request
// gets the same status and headers without the body.
//
// A long answer need not be held whole: a handler that calls flush() as its body grows has the
// server send what it has so far (status and headers are fixed from the first part on), and
// the answer then goes out with chunked framing (close-delimited for HTTP/1.0). Answers that
// stay below kFlushSize go out exactly as without flush(), with a Content-Length.
struct Response {
  static constexpr std::size_t kFlushSize = 1024 * 1024;

  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header named `name` (ASCII case-insensitive) by one with `value`.
  void setHeader(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;

  // Sends and empties `body` when it holds at least kFlushSize bytes (or any bytes, with
  // `force`) and the server streams this answer; otherwise keeps it. False once the client has
  // gone: the handler should stop. Without a sink (a handler called directly) nothing is sent.
  bool flush(bool force = false);
  // Part of the body has been sent: the status and headers can no longer change.
  bool streaming() const { return streamed_; }
  // Gives up an answer whose first part has been sent: the server closes the connection without
  // ending the body, so the client sees it incomplete instead of a short success.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

  // Makes this an answer that outlives its handler: the status and headers go out as they are
  // now (chunked, or ended by the close for HTTP/1.0) and the body is what is sent through the
  // outlet until it is ended or the connection ends; the connection serves no later request.
  // The outlet drops the client when more than `queueLimit` bytes wait unsent. For HEAD the
  // head goes out alike and the outlet takes nothing. Null when the server cannot (no sink,
  // the client has gone, or a part was already sent).
  std::shared_ptr<Outlet> detach(std::size_t queueLimit);

  // Set by the server before the handler runs.
  void attachSink(BodySink* sink) { sink_ = sink; }

 private:
  BodySink* sink_ = nullptr;
  bool streamed_ = false;
  bool abandoned_ = false;
  bool sinkFailed_ = false;
};

}  // namespace vantrel::http
