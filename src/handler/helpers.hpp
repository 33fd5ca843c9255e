#pragma once
// The answer and request helpers every endpoint uses: writeJSON and writeError for answers,
// streamJSON and streamList for answers that may be long, pathID for an integer path wildcard,
// decodeBody for a JSON request body.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "json/writer.hpp"
#include "model/json_codec.hpp"

namespace vantrel::handler {

namespace detail {
// Sends `document` (without its line feed) as the JSON answer with `status`.
void sendDocument(http::Response& w, int status, std::string document);
// Sends `body`, a JSON document with its line feed as sendDocument makes it, again.
void sendBody(http::Response& w, int status, std::string body);
// Answers 500 with the error body for a value that could not be written.
void sendEncodeFailure(http::Response& w, const Error& err);

// Starts a JSON answer with `status` that is written straight into w.body, `reserve` bytes
// reserved.
void beginStream(http::Response& w, int status, std::size_t reserve);
// A writer into w.body that has the server send it (w.flush()) whenever it reaches
// Response::kFlushSize, and halts once the client has gone.
json::Writer streamWriter(http::Response& w);
// Finishes the answer `jw` wrote into w.body: the line feed after a complete document. A
// value that could not be written is answered as writeJSON answers it while nothing has been
// sent; after that the answer is abandoned. A halted writer (the client has gone) is left be.
void endStream(http::Response& w, const json::Writer& jw);
// The error that stops a store read whose answer has lost its client.
Error clientGone();
}  // namespace detail

// Answers `status` with `v` as one JSON document and a line feed, with the single header
// "Content-Type: application/json". A value that cannot be written (a number that is not
// finite) is answered 500 with an error body instead, so a client never sees a success status
// with an empty body.
template <class T>
void writeJSON(http::Response& w, int status, const T& v) {
  auto doc = model::encodeJSON(v);
  if (!doc) {
    detail::sendEncodeFailure(w, doc.error());
    return;
  }
  detail::sendDocument(w, status, std::move(*doc));
}

// Answers `status` with the body {"error":msg} and a line feed.
void writeError(http::Response& w, int status, std::string_view msg);

// Answers like writeJSON, but writes the document straight into the answer and has the server
// send it in parts as it grows (Response::flush), so a record with a long text is never held
// as one whole, escaped document. Without a sink the answer is byte for byte writeJSON's. A
// value that cannot be written is answered 500 when nothing has been sent yet; once parts have
// gone out the answer is abandoned.
template <class T>
void streamJSON(http::Response& w, int status, const T& v) {
  detail::beginStream(w, status,
                      std::min(model::encodedSizeHint(v) + 1, http::Response::kFlushSize));
  json::Writer jw = detail::streamWriter(w);
  model::encodeInto(jw, v);
  detail::endStream(w, jw);
}

// A store read that hands records of type T one at a time to its callback, stopping at the
// callback's first error, which it returns.
template <class T>
using EachFn = std::function<Result<void>(const std::function<Result<void>(const T&)>&)>;

// Answers 200 with the JSON array of the records `each` reads, each written as it comes and the
// answer sent in parts as it grows: neither the list nor the whole answer is held. The bytes
// are writeJSON's for the same records in a vector. A read error before anything was sent
// answers 500 with `what` and the error's text; after that the answer is abandoned. A client
// that goes away stops the read.
template <class T>
void streamList(http::Response& w, std::string_view what, const EachFn<T>& each) {
  detail::beginStream(w, 200, 4096);
  json::Writer jw = detail::streamWriter(w);
  jw.beginArray();
  auto listed = each([&](const T& rec) -> Result<void> {
    model::encodeInto(jw, rec);
    if (jw.halted()) return fail(detail::clientGone());
    return {};
  });
  if (jw.halted()) return;  // the client has gone
  if (!listed) {
    if (w.streaming()) {
      w.abandon();
      return;
    }
    writeError(w, 500, std::string(what) + listed.error().text);
    return;
  }
  jw.endArray();
  detail::endStream(w, jw);
}

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
// Errors have kind kParse.
[[nodiscard]] Result<std::int64_t> parseInteger(std::string_view s);

// The integer in the path wildcard `key`, read by parseInteger.
[[nodiscard]] Result<std::int64_t> pathID(const http::Request& r, std::string_view key);

// The request body decoded once into a fresh, all-zero record. Nothing else about the request
// is looked at. Errors have kind kDecode and carry the reader's text.
template <class T>
[[nodiscard]] Result<T> decodeBody(const http::Request& r) {
  return model::decodeJSON<T>(r.body);
}

// Gives the request body's memory back, for a handler that has decoded it: a large body is
// then not held through the store write and the answer.
inline void releaseBody(http::Request& r) {
  std::string().swap(r.body);
}

}  // namespace vantrel::handler
