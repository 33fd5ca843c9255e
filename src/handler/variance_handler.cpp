#include "handler/variance_handler.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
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

// Longer department codes and versions are answered without the cache: they match no data
// and would only fill it.
constexpr std::size_t kMaxKeyText = 256;

void appendNumber(std::string& key, std::uint64_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  key.append(bytes, sizeof v);
}

// The whole selection of an answer as one key; texts are length-prefixed, so no two
// selections share a key. Empty when the answer is not to be cached.
std::string cacheKey(char kind, const service::VarianceFilter& f, double threshold = 0) {
  std::string key;
  if (f.DeptCode.size() + f.Version.size() > kMaxKeyText) return key;
  key.push_back(kind);
  appendNumber(key, static_cast<std::uint64_t>(f.FiscalYear));
  appendNumber(key, static_cast<std::uint64_t>(f.FiscalPeriod));
  appendNumber(key, std::bit_cast<std::uint64_t>(threshold));
  appendNumber(key, f.DeptCode.size());
  key.append(f.DeptCode);
  key.append(f.Version);
  return key;
}

}  // namespace

service::AlertSelection alertSelectionFromQuery(const QueryValues& q) {
  return service::AlertSelection::of(
      filterFromValues(q), parseQueryFloat(q.get("threshold")).value_or(kDefaultThresholdPct));
}

template <class Make>
void VarianceHandler::answer(http::Response& w, const http::Request& r, const std::string& key,
                             Make&& make) const {
  std::uint64_t version = 0;
  bool cacheable = false;
  if (cache_ && !key.empty()) {
    // Taken before the report is made: a change after this point gives a newer version, so
    // the document kept below is never served for data it does not show.
    if (auto v = svc_.DataVersion(r.ctx)) {
      version = *v;
      cacheable = true;
      if (auto body = cache_->find(key, version)) {
        detail::sendBody(w, 200, *body);
        return;
      }
    }
  }
  make(w);
  if (cacheable && w.status == 200 && !w.body.empty()) {
    cache_->put(key, version, w.body);
  }
}

void VarianceHandler::Report(http::Response& w, http::Request& r) const {
  const service::VarianceFilter f = filterFromQuery(r);
  answer(w, r, cache_ ? cacheKey('R', f) : std::string(), [&](http::Response& out) {
    const auto report = svc_.Report(r.ctx, f);
    if (!report) {
      writeError(out, 500, report.error().text);
      return;
    }
    writeJSON(out, 200, *report);
  });
}

void VarianceHandler::Alerts(http::Response& w, http::Request& r) const {
  const QueryValues q = decodeQuery(r.rawQuery);
  const double thresholdPct = parseQueryFloat(q.get("threshold")).value_or(kDefaultThresholdPct);
  const service::VarianceFilter f = filterFromValues(q);
  answer(w, r, cache_ ? cacheKey('A', f, thresholdPct) : std::string(), [&](http::Response& out) {
    const auto alerts = svc_.Alerts(r.ctx, f, thresholdPct);
    if (!alerts) {
      writeError(out, 500, alerts.error().text);
      return;
    }
    writeJSON(out, 200, *alerts);
  });
}

}  // namespace vantrel::handler
