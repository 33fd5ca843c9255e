#include "handler/reports_handler.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "csv/writer.hpp"
#include "handler/helpers.hpp"
#include "handler/query_decoder.hpp"

namespace vantrel::handler {

namespace {

using service::ReportGroup;

constexpr std::array<std::string_view, 4> kVersions = {"original", "forecast_1", "forecast_2",
                                                       "forecast_3"};
constexpr std::array<std::string_view, 3> kGroups = {"account", "line", "department"};
constexpr std::array<std::string_view, 2> kFormats = {"json", "csv"};

// A parameter that cannot be used; its text starts with the parameter's name.
using Checked = Result<void>;

Error badParam(std::string_view name, std::string_view why) {
  return Error(std::string(name) + ": " + std::string(why), ErrorKind::kParse);
}

// An integer parameter between lo and hi: an optional sign and decimal digits, nothing else.
// Missing or empty, it is `fallback`, or required when there is none.
Result<std::int64_t> intParam(const QueryValues& q, std::string_view name,
                              std::optional<std::int64_t> fallback, std::int64_t lo,
                              std::int64_t hi) {
  const std::string_view v = q.get(name);
  if (v.empty()) {
    if (fallback) return *fallback;
    return fail(badParam(name, "required"));
  }
  std::string_view digits = v;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  const bool allDigits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!allDigits) return fail(badParam(name, quote(v) + " is not an integer"));
  std::int64_t n = 0;
  const char* first = v.data() + (v.front() == '+' ? 1 : 0);
  const auto res = std::from_chars(first, v.data() + v.size(), n);
  if (res.ec != std::errc{} || n < lo || n > hi) {
    return fail(badParam(
        name, quote(v) + " is not between " + std::to_string(lo) + " and " + std::to_string(hi)));
  }
  return n;
}

constexpr std::int64_t kAnyYearLo = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kAnyYearHi = std::numeric_limits<std::int64_t>::max();

// A parameter from a closed set, compared exactly. Missing or empty, it is `fallback`, or
// required when that is empty.
template <std::size_t N>
Result<std::string> choiceParam(const QueryValues& q, std::string_view name,
                                std::string_view fallback,
                                const std::array<std::string_view, N>& allowed) {
  const std::string_view v = q.get(name);
  if (v.empty()) {
    if (!fallback.empty()) return std::string(fallback);
    return fail(badParam(name, "required"));
  }
  for (std::string_view a : allowed) {
    if (a == v) return std::string(v);
  }
  std::string list;
  for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return fail(badParam(name, quote(v) + " is not one of " + list));
}

// What every report shares: the grouping, the encoding and the department filter.
struct Common {
  ReportGroup group = ReportGroup::kAccount;
  bool csv = false;
  std::string dept;
};

Result<Common> commonParams(const QueryValues& q) {
  Common c;
  auto group = choiceParam(q, "group", "account", kGroups);
  if (!group) return fail(std::move(group.error()));
  c.group = *group == "line"         ? ReportGroup::kLine
            : *group == "department" ? ReportGroup::kDepartment
                                     : ReportGroup::kAccount;
  auto format = choiceParam(q, "format", "json", kFormats);
  if (!format) return fail(std::move(format.error()));
  c.csv = *format == "csv";
  c.dept = std::string(q.get("dept"));
  return c;
}

// The months of a range: from and to (1 to 12, by default the whole year), or period for one
// month.
Checked monthParams(const QueryValues& q, std::int64_t& from, std::int64_t& to) {
  if (!q.get("period").empty()) {
    if (!q.get("from").empty() || !q.get("to").empty()) {
      return fail(badParam("period", "give either period or from and to"));
    }
    auto p = intParam(q, "period", std::nullopt, 1, 12);
    if (!p) return fail(std::move(p.error()));
    from = to = *p;
    return {};
  }
  auto f = intParam(q, "from", 1, 1, 12);
  if (!f) return fail(std::move(f.error()));
  auto t = intParam(q, "to", 12, 1, 12);
  if (!t) return fail(std::move(t.error()));
  if (*f > *t) {
    return fail(badParam("from", std::to_string(*f) + " is after to " + std::to_string(*t)));
  }
  from = *f;
  to = *t;
  return {};
}

// Runs `f` with the key type of grouping `g`.
template <class F>
void withKey(ReportGroup g, F&& f) {
  switch (g) {
    case ReportGroup::kLine:
      f(std::type_identity<model::DepartmentAccountKey>{});
      return;
    case ReportGroup::kDepartment:
      f(std::type_identity<model::DepartmentKey>{});
      return;
    case ReportGroup::kAccount:
      break;
  }
  f(std::type_identity<model::AccountKey>{});
}

// The answer to a failed report: 400 for a department that does not exist, else 500.
void writeFailure(http::Response& w, const Error& e) {
  if (e.is(ErrorKind::kNoRows)) {
    writeError(w, 400, "dept: " + e.text);
    return;
  }
  writeError(w, 500, e.text);
}

constexpr std::string_view kCSVType = "text/csv; charset=utf-8";

void csvCell(csv::Writer& out, const std::string& v) {
  out.text(v);
}
void csvCell(csv::Writer& out, double v) {
  out.number(v);
}
void csvCell(csv::Writer& out, const std::optional<double>& v) {
  if (v) {
    out.number(*v);
  } else {
    out.cell("");
  }
}
void csvCell(csv::Writer& out, bool v) {
  out.cell(v ? "true" : "false");
}

// The lines as CSV: a header record of the lines' JSON keys, then one record per line with the
// same values (an empty cell for null), sent in parts as the answer grows.
template <class Row>
void writeCSV(http::Response& w, const std::vector<Row>& lines) {
  w.setHeader("Content-Type", kCSVType);
  w.status = 200;
  w.body.clear();
  csv::Writer out(w.body);
  const auto fields = jsonFields(std::type_identity<Row>{});
  std::apply([&](const auto&... f) { (out.cell(f.key), ...); }, fields);
  out.endRow();
  for (const Row& line : lines) {
    std::apply([&](const auto&... f) { (csvCell(out, line.*(f.member)), ...); }, fields);
    out.endRow();
    if (!out.ok()) break;
    if (!w.flush()) return;  // the client has gone
  }
  if (out.ok()) return;
  if (w.streaming()) {
    w.abandon();
    return;
  }
  writeError(w, 500, "encode response: " + out.error().text);
}

template <class Report>
void writeReport(http::Response& w, const Result<Report>& report, bool csv) {
  if (!report) {
    writeFailure(w, report.error());
  } else if (csv) {
    writeCSV(w, report->Lines);
  } else {
    streamJSON(w, 200, *report);
  }
}

// Longer department codes are answered without the cache: they match no department.
constexpr std::size_t kMaxKeyText = 256;

void appendNumber(std::string& key, std::int64_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  key.append(bytes, sizeof v);
}

void appendText(std::string& key, std::string_view s) {
  appendNumber(key, static_cast<std::int64_t>(s.size()));
  key.append(s);
}

// The whole selection of an answer as one key, apart from those of the variance endpoints
// (which start with 'R' or 'A'); empty when the answer is not to be cached.
std::string cacheKey(char kind, const Common& c, std::initializer_list<std::int64_t> numbers,
                     std::initializer_list<std::string_view> texts) {
  std::string key;
  if (c.dept.size() > kMaxKeyText) return key;
  key.append("report:");
  key.push_back(kind);
  key.push_back(c.csv ? 'c' : 'j');
  key.push_back(static_cast<char>('0' + static_cast<int>(c.group)));
  for (std::int64_t n : numbers) appendNumber(key, n);
  appendText(key, c.dept);
  for (std::string_view t : texts) appendText(key, t);
  return key;
}

}  // namespace

template <class Make>
void ReportsHandler::answer(http::Response& w, const http::Request& r, const std::string& key,
                            bool csv, Make&& make) const {
  std::uint64_t version = 0;
  bool cacheable = false;
  if (cache_ && !key.empty()) {
    // Taken before the report is made: a change after this point gives a newer version, so
    // the document kept below is never served for data it does not show.
    if (auto v = svc_.DataVersion(r.ctx)) {
      version = *v;
      cacheable = true;
      if (auto body = cache_->find(key, version)) {
        if (csv) {
          w.setHeader("Content-Type", kCSVType);
          w.status = 200;
          w.body = *body;
        } else {
          detail::sendBody(w, 200, *body);
        }
        return;
      }
    }
  }
  make(w);
  // An answer sent in parts is not whole here, and too long to keep anyway.
  if (cacheable && w.status == 200 && !w.streaming() && !w.body.empty()) {
    cache_->put(key, version, w.body);
  }
}

void ReportsHandler::Variance(http::Response& w, http::Request& r) const {
  const QueryValues q = decodeQuery(r.rawQuery);
  service::VarianceSelection s;
  auto common = commonParams(q);
  auto year = intParam(q, "year", std::nullopt, kAnyYearLo, kAnyYearHi);
  Checked months = monthParams(q, s.FromPeriod, s.ToPeriod);
  auto version = choiceParam(q, "version", "original", kVersions);
  for (const Error* e :
       {year ? nullptr : &year.error(), months ? nullptr : &months.error(),
        common ? nullptr : &common.error(), version ? nullptr : &version.error()}) {
    if (e) return writeError(w, 400, e->text);
  }
  s.FiscalYear = *year;
  s.DeptCode = common->dept;
  s.Version = *version;
  const std::string key =
      cache_ ? cacheKey('V', *common, {s.FiscalYear, s.FromPeriod, s.ToPeriod}, {s.Version}) : "";
  answer(w, r, key, common->csv, [&](http::Response& out) {
    withKey(common->group, [&]<class Key>(std::type_identity<Key>) {
      writeReport(out, svc_.Variance<Key>(r.ctx, s), common->csv);
    });
  });
}

void ReportsHandler::Forecast(http::Response& w, http::Request& r) const {
  const QueryValues q = decodeQuery(r.rawQuery);
  service::ForecastSelection s;
  auto common = commonParams(q);
  auto year = intParam(q, "year", std::nullopt, kAnyYearLo, kAnyYearHi);
  auto through = intParam(q, "through", std::nullopt, 0, 12);
  auto version = choiceParam(q, "version", "forecast_1", kVersions);
  for (const Error* e :
       {year ? nullptr : &year.error(), through ? nullptr : &through.error(),
        common ? nullptr : &common.error(), version ? nullptr : &version.error()}) {
    if (e) return writeError(w, 400, e->text);
  }
  s.FiscalYear = *year;
  s.Through = *through;
  s.DeptCode = common->dept;
  s.Version = *version;
  const std::string key =
      cache_ ? cacheKey('F', *common, {s.FiscalYear, s.Through}, {s.Version}) : "";
  answer(w, r, key, common->csv, [&](http::Response& out) {
    withKey(common->group, [&]<class Key>(std::type_identity<Key>) {
      writeReport(out, svc_.Forecast<Key>(r.ctx, s), common->csv);
    });
  });
}

void ReportsHandler::Versions(http::Response& w, http::Request& r) const {
  const QueryValues q = decodeQuery(r.rawQuery);
  service::VersionSelection s;
  auto common = commonParams(q);
  auto year = intParam(q, "year", std::nullopt, kAnyYearLo, kAnyYearHi);
  Checked months = monthParams(q, s.FromPeriod, s.ToPeriod);
  auto base = choiceParam(q, "base", "original", kVersions);
  auto compare = choiceParam(q, "compare", "", kVersions);
  for (const Error* e : {year ? nullptr : &year.error(), months ? nullptr : &months.error(),
                         common ? nullptr : &common.error(), base ? nullptr : &base.error(),
                         compare ? nullptr : &compare.error()}) {
    if (e) return writeError(w, 400, e->text);
  }
  s.FiscalYear = *year;
  s.DeptCode = common->dept;
  s.Base = *base;
  s.Compare = *compare;
  const std::string key =
      cache_ ? cacheKey('C', *common, {s.FiscalYear, s.FromPeriod, s.ToPeriod}, {s.Base, s.Compare})
             : "";
  answer(w, r, key, common->csv, [&](http::Response& out) {
    withKey(common->group, [&]<class Key>(std::type_identity<Key>) {
      writeReport(out, svc_.Versions<Key>(r.ctx, s), common->csv);
    });
  });
}

}  // namespace vantrel::handler
