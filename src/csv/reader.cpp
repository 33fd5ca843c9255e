#include "csv/reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"

namespace vantrel::csv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// The bytes that end the fast scan of an unquoted cell.
constexpr std::array<bool, 256> kUnquotedStop = [] {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['\r'] = t['"'] = true;
  return t;
}();

bool hasHighByte(std::string_view s) {
  // Eight bytes at a time: cells are read once each, and most are plain ASCII.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) != 0;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Utf8Char c = decodeUtf8(s);
    if (!c.valid) return false;
    s.remove_prefix(c.len);
  }
  return true;
}

}  // namespace

Reader::Reader(std::string_view input) : in_(input) {
  if (in_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

Error Reader::errorAt(std::int64_t line, std::string_view what) const {
  return Error("line " + std::to_string(line) + ": " + std::string(what), ErrorKind::kDecode);
}

Result<bool> Reader::next(std::vector<std::string_view>& cells) {
  cells.clear();
  rewritten_.clear();
  scratch_.clear();
  const std::size_t n = in_.size();
  // Empty lines hold no record.
  while (pos_ < n) {
    if (in_[pos_] == '\n') {
      ++pos_;
    } else if (in_[pos_] == '\r' && pos_ + 1 < n && in_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
    ++line_;
  }
  if (pos_ >= n) return false;
  recordLine_ = line_;

  for (;;) {
    Span span;
    if (in_[pos_] == '"') {
      if (auto r = quotedCell(span); !r) return fail(std::move(r.error()));
    } else {
      unquotedCell(span);
      if (pos_ < n && in_[pos_] == '"')
        return fail(errorAt(line_, "quote inside an unquoted cell"));
    }
    // A cell in the input is handed out as it is; one in scratch_ once the record is read,
    // since scratch_ may still move.
    if (span.scratch) rewritten_.push_back(Rewritten{cells.size(), span});
    cells.push_back(span.scratch ? std::string_view() : in_.substr(span.begin, span.size));
    if (pos_ >= n) break;
    const char c = in_[pos_];
    if (c == ',') {
      ++pos_;
      if (pos_ >= n) {
        cells.emplace_back();  // a comma at the very end: one more, empty cell
        break;
      }
      continue;
    }
    if (c == '\n') {
      ++pos_;
      ++line_;
      break;
    }
    if (c == '\r' && pos_ + 1 < n && in_[pos_ + 1] == '\n') {
      pos_ += 2;
      ++line_;
      break;
    }
    return fail(errorAt(line_, "unexpected character after a closing quote"));
  }

  for (const Rewritten& r : rewritten_) {
    cells[r.cell] = std::string_view(scratch_).substr(r.span.begin, r.span.size);
  }
  return true;
}

void Reader::unquotedCell(Span& span) {
  const std::size_t n = in_.size();
  const std::size_t begin = pos_;
  std::size_t p = pos_;
  // Every byte passed, or-ed together: a cell of ASCII alone (as a rule) needs no UTF-8 check.
  unsigned seen = 0;
  for (;;) {
    while (p < n && !kUnquotedStop[static_cast<unsigned char>(in_[p])]) {
      seen |= static_cast<unsigned char>(in_[p]);
      ++p;
    }
    // A carriage return is text unless a line feed follows it.
    if (p < n && in_[p] == '\r' && !(p + 1 < n && in_[p + 1] == '\n')) {
      ++p;
      continue;
    }
    break;
  }
  pos_ = p;
  span = {begin, p - begin, false};
  if ((seen & 0x80) != 0) repairUtf8(span, in_.substr(begin, p - begin));
}

Result<void> Reader::quotedCell(Span& span) {
  const std::int64_t startLine = line_;
  const std::size_t begin = ++pos_;
  bool rewritten = false;  // a doubled quote was met: the text is built in scratch_
  std::size_t scratchBegin = 0;
  for (;;) {
    const std::size_t q = in_.find('"', pos_);
    if (q == std::string_view::npos) return fail(errorAt(startLine, "quoted cell not closed"));
    line_ += std::count(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                        in_.begin() + static_cast<std::ptrdiff_t>(q), '\n');
    if (q + 1 < in_.size() && in_[q + 1] == '"') {
      if (!rewritten) {
        rewritten = true;
        scratchBegin = scratch_.size();
      }
      scratch_.append(in_.substr(pos_, q + 1 - pos_));  // the text and one quote
      pos_ = q + 2;
      continue;
    }
    if (rewritten) {
      scratch_.append(in_.substr(pos_, q - pos_));
      span = {scratchBegin, scratch_.size() - scratchBegin, true};
    } else {
      span = {begin, q - begin, false};
    }
    pos_ = q + 1;
    break;
  }
  if (span.scratch) {
    const std::string_view text = std::string_view(scratch_).substr(span.begin, span.size);
    if (hasHighByte(text) && !validUtf8(text)) {
      const std::string copy(text);
      scratch_.resize(span.begin);
      repairUtf8(span, copy);
    }
  } else {
    repairUtf8(span, in_.substr(span.begin, span.size));
  }
  return {};
}

void Reader::repairUtf8(Span& span, std::string_view text) {
  if (!hasHighByte(text) || validUtf8(text)) return;
  const std::size_t begin = scratch_.size();
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      scratch_.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    const Utf8Char c = decodeUtf8(text);
    if (c.valid) {
      scratch_.append(text.substr(0, c.len));
    } else {
      scratch_.append(kReplacementUtf8, 3);
    }
    text.remove_prefix(c.len);
  }
  span = {begin, scratch_.size() - begin, true};
}

}  // namespace vantrel::csv
