/*
 * Turns the query string of an audit listing or a revert into checked values, and an audit filter
 * back into the link to its next page. auditFilterFromRequest stops at the first parameter that is
 * refused. A filter that was not sent stays an empty text or 0, and nextAuditPage leaves such
 * filters out, so the two must agree on what means unset. Times pass through auditTime, which
 * brings them to one fixed-width UTC form.
 */
#include "handler/audit_query.hpp"

#include <chrono>
#include <cstdio>

#include "core/text.hpp"
#include "handler/helpers.hpp"
#include "handler/query_decoder.hpp"
#include "handler/query_params.hpp"
#include "store/audit_trail.hpp"

namespace vantrel::handler {

namespace {

// `n` digits at `s[at]`, or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // Checked before a character is read, so any result but -1 also tells the caller that the text
  // reaches to at + n.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::string> auditTime(std::string_view s) {
  using namespace std::chrono;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  // The digits of the day end at offset 9, so once they have been read s[4] and s[7] lie within
  // the text.
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  sys_time<milliseconds> t = sys_days{date};
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != 't') return std::nullopt;
    const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (h < 0 || mi < 0 || sec < 0 || s[13] != ':' || s[16] != ':' || h > 23 || mi > 59 ||
        sec > 59) {
      return std::nullopt;
    }
    t += hours{h} + minutes{mi} + seconds{sec};
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
      // Fraction digits past the millisecond are dropped.
      std::size_t end = at + 1;
      // The first digit counts hundreds of milliseconds: ".5" gives 500 and ".1239" gives 100 + 20
      // + 3, the scale being 0 from the fourth digit on.
      int ms = 0, scale = 100;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
        ms += (s[end] - '0') * scale;
        scale /= 10;
        ++end;
      }
      if (end == at + 1) return std::nullopt;
      t += milliseconds{ms};
      at = end;
    }
    const std::string_view zone = s.substr(std::min(at, s.size()));
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      const int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
      if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return std::nullopt;
      const minutes offset = hours{zh} + minutes{zm};
      // An offset says how far local time is ahead of UTC, so a positive one is taken off:
      // 10:30+01:00 is 09:30Z.
      t += zone[0] == '+' ? -offset : offset;
    } else {
      return std::nullopt;
    }
  }
  // floor goes to the earlier day for times before 1970 too, which keeps the time of day from
  // being negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  // The offset can carry a time out of the four-digit years: 0000-01-01T00:30:00+01:00 falls in
  // the year -1.
  if (static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return std::string(buf);
}

Result<store::AuditFilter> auditFilterFromRequest(const http::Request& r) {
  const QueryValues q = decodeQuery(r.rawQuery);
  store::AuditFilter f;
  if (auto table = givenQueryValue(q, "table")) {
    if (store::findAuditedTable(*table) == nullptr) {
      return fail(invalidQueryParameter(
          "table", "must be departments, gl_accounts, budgets, actuals or period_locks"));
    }
    f.table = std::string(*table);
  }
  // 0 stands for no filter; the lower bound of 1 keeps it from being sent as a value.
  auto id = intQueryParameterOr(q, "id", 1, INT64_MAX, 0, "must be an integer of 1 or more");
  if (!id) return fail(std::move(id.error()));
  f.rowId = *id;
  f.actor = std::string(givenQueryValue(q, "actor").value_or(""));
  for (auto [name, out] : {std::pair{"since", &f.since}, std::pair{"until", &f.until}}) {
    if (auto v = givenQueryValue(q, name)) {
      auto t = auditTime(*v);
      if (!t)
        return fail(invalidQueryParameter(name, "must be an RFC 3339 time or a date (YYYY-MM-DD)"));
      *out = std::move(*t);
    }
  }
  auto changeSet =
      intQueryParameterOr(q, "change_set", 1, INT64_MAX, 0, "must be an integer of 1 or more");
  if (!changeSet) return fail(std::move(changeSet.error()));
  f.changeSet = *changeSet;
  auto limit =
      intQueryParameterOr(q, "limit", 1, kMaxPageSize, kDefaultPageSize, "must be 1 to 10000");
  if (!limit) return fail(std::move(limit.error()));
  f.limit = *limit;
  auto after = intQueryParameterOr(q, "after", 0, INT64_MAX, 0, "must be an integer of 0 or more");
  if (!after) return fail(std::move(after.error()));
  f.after = *after;
  return f;
}

std::string nextAuditPage(const store::AuditFilter& f, std::int64_t lastID) {
  std::string out = "/api/v1/audit";
  char sep = '?';
  // The first parameter follows '?' and the later ones '&', as in
  // "/api/v1/audit?table=budgets&limit=50&after=120".
  auto param = [&](std::string_view name, std::string_view value) {
    out.push_back(sep);
    sep = '&';
    out += name;
    out.push_back('=');
    appendQueryEscaped(out, value);
  };
  if (!f.table.empty()) param("table", f.table);
  if (f.rowId != 0) param("id", std::to_string(f.rowId));
  if (!f.actor.empty()) param("actor", f.actor);
  if (!f.since.empty()) param("since", f.since);
  if (!f.until.empty()) param("until", f.until);
  if (f.changeSet != 0) param("change_set", std::to_string(f.changeSet));
  // Written even when the request left it out, so the following page keeps this page's size.
  param("limit", std::to_string(f.limit));
  param("after", std::to_string(lastID));
  return out;
}

Result<bool> forceFromRequest(const http::Request& r) {
  const QueryValues q = decodeQuery(r.rawQuery);
  auto v = givenQueryValue(q, "force");
  if (!v) return false;
  // Only these exact spellings are taken: "1" or "TRUE" is an error rather than a silent false.
  if (*v == "true") return true;
  if (*v == "false") return false;
  return fail(invalidQueryParameter("force", "must be true or false"));
}

}  // namespace vantrel::handler
