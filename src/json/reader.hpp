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
  std::string key;           // decoded
  Kind kind = Kind::kNull;
  bool flag = false;         // kBool
  std::string_view number;   // kNumber: the literal, a view into the input
  std::string text;          // kString: decoded
};

struct Document {
  Kind kind = Kind::kNull;
  std::vector<Member> members;  // kObject only, in input order, duplicates kept
};

// Parses the first value of `input`. The returned document views into `input` (numbers), so
// `input` must outlive it. Errors have kind kDecode.
Result<Document> readFirst(std::string_view input);

}  // namespace vantrel::json
