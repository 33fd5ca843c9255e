#include "handler/variance_handler.hpp"

#include <string>

#include "handler/helpers.hpp"
#include "handler/query_decoder.hpp"

namespace vantrel::handler {

namespace {

constexpr double kDefaultThresholdPct = 10;

service::VarianceFilter filterFromValues(const QueryValues& q) {
  service::VarianceFilter f;
  f.FiscalYear = parseQueryInt(q.get("year"));
  f.FiscalPeriod = parseQueryInt(q.get("period"));
  f.DeptCode = std::string(q.get("dept"));
  const std::string_view version = q.get("version");
  f.Version = version.empty() ? "original" : std::string(version);
  return f;
}

service::VarianceFilter filterFromQuery(const http::Request& r) {
  return filterFromValues(decodeQuery(r.rawQuery));
}

}  // namespace

void VarianceHandler::Report(http::Response& w, http::Request& r) const {
  const auto report = svc_.Report(r.ctx, filterFromQuery(r));
  if (!report) {
    writeError(w, 500, report.error().text);
    return;
  }
  writeJSON(w, 200, *report);
}

void VarianceHandler::Alerts(http::Response& w, http::Request& r) const {
  const QueryValues q = decodeQuery(r.rawQuery);
  const double thresholdPct = parseQueryFloat(q.get("threshold")).value_or(kDefaultThresholdPct);
  const auto alerts = svc_.Alerts(r.ctx, filterFromValues(q), thresholdPct);
  if (!alerts) {
    writeError(w, 500, alerts.error().text);
    return;
  }
  writeJSON(w, 200, *alerts);
}

}  // namespace vantrel::handler
