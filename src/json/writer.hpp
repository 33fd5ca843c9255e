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
//
// A writer given a spill hands its output off as it goes, so a long document (or one long
// text, which escaping can make six times longer) is never held whole: see Spill.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/escape.hpp"

namespace vantrel::json {

// Takes the output written so far, called whenever it holds at least the writer's threshold:
// between values and between the pieces of a long text. It usually sends the bytes on and
// clears the string, but may keep them (the writer then offers them again later). False means
// their destination is gone: the writer halts and writes nothing more. The bytes handed off,
// joined, are exactly the document an unspilled writer would make.
using Spill = std::function<bool(std::string& out)>;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // A writer that calls `spill` whenever `out` holds at least `threshold` bytes.
  Writer(std::string& out, std::size_t threshold, Spill spill)
      : out_(out), spill_(std::move(spill)), threshold_(spill_ ? threshold : kNever) {}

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
  // The spill answered false: every call since has written nothing.
  bool halted() const { return halted_; }

 private:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  void separate() {
    if (needComma_) out_.push_back(',');
  }
  // Offers the output to the spill once it has reached the threshold.
  void spillIfFull() {
    if (out_.size() >= threshold_ && !spill_(out_)) halted_ = true;
  }

  std::string& out_;
  Spill spill_;
  std::size_t threshold_ = kNever;
  bool halted_ = false;
  bool needComma_ = false;  // a value or a member was written at the current level
  bool ok_ = true;
  Error error_;
};

// How the writer escapes texts (the rules above).
inline constexpr JsonEscapes kEscapes =
    makeJsonEscapes({.htmlSafe = true, .backspaceFormFeed = true});

// True when `k` is written unchanged between quotes: printable ASCII other than the quote, the
// backslash, < > and &.
constexpr bool isPlainKey(std::string_view k) {
  for (char c : k) {
    if (!kEscapes.copies(c)) return false;
  }
  return true;
}

// Appends `s` as a JSON string (with its quotes) by the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);

// The input bytes of a text escaped between two offers to a spill: the output of one piece stays
// below 400 KiB (six bytes per input byte at most), however long the text.
inline constexpr std::size_t kQuotePiece = 64 * 1024;

// The same as appendQuoted, calling `spill` whenever `out` holds at least `threshold` bytes
// after a piece of the text. False when the spill answered false; the rest of the text is then not
// written.
bool appendQuoted(std::string& out, std::string_view s, std::size_t threshold, const Spill& spill);

// Appends the JSON text of a finite double: plain notation for zero and for magnitudes in
// [1e-6, 1e21), else exponent notation ("1e-7", "1e+21"). REQUIRES: std::isfinite(v).
void appendDouble(std::string& out, double v);

}  // namespace vantrel::json
