/*
 * Turns the query string and Accept header of list and batch requests into the options the store
 * and handlers work with, and writes the link to a following page. Both request readers decode the
 * query once, check one parameter after another and return the first fault found, so a caller
 * never sees a half-checked result. The filter that listQueryFromRequest fills is what
 * nextPageTarget writes back out, with 0 and empty text standing for "not given" in both
 * directions.
 */
#include "handler/list_query.hpp"

#include <optional>

#include "core/text.hpp"
#include "handler/batch_decoder.hpp"
#include "handler/helpers.hpp"
#include "handler/query_params.hpp"

namespace vantrel::handler {

namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one Accept element's parameters ("q=0.5"); 1 when it names none.
double quality(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = trimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Other parameters are passed over and the first q decides. A value parseQueryFloat refuses
    // counts as 0, which rules the type out instead of failing the request.
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      return parseQueryFloat(trimOws(p.substr(2))).value_or(0);
    }
  }
  return 1;
}

}  // namespace

bool acceptsCsvFirst(std::string_view accept) {
  std::optional<double> csv, json;
  bool csvFirst = false;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string_view element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view type = trimOws(element.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : quality(element.substr(semi + 1));
    if (equalsIgnoreCaseAscii(type, "text/csv") && !csv) {
      csv = q;
      csvFirst = !json;
    } else if (equalsIgnoreCaseAscii(type, "application/json") && !json) {
      json = q;
    }
  }
  // In HTTP a quality of 0 means "not acceptable", so CSV is turned down here even when JSON is
  // not named.
  if (!csv || *csv <= 0) return false;
  if (!json) return true;
  return *csv > *json || (*csv == *json && csvFirst);
}

Result<ListQuery> listQueryFromRequest(const http::Request& r, bool budgets) {
  const QueryValues q = decodeQuery(r.rawQuery);
  ListQuery out;
  auto& f = out.filter;

  // The result has two layers: an error for a refused value, an empty optional for an absent one.
  // The range starts at 1, which leaves 0 free to mean no filter.
  auto year = intQueryParameter(q, "year", 1, 9999, "must be 1 to 9999");
  if (!year) return fail(std::move(year.error()));
  f.year = year->value_or(0);
  auto period = intQueryParameter(q, "period", 1, 12, "must be 1 to 12");
  if (!period) return fail(std::move(period.error()));
  f.period = period->value_or(0);
  f.deptCode = std::string(givenQueryValue(q, "dept").value_or(""));
  f.glCode = std::string(givenQueryValue(q, "account").value_or(""));
  if (budgets) {
    f.version = std::string(givenQueryValue(q, "version").value_or(""));
    if (!f.version.empty() && !knownBudgetVersion(f.version)) {
      return fail(invalidQueryParameter("version",
                                        "must be original, forecast_1, forecast_2 or forecast_3"));
    }
  }
  auto limit = intQueryParameter(q, "limit", 1, kMaxPageSize, "must be 1 to 10000");
  if (!limit) return fail(std::move(limit.error()));
  f.limit = limit->value_or(kDefaultPageSize);
  auto after = intQueryParameter(q, "after", 0, INT64_MAX, "must be an integer of 0 or more");
  if (!after) return fail(std::move(after.error()));
  f.after = after->value_or(0);

  // A given format settles the choice, and Accept is consulted just when there is none.
  if (auto format = givenQueryValue(q, "format")) {
    if (*format == "csv") {
      out.csv = true;
    } else if (*format != "json") {
      return fail(invalidQueryParameter("format", "must be json or csv"));
    }
  } else {
    out.csv = acceptsCsvFirst(r.header("Accept"));
  }
  return out;
}

// Expects a path without a query, as the first parameter is joined with '?'. Year 2024, limit 100
// and lastID 57 on /api/v1/budgets give /api/v1/budgets?year=2024&limit=100&after=57. Unset
// filters are left out because year=0 or period=0 would be refused when the link is followed.
std::string nextPageTarget(std::string_view path, const ListQuery& q, std::int64_t lastID) {
  const auto& f = q.filter;
  std::string out(path);
  char sep = '?';
  auto param = [&](std::string_view name, std::string_view value) {
    out.push_back(sep);
    sep = '&';
    out += name;
    out.push_back('=');
    appendQueryEscaped(out, value);
  };
  if (f.year != 0) param("year", std::to_string(f.year));
  if (f.period != 0) param("period", std::to_string(f.period));
  if (!f.deptCode.empty()) param("dept", f.deptCode);
  if (!f.glCode.empty()) param("account", f.glCode);
  if (!f.version.empty()) param("version", f.version);
  param("limit", std::to_string(f.limit));
  param("after", std::to_string(lastID));
  return out;
}

Result<store::BatchOptions> batchOptionsFromRequest(const http::Request& r) {
  const QueryValues q = decodeQuery(r.rawQuery);
  store::BatchOptions out;
  // Matching is exact, so "Replace" is an error, not a silent merge.
  if (auto mode = givenQueryValue(q, "mode")) {
    if (*mode == "replace") {
      out.replace = true;
    } else if (*mode != "merge") {
      return fail(invalidQueryParameter("mode", "must be merge or replace"));
    }
  }
  if (auto dry = givenQueryValue(q, "dry_run")) {
    if (*dry == "true") {
      out.dryRun = true;
    } else if (*dry != "false") {
      return fail(invalidQueryParameter("dry_run", "must be true or false"));
    }
  }
  return out;
}

}  // namespace vantrel::handler
