#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace vantrel::json {

namespace {

enum ByteClass : std::uint8_t { kPlain, kEscape, kMultiByte };

// How each byte is written: plain ASCII is copied in runs, the rest takes the slow path.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      t[b] = kEscape;
    } else if (b >= 0x80) {
      t[b] = kMultiByte;
    }
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  const char e[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF],
                     kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(e, 6);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kByteClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (kByteClass[b] == kEscape) {
      switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: appendUnicodeEscape(out, b);
      }
      ++p;
      continue;
    }
    const Utf8Char c = decodeUtf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!c.valid) {
      out.append("\\ufffd", 6);
    } else if (c.cp == 0x2028 || c.cp == 0x2029) {
      // Valid JSON but line terminators in JavaScript source.
      appendUnicodeEscape(out, c.cp);
    } else {
      out.append(p, c.len);
    }
    p += c.len;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double v) {
  char buf[64];
  const double mag = std::fabs(v);
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // Scientific form prints at least two exponent digits ("1e-07"); drop the leading zeros.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  out.append(buf, e + 2);  // digits, 'e' and the sign
  const char* digits = e + 2;
  while (digits + 1 < r.ptr && *digits == '0') ++digits;
  out.append(digits, r.ptr);
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  needComma_ = false;
}

void Writer::nullValue() {
  separate();
  out_.append("null", 4);
  needComma_ = true;
}

void Writer::boolValue(bool v) {
  separate();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  needComma_ = true;
}

void Writer::intValue(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
}

void Writer::doubleValue(double v) {
  separate();
  needComma_ = true;
  if (!std::isfinite(v)) {
    failWith(Error(std::isnan(v)  ? "number is not finite (NaN)"
                   : v > 0        ? "number is not finite (+Inf)"
                                  : "number is not finite (-Inf)",
                   ErrorKind::kEncode));
    out_.append("null", 4);
    return;
  }
  appendDouble(out_, v);
}

void Writer::failWith(Error e) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(e);
}

void Writer::stringValue(std::string_view v) {
  separate();
  appendQuoted(out_, v);
  needComma_ = true;
}

}  // namespace vantrel::json
