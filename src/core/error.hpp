#pragma once
// Error values: the full text of an error (its chain of prefixes and the cause) together with
// the kind of its root cause. Nothing below the handlers throws across a layer; every operation
// that can fail returns Result<T>.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vantrel {

enum class ErrorKind {
  kGeneric,           // any failure without a more specific root cause
  kNoRows,            // a single-row read found no row
  kCanceled,          // the request's context was cancelled
  kDeadlineExceeded,  // the request's context passed its deadline
  kClosed,            // the store handle was closed
  kStore,             // SQLite reported a failure; storeCode holds the extended result code
  kDecode,            // a request body could not be decoded
  kEncode,            // a value could not be written as JSON
  kParse,             // a text could not be parsed (times, numbers)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kGeneric;
  int storeCode = 0;  // SQLite extended result code when kind == kStore

  Error() = default;
  Error(std::string t, ErrorKind k = ErrorKind::kGeneric, int code = 0)
      : text(std::move(t)), kind(k), storeCode(code) {}

  bool is(ErrorKind k) const { return kind == k; }
};

// Puts `prefix` before the cause's text; the kind and store code of the cause stay reachable.
inline Error wrap(std::string_view prefix, Error cause) {
  cause.text.insert(0, prefix);
  return cause;
}

template <class T>
using Result = Expected<T, Error>;

// The failed form of any Result<T>: `return fail(err);`.
[[nodiscard]] inline Unexpected<Error> fail(Error e) {
  return Unexpected<Error>(std::move(e));
}
[[nodiscard]] inline Unexpected<Error> fail(std::string text,
                                            ErrorKind kind = ErrorKind::kGeneric) {
  return Unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace vantrel
