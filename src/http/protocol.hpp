#pragma once
// The HTTP/1.1 rules that need no socket: reason phrases, header checks, the date, targets and
// writing an answer's head and chunks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace vantrel::http {

// The standard reason phrase of `status`, or empty for a code without one.
std::string_view reasonPhrase(int status);

// False for the statuses that never carry a body (1xx, 204, 304).
bool bodyAllowed(int status);

// True when the comma-separated list `value` holds `token` (ASCII case-insensitive).
bool hasToken(std::string_view value, std::string_view token);

// True for a non-empty header name made of token characters only.
bool isToken(std::string_view s);

// The "Date" value for the current second (formatted once per second and thread).
std::string_view httpDate();

// Splits the request target into the (still encoded) path and the raw query. Returns false for
// a target that is neither a path nor an absolute URL.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// What the head of a request says about its framing, as the parser saw it.
struct HeadFacts {
  int version = 11;
  int hostCount = 0;
  bool hasExpect = false;
  std::string expect;  // the first Expect value
  int transferEncodingCount = 0;
  bool transferEncodingChunkedOnly = true;  // every Transfer-Encoding value is "chunked"
};

// The server's own answer to a request it refuses.
struct Refusal {
  int status;
  std::string_view text;  // the plain-text body; empty for none
};

// The refusal of a complete head that breaks a rule (Host missing or repeated, a transfer
// coding other than "chunked", an Expect other than 100-continue), or nothing.
std::optional<Refusal> checkHead(const HeadFacts& head);

// True when the client waits for "100 Continue" before it sends the body.
inline bool wantsContinue(const HeadFacts& head) {
  return head.hasExpect && head.version >= 11;
}

// True when the connection must close after this request's answer whatever the client asks: an
// HTTP/1.0 request framed by Transfer-Encoding can't be trusted to be framed the same way by
// every front end.
inline bool mustCloseAfter(const HeadFacts& head) {
  return head.version < 11 && head.transferEncodingCount > 0;
}

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How an answer's body is delimited.
enum class Framing { kLength, kChunked, kUntilClose };

// Appends the status line and the headers of `res` (a status outside 100..999 is sent as 500)
// for HTTP/1.`minor`, with the server's framing headers, Date unless the handler set one, and
// the Connection header. `keepAliveWanted` is whether the connection may stay open as far as
// the client and server are concerned; the result is whether it stays open (a handler's
// "Connection: close" or close-delimited framing end it).
bool appendHead(std::string& out, const Response& res, int version, Framing framing,
                std::size_t contentLength, bool keepAliveWanted);

// Appends `bytes` as one chunk (nothing for no bytes: an empty chunk would end the body).
void appendChunk(std::string& out, std::string_view bytes);

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace vantrel::http
