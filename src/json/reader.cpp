/*
 * Checks the first JSON value of an input in one forward pass and hands a top-level object's
 * members to a sink. The parsing methods share one cursor: each expects it on the first byte of
 * its item and leaves it just past the last, or records an error and returns false, which the
 * callers pass straight up. object() handles only the outermost level and decodes what the sink
 * wants; composite() checks nested values, and a top-level array, without keeping them. The entry
 * points that parse differ in their sink: the caller's own, one that collects everything, or one
 * that refuses everything.
 */
#include "json/reader.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace vantrel::json {

std::string_view describe(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  // Reached only when `k` holds a value that is none of the enumerators.
  return "a value";
}

namespace {

// Bytes inside a string that are copied without a second look: printable ASCII other than the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Good for one run(), since neither the cursor nor the error is reset. It holds pointers into the
// input rather than a copy, and the number literals it hands out point there too.
class Parser {
 public:
  explicit Parser(std::string_view in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  [[nodiscard]] Result<Kind> run(MemberSink& sink) {
    skipSpace();
    if (p_ == end_) return vantrel::fail("empty input", ErrorKind::kDecode);
    Kind kind = Kind::kNull;
    bool ok = false;
    switch (*p_) {
      case '{':
        kind = Kind::kObject;
        ok = object(sink);
        break;
      case '[':
        kind = Kind::kArray;
        ok = composite();
        break;
      // A top-level scalar yields only its kind; the sink is not called for it, nor for an array.
      default:
        ok = skipScalar(&kind);
    }
    // Each false result comes from a path that went through unexpected(), so error_ is filled in
    // here.
    if (!ok) return vantrel::fail(std::move(error_));
    return kind;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Records the error for the byte at p_ (or the end of input) and returns false.
  bool unexpected(std::string_view context) {
    // At the end of input the context is ignored, which is why callers that can only fail there
    // pass an empty one.
    if (p_ == end_) {
      error_ = Error("unexpected end of input", ErrorKind::kDecode);
      return false;
    }
    // Unsigned, so that a byte such as 0xE9 gives the table indexes 14 and 9 and not negative
    // ones. For the input `{"a" 1}` the finished text is "invalid character '1' after object key
    // at offset 5".
    const auto c = static_cast<unsigned char>(*p_);
    std::string text;
    if (c >= 0x20 && c < 0x7F) {
      text = "invalid character '";
      if (c == '\'') text.push_back('\\');
      text.push_back(static_cast<char>(c));
      text += "' ";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      text = "invalid byte 0x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xF]);
      text.push_back(' ');
    }
    text += context;
    text += " at offset ";
    text += std::to_string(p_ - begin_);
    error_ = Error(std::move(text), ErrorKind::kDecode);
    return false;
  }

  // After a comma the loop demands a quote again, so `{"a":1,}` fails at the brace; only the check
  // before the loop accepts an empty object.
  bool object(MemberSink& sink) {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    Member m;
    while (true) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
      // One Member serves the whole object, so what the last one left, or what the sink did to it,
      // must be cleared. The kind needs no reset because each path that leads to take() sets it.
      m.key.clear();
      m.text.clear();
      m.number = {};
      m.flag = false;
      if (!string<true>(&m.key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return unexpected("after object key");
      ++p_;
      skipSpace();
      // The sink decides on the key alone, before the value has been checked.
      const bool wanted = sink.wants(m.key);
      if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
        m.kind = *p_ == '{' ? Kind::kObject : Kind::kArray;
        if (!composite()) return false;
      } else if (wanted) {
        if (!scalarValue(m)) return false;
      } else if (!skipScalar(nullptr)) {
        return false;
      }
      // Runs before the separator is checked: with `{"a":1 x` the sink receives `a` and the call
      // still fails.
      if (wanted) sink.take(m);
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
      } else if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      } else {
        return unexpected("after object key:value pair");
      }
    }
  }

  // A string, number or literal at p_, stored into `m`.
  bool scalarValue(Member& m) {
    if (p_ == end_) return unexpected("");
    switch (*p_) {
      case '"':
        m.kind = Kind::kString;
        return string<true>(&m.text);
      case 't':
        m.kind = Kind::kBool;
        m.flag = true;
        return literal("true");
      case 'f':
        m.kind = Kind::kBool;
        return literal("false");
      case 'n':
        m.kind = Kind::kNull;
        return literal("null");
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          m.kind = Kind::kNumber;
          return number(&m.number);
        }
        return unexpected("looking for beginning of value");
    }
  }

  // Checks an object or array at p_ and everything inside it. The stack holds the opening
  // bracket of each open level; its size is bounded by the input, never by the call stack.
  bool composite() {
    std::string open;
    open.push_back(*p_++);
    bool first = true;  // right after an opening bracket, where a closing one may follow
    while (true) {
      skipSpace();
      const bool inObject = open.back() == '{';
      if (first && p_ < end_ && *p_ == (inObject ? '}' : ']')) {
        ++p_;
        open.pop_back();
      } else {
        if (inObject) {
          if (p_ == end_ || *p_ != '"') {
            return unexpected("looking for beginning of object key string");
          }
          if (!string<false>(nullptr)) return false;
          skipSpace();
          if (p_ == end_ || *p_ != ':') return unexpected("after object key");
          ++p_;
          skipSpace();
        }
        if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
          open.push_back(*p_++);
          first = true;
          continue;
        }
        if (!skipScalar(nullptr)) return false;
      }
      // A value is complete: close as many levels as the input closes here.
      while (true) {
        if (open.empty()) return true;
        skipSpace();
        const char closer = open.back() == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          // After a comma a value must follow, so `[1,]` is not closed here but fails in
          // skipScalar() at the bracket.
          first = false;
          break;
        }
        if (p_ < end_ && *p_ == closer) {
          ++p_;
          open.pop_back();
          continue;
        }
        return unexpected(closer == '}' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Checks a string, number or literal at p_ without keeping it; its kind goes to *kind when
  // that is given.
  bool skipScalar(Kind* kind) {
    if (p_ == end_) return unexpected("");
    Kind k;
    bool ok;
    switch (*p_) {
      case '"':
        k = Kind::kString;
        ok = string<false>(nullptr);
        break;
      case 't':
        k = Kind::kBool;
        ok = literal("true");
        break;
      case 'f':
        k = Kind::kBool;
        ok = literal("false");
        break;
      case 'n':
        k = Kind::kNull;
        ok = literal("null");
        break;
      default: {
        if (*p_ != '-' && !isDigit(*p_)) return unexpected("looking for beginning of value");
        k = Kind::kNumber;
        std::string_view ignored;
        ok = number(&ignored);
      }
    }
    if (kind != nullptr) *kind = k;
    return ok;
  }

  // Stops at the first byte that differs, so `trux` is reported at its `x`. What follows a full
  // match is left to the caller.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_ || *p_ != c) {
        return unexpected(word == "true"    ? "in literal true"
                          : word == "false" ? "in literal false"
                                            : "in literal null");
      }
      ++p_;
    }
    return true;
  }

  // The caller must have seen a minus or a digit at p_, as the first read has no end check. The
  // literal is only checked for form, never converted, so `1e999` passes.
  bool number(std::string_view* literalText) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    // A leading zero ends the integer part. In `[01]` the number is `0`, and composite() then
    // rejects the `1` as a byte after an array element.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return unexpected("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return unexpected("after decimal point in numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return unexpected("in exponent of numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    *literalText = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Four hex digits at p_; -1 (and the error recorded) when they are not there.
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = p_ < end_ ? hexDigitValue(*p_) : -1;
      if (h < 0) {
        unexpected("in \\u hexadecimal character escape");
        return -1;
      }
      // For `00e9` the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
      v = v * 16 + h;
      ++p_;
    }
    return v;
  }

  // True when a "\uDC00".."\uDFFF" escape starts at p_.
  bool lowSurrogateFollows() const {
    // Only looks ahead and leaves p_ alone, so an escape that is not a low half is still there to
    // be read as its own character. Six bytes are the backslash, the `u` and four digits.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hexDigitValue(p_[i]);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    return v >= 0xDC00 && v <= 0xDFFF;
  }

  // A string at p_ (on its opening quote). With kDecode its decoded text is appended to *out.
  template <bool kDecode>
  bool string(std::string* out) {
    // Both variants make the same checks and accept the same strings; without kDecode `out` is
    // null and is not touched.
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ < end_ && kPlainInString[static_cast<unsigned char>(*p_)]) ++p_;
      // Plain bytes are appended as a run, ahead of the byte that ended it, which keeps the output
      // in order.
      if constexpr (kDecode) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return unexpected("");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape<kDecode>(out)) return false;
      } else if (c < 0x20) {
        return unexpected("in string literal");
      } else {
        // Invalid UTF-8 is replaced and is not an error. The reported length must be at least 1,
        // or the loop would stay on this byte.
        const Utf8Char u = decodeUtf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if constexpr (kDecode) {
          if (u.valid) {
            out->append(p_, u.len);
          } else {
            out->append(kReplacementUtf8, 3);
          }
        }
        p_ += u.len;
      }
    }
  }

  template <bool kDecode>
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return unexpected("");
    char decoded;
    switch (*p_) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++p_;
        const int v = hex4();
        if (v < 0) return false;
        char32_t cp = static_cast<char32_t>(v);
        if (cp >= 0xD800 && cp <= 0xDBFF && lowSurrogateFollows()) {
          // Skips the second backslash and `u`. lowSurrogateFollows() has already checked the four
          // digits, so this hex4() cannot fail.
          p_ += 2;
          const int low = hex4();
          // Each half carries ten bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A lone half of a pair; a following escape, if any, is read on its own.
          cp = kReplacementChar;
        }
        if constexpr (kDecode) appendUtf8(*out, cp);
        return true;
      }
      default:
        return unexpected("in string escape code");
    }
    // Steps over the one-letter escape; the `u` case returned earlier because hex4() had already
    // moved past its digits.
    ++p_;
    if constexpr (kDecode) out->push_back(decoded);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Error error_;
};

}  // namespace

Result<Kind> readFirst(std::string_view input, MemberSink& sink) {
  return Parser(input).run(sink);
}

namespace {

class CollectSink final : public MemberSink {
 public:
  explicit CollectSink(std::vector<Member>& out) : out_(out) {}
  bool wants(std::string_view) override { return true; }
  // Copies the member, because the parser clears and refills the same object for the next one.
  void take(Member& m) override { out_.push_back(m); }

 private:
  std::vector<Member>& out_;
};

}  // namespace

// `{"a":1} x` gives true, while `{"a":1` and an empty input give false. A bare `12` counts as
// whole, since a number has no closing mark.
bool firstValueComplete(std::string_view input) {
  struct SkipAll final : MemberSink {
    bool wants(std::string_view) override { return false; }
    void take(Member&) override {}
  } skip;
  return readFirst(input, skip).has_value();
}

Result<Document> readFirst(std::string_view input) {
  Document doc;
  CollectSink sink(doc.members);
  auto kind = readFirst(input, sink);
  // On an error the members collected so far are dropped with `doc`, so the caller gets a full
  // document or none.
  if (!kind) return vantrel::fail(std::move(kind.error()));
  doc.kind = *kind;
  return doc;
}

}  // namespace vantrel::json
