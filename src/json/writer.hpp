#pragma once
// Writer: appends one compact JSON document to a caller's string, token by token.
//
// The caller issues a well-formed sequence of calls (a key before each object member, values
// only where JSON allows them); the writer puts in the separators. Texts are escaped so the
// document is safe inside HTML (< > & as \u003c \u003e \u0026, U+2028/U+2029 escaped) and
// every byte that is not valid UTF-8 is written as \ufffd. Numbers are the shortest text
// that reads back as the same double.
//
// A value that JSON cannot hold (a number that is not finite) marks the writer failed; the
// document is then unusable and error() says why. Later calls keep appending but the caller
// must discard the output.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next object member; the member's value follows with one value call.
  void key(std::string_view k);
  // The same for a key known to need no escaping (see isPlainKey).
  void plainKey(std::string_view k);

  void nullValue();
  void boolValue(bool v);
  void intValue(std::int64_t v);
  void doubleValue(double v);
  void stringValue(std::string_view v);

  // Marks the document failed with `e` (the first failure is the one kept); for values that
  // a caller finds it cannot write.
  void failWith(Error e);

  bool ok() const { return ok_; }
  // Why the document failed (kind kEncode); meaningful only when !ok().
  const Error& error() const { return error_; }

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
  }

  std::string& out_;
  bool needComma_ = false;  // a value or a member was written at the current level
  bool ok_ = true;
  Error error_;
};

// True when `k` is written unchanged between quotes: printable ASCII other than the quote, the
// backslash, < > and &.
constexpr bool isPlainKey(std::string_view k) {
  for (char c : k) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// Appends `s` as a JSON string (with its quotes) by the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);

// Appends the JSON text of a finite double: plain notation for zero and for magnitudes in
// [1e-6, 1e21), else exponent notation ("1e-7", "1e+21"). REQUIRES: std::isfinite(v).
void appendDouble(std::string& out, double v);

}  // namespace vantrel::json
