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
#include "handler/batch_decoder.hpp"
#include "handler/helpers.hpp"
#include "handler/list_query.hpp"
#include "handler/query_decoder.hpp"

namespace vantrel::handler {

namespace {

using service::ReportGroup;
using Checked = Result<void>;

// A parameter that cannot be used, named as the other endpoints name it.
Error invalid(std::string_view name, std::string_view rule) {
  return Error("invalid query parameter " + quote(name) + ": " + std::string(rule),
               ErrorKind::kParse);
}

constexpr std::string_view kVersionRule = "must be original, forecast_1, forecast_2 or forecast_3";

// The value of `name`, or nothing when it was not sent or sent empty.
std::optional<std::string_view> given(const QueryValues& q, std::string_view name) {
  auto v = q.find(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// An integer parameter within [lo, hi]; `fallback` when it is not given, else it is required.
Result<std::int64_t> intParam(const QueryValues& q, std::string_view name,
                              std::optional<std::int64_t> fallback, std::int64_t lo,
                              std::int64_t hi) {
  const auto v = given(q, name);
  if (!v) {
    if (fallback) return *fallback;
    return fail(invalid(name, "required"));
  }
  auto n = parseInteger(*v);
  if (!n || *n < lo || *n > hi) {
    return fail(invalid(name, "must be " + std::to_string(lo) + " to " + std::to_string(hi)));
  }
  return *n;
}

Result<std::int64_t> yearParam(const QueryValues& q) {
  return intParam(q, "year", std::nullopt, 1, 9999);
}

// A budget version; `fallback` when it is not given, required when that is empty.
Result<std::string> versionParam(const QueryValues& q, std::string_view name,
                                 std::string_view fallback) {
  const auto v = given(q, name);
  if (!v) {
    if (!fallback.empty()) return std::string(fallback);
    return fail(invalid(name, "required"));
  }
  if (!knownBudgetVersion(*v)) return fail(invalid(name, kVersionRule));
  return std::string(*v);
}

// What every report shares: the grouping, the encoding and the department filter.
struct Common {
  ReportGroup group = ReportGroup::kAccount;
  bool csv = false;
  std::string dept;
};

Result<Common> commonParams(const QueryValues& q, const http::Request& r) {
  Common c;
  if (const auto group = given(q, "group")) {
    if (*group == "line") {
      c.group = ReportGroup::kLine;
    } else if (*group == "department") {
      c.group = ReportGroup::kDepartment;
    } else if (*group != "account") {
      return fail(invalid("group", "must be account, line or department"));
    }
  }
  if (const auto format = given(q, "format")) {
    if (*format == "csv") {
      c.csv = true;
    } else if (*format != "json") {
      return fail(invalid("format", "must be json or csv"));
    }
  } else {
    c.csv = acceptsCsvFirst(r.header("Accept"));
  }
  c.dept = std::string(q.get("dept"));
  return c;
}

// The months of a range: from and to (1 to 12, by default the whole year), or period for one
// month.
Checked monthParams(const QueryValues& q, std::int64_t& from, std::int64_t& to) {
  if (given(q, "period")) {
    if (given(q, "from") || given(q, "to")) {
      return fail(invalid("period", "must not be given with from or to"));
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
  if (*f > *t) return fail(invalid("from", "must not be after to"));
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
    writeError(w, 400, invalid("dept", e.text).text);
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
  auto year = yearParam(q);
  Checked months = monthParams(q, s.FromPeriod, s.ToPeriod);
  auto version = versionParam(q, "version", "original");
  auto common = commonParams(q, r);
  for (const Error* e :
       {year ? nullptr : &year.error(), months ? nullptr : &months.error(),
        version ? nullptr : &version.error(), common ? nullptr : &common.error()}) {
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
  auto year = yearParam(q);
  auto through = intParam(q, "through", std::nullopt, 0, 12);
  auto version = versionParam(q, "version", "forecast_1");
  auto common = commonParams(q, r);
  for (const Error* e :
       {year ? nullptr : &year.error(), through ? nullptr : &through.error(),
        version ? nullptr : &version.error(), common ? nullptr : &common.error()}) {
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
  auto year = yearParam(q);
  Checked months = monthParams(q, s.FromPeriod, s.ToPeriod);
  auto base = versionParam(q, "base", "original");
  auto compare = versionParam(q, "compare", "");
  auto common = commonParams(q, r);
  for (const Error* e : {year ? nullptr : &year.error(), months ? nullptr : &months.error(),
                         base ? nullptr : &base.error(), compare ? nullptr : &compare.error(),
                         common ? nullptr : &common.error()}) {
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
