/*
 * Builds the endpoints' JSON answers and reads integers from request text. Whole answers go
 * through sendDocument to sendBody, which assigns headers, status and body outright. Streamed ones
 * need beginStream, then a writer from streamWriter, then endStream, all working on the same
 * w.body. An encode failure ends in writeError, which has its own fixed fallback and so cannot
 * loop back.
 */
#include "handler/helpers.hpp"

#include <charconv>
#include <map>
#include <system_error>

#include "core/text.hpp"

namespace vantrel::handler {

namespace detail {

void sendDocument(http::Response& w, int status, std::string document) {
  document.push_back('\n');
  sendBody(w, status, std::move(document));
}

void sendBody(http::Response& w, int status, std::string body) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

void sendEncodeFailure(http::Response& w, const Error& err) {
  writeError(w, 500, "encode response: " + err.text);
}

void beginStream(http::Response& w, int status, std::size_t reserve) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  w.body.reserve(reserve);
}

// The writer and its callback both refer to w, so w must outlive the writer.
json::Writer streamWriter(http::Response& w) {
  return json::Writer(w.body, http::Response::kFlushSize, [&w](std::string&) { return w.flush(); });
}

void endStream(http::Response& w, const json::Writer& jw) {
  if (jw.halted()) return;
  if (!jw.ok()) {
    // Once parts have gone out the status cannot change; before that, sendBody's assignment
    // replaces the half-written document with the 500.
    if (w.streaming()) {
      w.abandon();
      return;
    }
    sendEncodeFailure(w, jw.error());
    return;
  }
  w.body.push_back('\n');
}

Error clientGone() {
  return Error("answer abandoned: the client has gone", ErrorKind::kCanceled);
}

}  // namespace detail

void writeError(http::Response& w, int status, std::string_view msg) {
  const std::map<std::string, std::string> body{{"error", std::string(msg)}};
  auto doc = model::encodeJSON(body);
  // A map of texts always encodes; the fallback keeps the answer well-formed regardless.
  detail::sendDocument(w, status,
                       doc ? std::move(*doc) : std::string(R"({"error":"internal error"})"));
}

Result<std::int64_t> pathID(const http::Request& r, std::string_view key) {
  return parseInteger(r.pathValue(key));
}

Result<std::int64_t> parseInteger(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  // Starts false for an empty text or a lone sign, so reading s[0] after the check is valid.
  bool digits = i < s.size();
  for (std::size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  if (!digits) return fail("invalid integer " + quote(s), ErrorKind::kParse);
  // from_chars takes a leading '-' but not '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  std::int64_t v = 0;
  const auto res = std::from_chars(first, s.data() + s.size(), v);
  // The text is known to be digits by now, so failure means overflow: 9223372036854775807 is read,
  // 9223372036854775808 is refused.
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) {
    return fail("integer out of range " + quote(s), ErrorKind::kParse);
  }
  return v;
}

}  // namespace vantrel::handler
