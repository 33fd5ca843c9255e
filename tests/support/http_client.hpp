#pragma once
// The one loopback HTTP/1.1 client of the tests: a blocking socket with a time-out on every
// send and every read, so a faulty server fails a test instead of hanging it. It reads answers
// framed by Content-Length, by chunks or by the end of the connection, sends raw bytes for
// pipelined and malformed requests, and can read slowly through a small receive window.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::support {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::string version;     // "HTTP/1.1"
  std::string reason;
  HeaderList headers;  // in the order received
  std::string body;
  std::string error;  // set when the exchange failed (connect, time-out, malformed answer)

  bool ok() const { return error.empty(); }
  // The first header named `name` (ASCII case-insensitive), or empty when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
  std::size_t headerCount(std::string_view name) const;
};

// The request bytes: "Host" is added unless `headers` has one; "Content-Length" when `body` is
// not empty or the method is POST, PUT or PATCH (unless `headers` frames the body itself);
// "Connection: close" when `close` is set and `headers` names no Connection.
std::string formatRequest(int port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers, bool close);

// One request on a fresh connection with "Connection: close" (see formatRequest).
HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body = "", const HeaderList& headers = {});

class Client {
 public:
  struct Options {
    // Bounds connecting, each send and each read (a read that gets no byte for this long).
    std::chrono::milliseconds timeout = 20s;
    // > 0 shrinks the socket's receive buffer before connecting, and so the window the server
    // sees, as a slow or distant client has.
    int receiveBuffer = 0;
  };

  Client(int port, Options options);
  explicit Client(int port, std::chrono::milliseconds timeout = 20s)
      : Client(port, Options{.timeout = timeout}) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& connectError() const { return connectError_; }

  // Sends a request (keep-alive: no Connection header is added) and reads its answer.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = "",
                       const HeaderList& headers = {});

  // Sends bytes as they are; false when sending failed.
  bool sendRaw(std::string_view bytes);
  // Reads one answer (interim 1xx answers are skipped); `forHead` marks the answer to a HEAD
  // request, which has no body.
  HttpResponse readResponse(bool forHead = false);
  // sendRaw, then readResponse.
  HttpResponse roundTrip(std::string_view bytes, bool forHead = false);

  // Reads until the server closes the connection (or a read times out) and returns it all.
  std::string readAll();
  // Hands everything up to the end of the connection to `sink` piece by piece, keeping
  // nothing; answers "" at the end of the connection, else what went wrong.
  std::string drain(const std::function<void(std::string_view)>& sink);
  // True when the server ends the connection (end of stream or reset) within `timeout`
  // (0: only what has arrived already counts); `received` gets the bytes that came before.
  bool closedWithin(std::chrono::milliseconds timeout, std::string* received = nullptr);
  bool waitClosed(std::chrono::milliseconds timeout) { return closedWithin(timeout); }
  // The bytes that arrived so far, read without waiting; they stay for the next read.
  std::string pending();

  // Gives up a read that waits longer than `timeout` for a byte.
  void setReadTimeout(std::chrono::milliseconds timeout);
  // Sleeps `pause` before each read of at most `slice` bytes: a client that reads slowly.
  void readSlowly(std::size_t slice, std::chrono::milliseconds pause);

  // Half-closes the sending side (the server sees end of stream).
  void shutdownWrite();
  void close();

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  bool fill();  // reads more into buf_; false on end of stream, error or time-out

  int port_;
  int fd_ = -1;
  std::string connectError_;
  std::string buf_;
  std::string readError_;
  bool eof_ = false;
  std::size_t slice_ = 65536;
  std::chrono::milliseconds pause_{0};
};

}  // namespace vantrel::support
