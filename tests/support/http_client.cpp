/*
 * Builds HTTP/1.1 requests, sends them over an IPv4 loopback socket and parses the answers. The
 * free request() opens a Client for one exchange, while a Client kept by the caller can carry
 * several. Received bytes gather in buf_, and readResponse() removes just the answer it parsed, so
 * pipelined answers wait there for the next call. Network and parse failures come back as text or
 * false, so look at the error before using the other fields.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/text.hpp"

namespace vantrel::support {

namespace {

using Clock = std::chrono::steady_clock;

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return true;
  }
  return false;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1500 ms becomes 1 s and 500000 us. Zero gives a zero timeval, which the socket time-out options
// take as "wait without limit".
timeval toTimeval(std::chrono::milliseconds t) {
  return timeval{static_cast<time_t>(t.count() / 1000),
                 static_cast<suseconds_t>(t.count() % 1000 * 1000)};
}

}  // namespace

// A header that is present but empty looks the same here as a missing one; headerCount() tells
// them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return {};
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) ++n;
  }
  return n;
}

// Method, target and headers are copied without checks, so a test can put malformed ones on the
// wire. A header given by the caller replaces the default of the same name.
std::string formatRequest(int port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers, bool close) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!hasHeader(headers, "Host")) out.append("Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST without a body still announces "Content-Length: 0", while a GET without one sends no
  // length.
  const bool wantsLength =
      !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (wantsLength && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  }
  if (close && !hasHeader(headers, "Connection")) out.append("Connection: close\r\n");
  out.append("\r\n").append(body);
  return out;
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body, const HeaderList& headers) {
  Client c(port);
  if (!c.connected()) {
    HttpResponse r;
    r.error = c.connectError();
    return r;
  }
  if (!c.sendRaw(formatRequest(port, method, target, body, headers, true))) {
    HttpResponse r;
    r.error = "send failed";
    return r;
  }
  return c.readResponse(method == "HEAD");
}

// On failure fd_ ends up as -1 and connectError_ holds the reason; nothing is thrown for it, so
// callers check connected().
Client::Client(int port, Options options) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    connectError_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // The receive buffer decides the window offered in the handshake: set before connecting.
  if (options.receiveBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  const timeval tv = toTimeval(options.timeout);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
  int one = 1;
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged, which
  // matters when a test sends a request in pieces.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close(), which may overwrite errno.
    connectError_ = std::string("connect: ") + std::strerror(errno);
    close();
  }
}

Client::~Client() {
  close();
}

// May be called repeatedly, as the destructor does after an explicit close. Bytes already in buf_
// survive and can still be parsed.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::setReadTimeout(std::chrono::milliseconds timeout) {
  const timeval tv = toTimeval(timeout);
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Takes effect in fill(), so closedWithin() and pending() ignore it. `slice` must be above 0: a
// recv of zero bytes returns 0, which fill() takes for the end of the connection.
void Client::readSlowly(std::size_t slice, std::chrono::milliseconds pause) {
  slice_ = slice;
  pause_ = pause;
}

bool Client::sendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // send() may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpResponse Client::request(std::string_view method, std::string_view target,
                             std::string_view body, const HeaderList& headers) {
  if (!sendRaw(formatRequest(port_, method, target, body, headers, false))) {
    HttpResponse r;
    r.error = fd_ < 0 ? "not connected" : "send failed";
    return r;
  }
  return readResponse(method == "HEAD");
}

HttpResponse Client::roundTrip(std::string_view bytes, bool forHead) {
  if (!sendRaw(bytes)) {
    HttpResponse r;
    r.error = fd_ < 0 ? "not connected" : "send failed";
    return r;
  }
  return readResponse(forHead);
}

// Does one successful recv per call and appends it to buf_. End of stream is remembered in eof_
// and makes later calls fail at once, whereas after a time-out the next call tries again.
bool Client::fill() {
  if (fd_ < 0 || eof_) return false;
  char chunk[65536];
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, std::min(slice_, sizeof chunk), 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      readError_ = "connection closed";
      return false;
    }
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO is reported as EAGAIN or EWOULDBLOCK, even though the socket is
    // blocking.
    readError_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::string("read time-out")
                                                           : std::string(std::strerror(errno));
    return false;
  }
}

// Parses from the front of buf_ and calls fill() only when bytes are missing. The head is read in
// a loop because interim answers may precede the final one; the body is then framed by status,
// chunks, length or connection end, tried in that order.
HttpResponse Client::readResponse(bool forHead) {
  HttpResponse r;
  for (;;) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        // An empty buffer means that no byte of an answer came, so the plain read error is kept;
        // otherwise the answer was cut off.
        r.error = buf_.empty() ? readError_ : readError_ + " inside the head";
        return r;
      }
    }
    // `head` and the views cut from it point into buf_. Whatever outlives this round is copied
    // into `r` before the erase below moves those bytes.
    std::string_view head(buf_.data(), end);
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    r.statusLine = std::string(statusLine);
    const auto sp1 = statusLine.find(' ');
    if (sp1 == std::string_view::npos) {
      r.error = "malformed status line";
      return r;
    }
    r.version = std::string(statusLine.substr(0, sp1));
    const std::string_view rest = statusLine.substr(sp1 + 1);
    const auto sp2 = rest.find(' ');
    const std::string_view code = rest.substr(0, sp2);
    // For "404 Not Found" after the version, sp2 is 3 and the reason is "Not Found", spaces
    // included.
    r.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
    // The whole code must be digits: "20x" parses as 20 but leaves `p` before the end, so it is
    // refused.
    if (ec != std::errc() || p != code.data() + code.size()) {
      r.error = "malformed status code";
      return r;
    }
    // Drops the fields of an interim answer read in the round before.
    r.headers.clear();
    std::string_view fields =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!fields.empty()) {
      const auto nl = fields.find("\r\n");
      const std::string_view line = fields.substr(0, nl);
      fields = nl == std::string_view::npos ? std::string_view{} : fields.substr(nl + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        r.error = "malformed header line";
        return r;
      }
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimOws(line.substr(colon + 1))));
    }
    buf_.erase(0, end + 4);
    // 101 counts as final, since the connection then leaves HTTP and no further answer follows.
    if (r.status >= 100 && r.status < 200 && r.status != 101) continue;  // interim answer
    break;
  }

  // These answers have no body even if they carry a Content-Length; waiting for one would run into
  // the time-out.
  if (forHead || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    return r;
  }
  // Checked before Content-Length, because chunked framing overrides a length when both are
  // present.
  if (equalsIgnoreCaseAscii(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t nl;
      // At the top of each round buf_ starts with a chunk-size line.
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          r.error = readError_ + " inside a chunk";
          return r;
        }
      }
      std::size_t size = 0;
      // Sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character,
      // such as the ";" of an extension.
      auto [p, ec] = std::from_chars(buf_.data(), buf_.data() + nl, size, 16);
      if (ec != std::errc()) {
        r.error = "malformed chunk size";
        return r;
      }
      (void)p;  // chunk extensions are ignored
      if (size == 0) {
        // Trailer lines up to the empty line.
        std::size_t pos = nl + 2;
        for (;;) {
          std::size_t trailerEnd;
          while ((trailerEnd = buf_.find("\r\n", pos)) == std::string::npos) {
            if (!fill()) {
              r.error = readError_ + " inside the trailers";
              return r;
            }
          }
          // A line end right at `pos` is the empty line that closes the trailers. For "0\r\n\r\n",
          // nl is 1 and pos 3; the next line end is also at 3, so 5 bytes are erased.
          const bool empty = trailerEnd == pos;
          pos = trailerEnd + 2;
          if (empty) break;
        }
        buf_.erase(0, pos);
        return r;
      }
      // Waits for the size line, the data and the line end after it. For "5\r\nhello\r\n", nl is 1
      // and 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buf_.size() < nl + 2 + size + 2) {
        if (!fill()) {
          r.error = readError_ + " inside a chunk";
          return r;
        }
      }
      r.body.append(buf_, nl + 2, size);
      buf_.erase(0, nl + 2 + size + 2);
    }
  }
  const std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    std::size_t length = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size()) {
      r.error = "malformed Content-Length";
      return r;
    }
    while (buf_.size() < length) {
      if (!fill()) {
        r.error = readError_ + " inside the body";
        return r;
      }
    }
    // Takes exactly `length` bytes; anything behind them belongs to the next answer.
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }
  // Neither chunks nor a length: the body ends with the connection.
  while (fill()) {
  }
  // fill() also stops on a time-out or reset, and only a real end of stream proves that the body
  // is complete.
  if (!eof_) {
    r.error = readError_ + " inside the body";
    return r;
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Does not say why reading stopped; use drain() when the reason matters.
std::string Client::readAll() {
  while (fill()) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::string Client::drain(const std::function<void(std::string_view)>& sink) {
  for (;;) {
    // The first piece may be what earlier reads left in buf_. The view handed over is valid only
    // during the call, as the buffer is cleared right after.
    if (!buf_.empty()) sink(buf_);
    buf_.clear();
    if (!fill()) return eof_ ? std::string() : readError_;
  }
}

// Bytes collected here, including those buffered before, leave the client: they go to `received`
// or are lost, and a later readResponse() won't see them.
bool Client::closedWithin(std::chrono::milliseconds timeout, std::string* received) {
  std::string got = std::move(buf_);
  buf_.clear();
  bool closed = fd_ < 0 || eof_;
  const auto deadline = Clock::now() + timeout;
  for (bool first = true; !closed; first = false) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The first round runs even with a time-out of 0, so a close that has already arrived is
    // noticed.
    if (!first && left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[65536];
    // Reads without waiting, so that only the poll above spends time and the deadline holds.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof_ = true;
      closed = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      closed = true;  // reset
    }
  }
  if (received) *received = std::move(got);
  return closed;
}

std::string Client::pending() {
  char chunk[65536];
  ssize_t n;
  // An end of stream merely ends the loop and leaves eof_ unset; the next fill() meets it again
  // and records it.
  while (fd_ >= 0 && (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  return buf_;
}

}  // namespace vantrel::support
