// The HTTP/1.1 rules that need no socket.

#include "http/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/text.hpp"

namespace vantrel::http {

namespace {

// Plain range checks keep the answer the same in any locale. Bytes of 0x80 and above match neither
// the ranges nor the list, and blanks, colons and line breaks fail too.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Cuts `value` at its commas and trims blanks and tabs from both ends of an item before comparing
// it whole. With "keep-alive, Close" and the token "close", the first item differs and the second,
// trimmed to "Close", matches. An empty `value` holds no token.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCaseAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// appendHead() relies on this to leave out a header whose name would garble its line, such as one
// with a blank or a colon in it.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // The empty view tells appendHead() to write its own text in place of a phrase.
      return {};
  }
}

bool bodyAllowed(int status) {
  // The integer division folds 100 to 199 into 1.
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// The view points into a buffer of the calling thread that a call in a later second overwrites, so
// use or copy it at once and don't hand it to another thread.
std::string_view httpDate() {
  // No normal clock value equals -1, so a thread's first call formats the text.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    // Fixed English names, because the date's format must not follow the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // gmtime_r fills our own struct; plain gmtime may share one result between threads.
    gmtime_r(&now, &tm);
    // With a four-digit year the text is 29 characters long, which leaves room in the 32 bytes for
    // the terminating null.
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {text, length};
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    auto colon = rest.find("://");
    // A target such as "*" ends here, as does one with nothing before "://".
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = rest.substr(0, colon);
    auto schemeChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    };
    if (!std::all_of(scheme.begin(), scheme.end(), schemeChar)) return false;
    rest.remove_prefix(colon + 3);
    auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  // Only the first "?" separates: "/a?b?c" has the query "b?c".
  auto q = rest.find('?');
  path.assign(rest.substr(0, q));
  if (q == std::string_view::npos) {
    rawQuery.clear();
  } else {
    rawQuery.assign(rest.substr(q + 1));
  }
  return true;
}

// The checks run in order and the first broken rule decides the answer, so a head with two faults
// gets one refusal.
std::optional<Refusal> checkHead(const HeadFacts& head) {
  // Versions are written as major times ten plus minor, so 11 is HTTP/1.1. An HTTP/1.0 request may
  // leave Host out, but repeating it is refused for every version.
  if (head.version >= 11 && head.hostCount == 0) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  if (head.hostCount > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  // Exactly one field with the value "chunked" passes. Two fields are refused even when both say
  // "chunked".
  if (head.transferEncodingCount > 0 &&
      (head.transferEncodingCount > 1 || !head.transferEncodingChunkedOnly)) {
    return Refusal{501, "Unsupported transfer encoding"};
  }
  if (head.hasExpect && !hasToken(head.expect, "100-continue")) return Refusal{417, ""};
  return std::nullopt;
}

// Writes the status line, the handler's headers, then Date, framing and Connection, and the blank
// line that ends the head. The caller must act on the result: after false the client has been
// told, or expects, that the connection closes.
bool appendHead(std::string& out, const Response& res, int version, Framing framing,
                std::size_t contentLength, bool keepAliveWanted) {
  int status = res.status;
  // Keeps the code at exactly three digits, which the fixed lengths used for `digits` below depend
  // on.
  if (status < 100 || status > 999) status = 500;
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[4];
  std::to_chars(digits, digits + 3, status);
  out.append(digits, 3);
  out.push_back(' ');
  if (auto reason = reasonPhrase(status); !reason.empty()) {
    out.append(reason);
  } else {
    // A status of 299, which has no phrase here, gives "299 status code 299".
    out.append("status code ").append(digits, 3);
  }
  out.append("\r\n");

  bool handlerClose = false;
  bool hasDate = false;
  // Headers keep the handler's order and repeated names stay separate lines, as Set-Cookie needs.
  for (const auto& [name, value] : res.headers) {
    if (!isToken(name)) continue;
    if (equalsIgnoreCaseAscii(name, "Content-Length") ||
        equalsIgnoreCaseAscii(name, "Transfer-Encoding")) {
      continue;  // the framing is the server's
    }
    if (equalsIgnoreCaseAscii(name, "Connection")) {
      // The handler's Connection line itself is not copied; only a "close" in it counts, and the
      // server's own line is written further down.
      handlerClose = handlerClose || hasToken(value, "close");
      continue;
    }
    if (equalsIgnoreCaseAscii(name, "Date")) hasDate = true;
    out.append(name).append(": ");
    // Marks where the value starts, so that the replacement below leaves the line breaks already
    // written in the head alone.
    const std::size_t at = out.size();
    out.append(value);
    // A line break inside a value would end the header early.
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  // With Framing::kUntilClose neither header is written; the end of the connection marks the end
  // of the body.
  if (bodyAllowed(status)) {
    if (framing == Framing::kLength) {
      // A 64-bit length has at most 20 digits, so the conversion can't run out of room and `ec`
      // needs no check.
      char len[24];
      auto [end, ec] = std::to_chars(len, len + sizeof len, contentLength);
      (void)ec;
      out.append("Content-Length: ").append(len, end).append("\r\n");
    } else if (framing == Framing::kChunked) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  }
  // A body delimited by the close can't end while the connection stays open, so that framing
  // overrules the client's wish.
  const bool keepAlive = keepAliveWanted && !handlerClose && framing != Framing::kUntilClose;
  // Only a departure from the version's default is announced: HTTP/1.1 connections persist unless
  // told otherwise, HTTP/1.0 ones close.
  if (!keepAlive && version >= 11) out.append("Connection: close\r\n");
  if (keepAlive && version == 10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return keepAlive;
}

// The size line is hexadecimal and counts the data alone, not the line breaks around it: 26 bytes
// are preceded by "1a".
void appendChunk(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  (void)ec;
  out.append(size, end).append("\r\n").append(bytes).append("\r\n");
}

}  // namespace vantrel::http
