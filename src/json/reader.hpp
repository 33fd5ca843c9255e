#pragma once
// Reader: parses the first JSON value of an input into a shallow form that is enough to fill a
// flat record.
//
// Leading white space is skipped and the bytes after the first complete value are never looked
// at. Syntax is strict JSON, and the whole first value is checked before anything is returned,
// so a syntax error anywhere in it is what the caller sees. For a top-level object the members
// are kept in input order with their keys decoded; a member's scalar value is kept (the number
// literal as written, the decoded string, the flag) and a nested object or array only by its
// kind. Nested values are checked with an explicit stack, so any depth that fits in the input
// is accepted without recursion.
//
// Strings are decoded: escapes resolved, surrogate pairs joined, a lone surrogate escape and
// each byte of invalid UTF-8 replaced by U+FFFD. A raw control character in a string is a
// syntax error.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::json {

enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kObject, kArray };

// "null", "a boolean", "a number", "a string", "an object", "an array": for error texts.
std::string_view describe(Kind k);

struct Member {
  std::string key;  // decoded
  Kind kind = Kind::kNull;
  bool flag = false;        // kBool
  std::string_view number;  // kNumber: the literal, a view into the input
  std::string text;         // kString: decoded
};

// Receives the members of a top-level object one by one, in input order, while it is read.
// Nothing is held for members the sink does not want, so memory stays bounded whatever the
// number of members.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // Called with each member's decoded key; false skips the value (it is still checked).
  virtual bool wants(std::string_view key) = 0;
  // The wanted member, complete. `m` is reused for the next member once this returns.
  virtual void take(Member& m) = 0;
};

// Reads the first value of `input`, handing the members of a top-level object to `sink`, and
// returns the value's kind. A syntax error anywhere in the value fails the call even when
// members were handed over before it was found. Errors have kind kDecode.
[[nodiscard]] Result<Kind> readFirst(std::string_view input, MemberSink& sink);

struct Document {
  Kind kind = Kind::kNull;
  std::vector<Member> members;  // kObject only, in input order, duplicates kept
};

// The same, collecting every member. The document views into `input` (numbers), so `input`
// must outlive it.
[[nodiscard]] Result<Document> readFirst(std::string_view input);

// True when `input` starts with one whole, well-formed JSON value (after white space), whatever
// follows it; a first value that is broken or cut off is not.
bool firstValueComplete(std::string_view input);

}  // namespace vantrel::json
