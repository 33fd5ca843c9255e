#pragma once
// A client of one server-sent event stream over loopback: it sends the request, reads the head,
// undoes the chunked framing as bytes arrive and hands out the events one by one. Every read is
// bounded by a time-out, so a stream that stalls fails a test instead of hanging it.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::apitest {

using namespace std::chrono_literals;

struct StreamEvent {
  std::string id;
  std::string event;  // "message" when the event names none
  std::string data;
};

class EventStream {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> headers;
    int receiveBuffer = 0;  // > 0: the socket's receive buffer, set before connecting
  };

  // Connects and sends "GET target"; `open()` tells whether that worked.
  EventStream(int port, const std::string& target, Options options);
  EventStream(int port, const std::string& target) : EventStream(port, target, Options{}) {}
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool open() const { return fd_ >= 0; }
  // Reads the head; false when none came within `timeout`.
  bool readHead(std::chrono::milliseconds timeout = 10s);
  int status() const { return status_; }
  // The first header named `name` (ASCII case-insensitive), or "".
  std::string header(const std::string& name) const;

  // The next event; comment lines are counted, not returned. Nothing when the stream ended or
  // no event came within `timeout`.
  std::optional<StreamEvent> next(std::chrono::milliseconds timeout = 10s);
  // True when the server ends the connection within `timeout`, reading (and dropping) what
  // comes before.
  bool endsWithin(std::chrono::milliseconds timeout);
  // The body ended with its last chunk (a clean end, not a cut connection).
  bool endedCleanly() const { return lastChunk_; }
  bool closed() const { return eof_; }
  int comments() const { return comments_; }
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);  // more raw bytes; false on end or time-out
  void decode();                                 // moves whole chunks from raw_ to body_

  int fd_ = -1;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool chunked_ = false;
  bool lastChunk_ = false;
  bool eof_ = false;
  int comments_ = 0;
  std::string raw_;
  std::string body_;
};

}  // namespace vantrel::apitest
