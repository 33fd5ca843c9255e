/*
 * Turns single values into JSON through a json::Writer and turns parsed members back into record
 * fields, with the error texts for values that do not fit. The templates of the codec call in
 * here: on the way out for times, row images and string maps, on the way in first to match a
 * member's key to a field and then to read its value by the field's type. The readers assign their
 * target only on success, so a rejected member leaves its field as it was. Nothing here keeps
 * state between calls.
 */
#include "model/json_codec.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/text.hpp"

namespace vantrel::model::detail {

namespace {

// Compares a field key (ASCII) with a member key under Unicode simple case folding. The only
// non-ASCII characters that fold to ASCII letters are KELVIN SIGN (k) and LONG S (s).
bool foldEquals(std::string_view fieldKey, std::string_view key) {
  // The two keys may differ in byte length and still match: KELVIN SIGN takes three bytes of `key`
  // but one of `fieldKey`. So `j` advances by one per character while `key` shrinks by that
  // character's length, and sizes cannot be compared up front.
  std::size_t j = 0;
  while (!key.empty()) {
    if (j == fieldKey.size()) return false;
    char folded;
    const auto b = static_cast<unsigned char>(key[0]);
    if (b < 0x80) {
      folded = lowerAscii(key[0]);
      key.remove_prefix(1);
    } else {
      const Utf8Char c = decodeUtf8(key);
      if (c.cp == 0x212A) {
        folded = 'k';
      } else if (c.cp == 0x17F) {
        folded = 's';
      } else {
        return false;
      }
      key.remove_prefix(c.len);
    }
    if (folded != lowerAscii(fieldKey[j])) return false;
    ++j;
  }
  // A `key` that is only a prefix of the field key, "i" against "id", ends the loop with j = 1 and
  // must not match.
  return j == fieldKey.size();
}

// A number literal for an error text, cut short when it is long.
std::string shortLiteral(std::string_view lit) {
  constexpr std::size_t kMax = 40;
  if (lit.size() <= kMax) return std::string(lit);
  return std::string(lit.substr(0, kMax)) + "...";
}

// `key` is the field's own key from the table, so a member spelled "ID" that matched by folding is
// reported as "id".
Error wrongKind(json::Kind kind, std::string_view fieldWord, std::string_view key) {
  std::string text = "cannot read ";
  text += json::describe(kind);
  text += " into ";
  text += fieldWord;
  text += " field ";
  text += quote(key);
  return Error(std::move(text), ErrorKind::kDecode);
}

Error badNumber(std::string_view lit, std::string_view fieldWord, std::string_view key,
                std::string_view reason) {
  std::string text = "cannot read number ";
  text += shortLiteral(lit);
  text += " into ";
  text += fieldWord;
  text += " field ";
  text += quote(key);
  text += ": ";
  text += reason;
  return Error(std::move(text), ErrorKind::kDecode);
}

// For a literal that from_chars found out of range: true when its magnitude is too large
// (rather than too small). The decimal position of the first significant digit decides; a
// literal out of range is always hundreds of orders of magnitude away from 1.
bool tooLarge(std::string_view lit) {
  // "1e400" gives lead 1 and exp 400, so 401 > 0 means too large; "0.05e-400" gives lead -1 and
  // exp -400, so too small.
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  std::int64_t lead = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') significant = true;
    if (significant) ++lead;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (significant) continue;
      if (lit[i] != '0') {
        significant = true;
      } else {
        --lead;
      }
    }
  }
  std::int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Stops growing at 10^12, which keeps `exp` below 10^13 however many digits follow, so it
      // cannot overflow.
      if (exp < 1'000'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

void writeTime(json::Writer& w, Time t) {
  using namespace std::chrono;
  // floor, not a cast that truncates toward zero: one second before 1970 must fall on 1969-12-31
  // with 23:59:59 left over, not on 1970-01-01 with a negative time of day.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  const int y = static_cast<int>(ymd.year());
  // The member's key is already written by now, so null still follows to fill its place while the
  // writer is marked failed.
  if (!ymd.ok() || y < 0 || y > 9999) {
    w.failWith(Error("time year outside of range [0,9999]", ErrorKind::kEncode));
    w.nullValue();
    return;
  }
  // Exactly "YYYY-MM-DDTHH:MM:SSZ" with no terminator, hence the explicit length below.
  char buf[20];
  auto put = [&](int pos, int digits, long v) {
    // Fills from the last digit backwards, which pads with zeros: put(5, 2, 3) writes "03".
    for (int k = digits - 1; k >= 0; --k, v /= 10) buf[pos + k] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, y);
  buf[4] = '-';
  put(5, 2, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put(8, 2, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  put(11, 2, hms.hours().count());
  buf[13] = ':';
  put(14, 2, hms.minutes().count());
  buf[16] = ':';
  put(17, 2, hms.seconds().count());
  buf[19] = 'Z';
  w.stringValue(std::string_view(buf, sizeof buf));
}

void writeRowImage(json::Writer& w, const RowImage& image) {
  if (!image.present) {
    w.nullValue();
    return;
  }
  w.beginObject();
  for (const auto& [column, value] : image.columns) {
    // Column names are run-time data that may need escaping, so plainKey would not do here.
    w.key(column);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            w.nullValue();
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            w.intValue(v);
          } else if constexpr (std::is_same_v<V, double>) {
            w.doubleValue(v);
          } else {
            w.stringValue(v);
          }
        },
        value);
  }
  w.endObject();
}

void writeStringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  // std::map orders keys by std::string's operator<, which is byte order.
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.stringValue(v);
  }
  w.endObject();
}

int matchKey(std::span<const std::string_view> keys, std::string_view key) {
  // A full exact pass comes first so that a folded match on an earlier field cannot win: with keys
  // "Id" and "id", the key "id" gives 1, not 0.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (foldEquals(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error topLevelError(json::Kind kind) {
  std::string text = "cannot read ";
  text += json::describe(kind);
  text += " into a record (expected an object or null)";
  return Error(std::move(text), ErrorKind::kDecode);
}

Result<void> readInt(const json::Member& m, std::string_view key, std::int64_t& out) {
  if (m.kind != json::Kind::kNumber) return fail(wrongKind(m.kind, "integer", key));
  const std::string_view lit = m.number;
  // "1.0" and "1e3" are refused although their values are whole. Without this test from_chars
  // would stop at the '.' or 'e' and the error would wrongly say "out of range".
  if (lit.find_first_of(".eE") != std::string_view::npos) {
    return fail(badNumber(lit, "integer", key, "not an integer"));
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) {
    return fail(badNumber(lit, "integer", key, "out of range"));
  }
  out = v;
  return {};
}

Result<void> readDouble(const json::Member& m, std::string_view key, double& out) {
  if (m.kind != json::Kind::kNumber) return fail(wrongKind(m.kind, "number", key));
  const std::string_view lit = m.number;
  double v = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars reports overflow and underflow with this same code and leaves `v` untouched, so the
  // literal itself decides: "1e400" is an error, "-1e-400" becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (tooLarge(lit)) return fail(badNumber(lit, "number", key, "out of range"));
    // Too small to represent: rounds to zero, keeping the sign.
    v = lit[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) {
    return fail(badNumber(lit, "number", key, "malformed"));
  }
  out = v;
  return {};
}

Result<void> readBool(const json::Member& m, std::string_view key, bool& out) {
  if (m.kind != json::Kind::kBool) return fail(wrongKind(m.kind, "flag", key));
  out = m.flag;
  return {};
}

Result<void> readText(json::Member& m, std::string_view key, std::string& out) {
  if (m.kind != json::Kind::kString) return fail(wrongKind(m.kind, "text", key));
  // Moves the text out, so `m` must not be read for its text afterwards.
  out = std::move(m.text);
  return {};
}

}  // namespace vantrel::model::detail
