#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vantrel::json {

namespace {

// Appends `n` bytes written by `fill` (given where they start) in one step. The length is
// computed here and returned to resize_and_overwrite rather than derived from the size it passes
// to the callback: libstdc++ 12 passes the grown capacity there when it has to reallocate.
template <class Fill>
void appendInPlace(std::string& out, std::size_t n, Fill fill) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    fill(p + at);
    return at + n;
  });
}

// Appends '"', `s` and '"' in one write.
void appendPlainQuoted(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  appendInPlace(out, n + 2, [&](char* d) {
    d[0] = '"';
    std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
  });
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end && kEscapes.copies(*p)) ++p;
  if (p == end) {
    // Most texts need no escape at all.
    appendPlainQuoted(out, s);
    return;
  }
  out.push_back('"');
  out.append(s.data(), static_cast<std::size_t>(p - s.data()));
  appendJsonEscaped(out, p, end, end, kEscapes);
  out.push_back('"');
}

bool appendQuoted(std::string& out, std::string_view s, std::size_t threshold, const Spill& spill) {
  if (s.size() <= kQuotePiece) {
    appendQuoted(out, s);
    return true;
  }
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* stop = static_cast<std::size_t>(end - p) > kQuotePiece ? p + kQuotePiece : end;
    p = appendJsonEscaped(out, p, stop, end, kEscapes);
    if (out.size() >= threshold && !spill(out)) return false;
  }
  out.push_back('"');
  return true;
}

void appendDouble(std::string& out, double v) {
  char buf[64];
  const double mag = std::fabs(v);
  if (mag == 0) {
    if (std::signbit(v)) {
      out.append("-0", 2);
    } else {
      out.push_back('0');
    }
    return;
  }
  // Below 2^53 an integral double's shortest text is its integer digits, which are far cheaper
  // to produce than the general shortest form.
  if (mag < 9007199254740992.0 && v == std::trunc(v)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  if (mag >= 9007199254740992.0 && mag < 1e21) {
    // Fixed notation would print every digit of the exact binary value (2^63 as
    // 9223372036854775808); the shortest text that reads back is the shortest digit string
    // padded with zeros (9223372036854776000).
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);  // always "e+NN"
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (v < 0) out.push_back('-');
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits);
    }
    return;
  }
  if (mag >= 1e-6 && mag < 1e21) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  // Scientific form prints at least two exponent digits ("1e-07"); drop the leading zeros.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const auto len = static_cast<std::size_t>(r.ptr - buf);
  const std::size_t sign = std::string_view(buf, len).find('e') + 1;
  out.append(buf, sign + 1);  // digits, 'e' and the exponent's sign
  std::size_t digits = sign + 1;
  while (digits + 1 < len && buf[digits] == '0') ++digits;
  out.append(buf + digits, len - digits);
}

void Writer::beginObject() {
  if (halted_) return;
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  if (halted_) return;
  out_.push_back('}');
  needComma_ = true;
  spillIfFull();
}

void Writer::beginArray() {
  if (halted_) return;
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  if (halted_) return;
  out_.push_back(']');
  needComma_ = true;
  spillIfFull();
}

void Writer::key(std::string_view k) {
  if (halted_) return;
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  needComma_ = false;
}

void Writer::plainKey(std::string_view k) {
  if (halted_) return;
  separate();
  // One write of quote, key, quote and colon; keys are short and this runs for every member.
  const std::size_t n = k.size();
  appendInPlace(out_, n + 3, [&](char* d) {
    d[0] = '"';
    std::memcpy(d + 1, k.data(), n);
    d[n + 1] = '"';
    d[n + 2] = ':';
  });
  needComma_ = false;
}

void Writer::nullValue() {
  if (halted_) return;
  separate();
  out_.append("null", 4);
  needComma_ = true;
  spillIfFull();
}

void Writer::boolValue(bool v) {
  if (halted_) return;
  separate();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  needComma_ = true;
  spillIfFull();
}

void Writer::intValue(std::int64_t v) {
  if (halted_) return;
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  needComma_ = true;
  spillIfFull();
}

void Writer::doubleValue(double v) {
  if (halted_) return;
  separate();
  needComma_ = true;
  if (!std::isfinite(v)) {
    failWith(Error(std::isnan(v) ? "number is not finite (NaN)"
                   : v > 0       ? "number is not finite (+Inf)"
                                 : "number is not finite (-Inf)",
                   ErrorKind::kEncode));
    out_.append("null", 4);
  } else {
    appendDouble(out_, v);
  }
  spillIfFull();
}

void Writer::failWith(Error e) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(e);
}

void Writer::stringValue(std::string_view v) {
  if (halted_) return;
  separate();
  needComma_ = true;
  if (!spill_) {
    appendQuoted(out_, v);
    return;
  }
  if (!appendQuoted(out_, v, threshold_, spill_)) {
    halted_ = true;
    return;
  }
  spillIfFull();
}

}  // namespace vantrel::json
