#include "csv/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "json/writer.hpp"

namespace vantrel::csv {

namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Bytes that make a cell need quotes, and bytes that need a second look (quotes are doubled,
// bytes of 0x80 and above checked as UTF-8).
constexpr std::array<bool, 256> kQuoteTrigger = [] {
  std::array<bool, 256> t{};
  t[','] = t['"'] = t['\r'] = t['\n'] = true;
  return t;
}();

bool isFormulaStart(char c) {
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Appends `v` with invalid UTF-8 replaced and, when `quoted`, its quotes doubled.
void appendBody(std::string& out, std::string_view v, bool quoted) {
  while (!v.empty()) {
    const auto b = static_cast<unsigned char>(v[0]);
    if (b < 0x80) {
      if (quoted && b == '"') out.push_back('"');
      out.push_back(v[0]);
      v.remove_prefix(1);
      continue;
    }
    const Utf8Char c = decodeUtf8(v);
    if (c.valid) {
      out.append(v.substr(0, c.len));
    } else {
      out.append(kReplacementUtf8, 3);
    }
    v.remove_prefix(c.len);
  }
}

void appendCell(std::string& out, std::string_view prefix, std::string_view v) {
  bool quote = false;
  bool plain = true;  // ASCII only, nothing to double
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (kQuoteTrigger[b]) quote = true;
    if (b >= 0x80 || b == '"') plain = false;
  }
  for (char c : prefix) quote = quote || kQuoteTrigger[static_cast<unsigned char>(c)];
  if (quote) out.push_back('"');
  out.append(prefix);
  if (plain) {
    out.append(v);
  } else {
    appendBody(out, v, quote);
  }
  if (quote) out.push_back('"');
}

}  // namespace

bool needsFormulaGuard(std::string_view v) {
  const std::size_t i = v.find_first_not_of('\'');
  return i != std::string_view::npos && isFormulaStart(v[i]);
}

std::string_view unescapeText(std::string_view cell) {
  if (cell.starts_with('\'') && needsFormulaGuard(cell)) cell.remove_prefix(1);
  return cell;
}

void Writer::cell(std::string_view v) {
  separate();
  appendCell(out_, {}, v);
}

void Writer::text(std::string_view v) {
  separate();
  appendCell(out_, needsFormulaGuard(v) ? std::string_view("'") : std::string_view(), v);
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    if (ok_) {
      ok_ = false;
      error_ = Error(std::isnan(v) ? "number is not finite (NaN)"
                     : v > 0       ? "number is not finite (+Inf)"
                                   : "number is not finite (-Inf)",
                     ErrorKind::kEncode);
    }
    return;
  }
  json::appendDouble(out_, v);
}

void Writer::endRow() {
  // A record of one empty cell would be an empty line, which holds no record.
  if (cells_ == 1 && out_.size() == rowStart_) out_.append("\"\"", 2);
  out_.append("\r\n", 2);
  needComma_ = false;
  cells_ = 0;
}

}  // namespace vantrel::csv
