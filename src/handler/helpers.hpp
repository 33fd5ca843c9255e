#pragma once
// The answer and request helpers every endpoint uses: writeJSON and writeError for answers,
// pathID for an integer path wildcard, decodeBody for a JSON request body.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "model/json_codec.hpp"
#include "store/reference_fields.hpp"

namespace vantrel::handler {

namespace detail {
// Sends `document` (without its line feed) as the JSON answer with `status`.
void sendDocument(http::Response& w, int status, std::string document);
// Sends `body`, a JSON document with its line feed as sendDocument makes it, again.
void sendBody(http::Response& w, int status, std::string body);
// Answers 500 with the error body for a value that could not be written.
void sendEncodeFailure(http::Response& w, const Error& err);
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

// The integer in the path wildcard `key`: an optional sign and one or more ASCII digits,
// nothing else, within the signed 64-bit range. Errors have kind kParse.
Result<std::int64_t> pathID(const http::Request& r, std::string_view key);

// The request body decoded once into a fresh, all-zero record. Nothing else about the request
// is looked at. Errors have kind kDecode and carry the reader's text.
template <class T>
Result<T> decodeBody(const http::Request& r) {
  return model::decodeJSON<T>(r.body);
}

}  // namespace vantrel::handler
