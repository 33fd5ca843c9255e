/*
 * Sends one GET over a loopback socket and turns the answer into server-sent events. Received
 * bytes gather in raw_; decode() strips the chunk framing and moves the content to body_, from
 * which next() cuts events. readHead() must succeed before next() is called, because it removes
 * the head and finds out whether the body is chunked. Waits for data go through fill(), and
 * callers pass it the time left until their own deadline.
 */
#include "event_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>

namespace vantrel::apitest {

using Clock = std::chrono::steady_clock;

// Each failure leaves fd_ at -1, which open() reports.
EventStream::EventStream(int port, const std::string& target, Options options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // TCP agrees on window scaling while connecting, so the size has to be set before that.
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  for (const auto& [k, v] : options.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  std::string_view left = req;
  // send may accept only part of the request, so the rest is sent in further rounds. MSG_NOSIGNAL
  // makes a closed peer an error result instead of a SIGPIPE that would end the test.
  while (!left.empty()) {
    const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      close();
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

EventStream::~EventStream() {
  close();
}

void EventStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// False covers a closed socket, a time-out and the end of the stream; eof_ is set only when recv
// reports an end or an error, so callers can tell these apart.
bool EventStream::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool EventStream::readHead(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !fill(left)) return false;
  }
  const std::string head = raw_.substr(0, end);
  // Bytes after the empty line already belong to the body and stay in raw_.
  raw_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200" the code starts at index 9, and 12 characters are the least that hold three
  // digits.
  if (statusLine.size() >= 12) status_ = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // On the last line lineEnd is npos, and the large difference makes substr take everything that
    // remains.
    const std::string line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers_.emplace_back(line.substr(0, colon), value);
  }
  chunked_ = header("Transfer-Encoding") == "chunked";
  // Body bytes may have come along with the head; without this call next() would wait for more
  // data before seeing them.
  decode();
  return true;
}

std::string EventStream::header(const std::string& name) const {
  for (const auto& [k, v] : headers_) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

void EventStream::decode() {
  if (!chunked_) {
    body_.append(raw_);
    raw_.clear();
    return;
  }
  for (;;) {
    const std::size_t lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored.
    const std::size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
    if (size == 0) {
      lastChunk_ = true;
      raw_.clear();
      return;
    }
    // An incomplete chunk stays in raw_ until more arrives. For "5\r\nhello\r\n" lineEnd is 1, so
    // 1 + 2 + 5 + 2 = 10 bytes are needed, and the 5 content bytes start at offset 3.
    if (raw_.size() < lineEnd + 2 + size + 2) return;
    body_.append(raw_, lineEnd + 2, size);
    raw_.erase(0, lineEnd + 2 + size + 2);
  }
}

std::optional<StreamEvent> EventStream::next(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // One event: lines up to an empty line.
    while (true) {
      // Events already buffered are returned before the socket is read, so several that arrived
      // together come out one per call.
      const std::size_t end = body_.find("\n\n");
      if (end == std::string::npos) break;
      const std::string block = body_.substr(0, end);
      body_.erase(0, end + 2);
      StreamEvent e;
      e.event = "message";
      bool any = false;
      std::size_t at = 0;
      while (at <= block.size()) {
        std::size_t nl = block.find('\n', at);
        if (nl == std::string::npos) nl = block.size();
        const std::string line = block.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) continue;
        if (line[0] == ':') {
          ++comments_;
          continue;
        }
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        any = true;
        if (field == "id") e.id = value;
        if (field == "event") e.event = value;
        // Several data lines are joined by a newline: "data: a" and "data: b" give "a\nb".
        if (field == "data") e.data += (e.data.empty() ? "" : "\n") + value;
      }
      // A block of comments alone is no event, so the search goes on with the next block.
      if (any) return e;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
    decode();
  }
}

bool EventStream::endsWithin(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // fill() also returns false at the end of the stream. Only a false without eof_ is a failure,
    // and after an end decode() still runs.
    if (!fill(left) && !eof_) return false;
    decode();
  }
  return true;
}

}  // namespace vantrel::apitest
