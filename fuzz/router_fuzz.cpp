// Fuzzes path cleaning, percent-decoding and routing over the service's route patterns. The
// first byte picks the method, the rest is the request target.
//
// Checks: cleanPath gives a rooted path without "//", "." or ".." segments that is its own
// clean form; percentDecode shrinks by two bytes per escape; the router answers 301 exactly for
// a path that is not clean, pointing at its clean form (which is not redirected again); a route
// runs only for its own method (GET also for HEAD) and a path whose segments it matches, with
// every wildcard non-empty and percent-decoded; 404 and 405 carry their fixed bodies, and the
// Allow list of a 405 is sorted, unique and has HEAD exactly when it has GET.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace {

using vantrel::http::Request;
using vantrel::http::Response;
using vantrel::http::Router;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::string_view, 13> kPatterns = {
    "POST /api/v1/departments",    "GET /api/v1/departments",  "DELETE /api/v1/departments/{id}",
    "POST /api/v1/gl-accounts",    "GET /api/v1/gl-accounts",  "DELETE /api/v1/gl-accounts/{id}",
    "POST /api/v1/budgets",        "PUT /api/v1/budgets/{id}", "DELETE /api/v1/budgets/{id}",
    "POST /api/v1/actuals/ingest", "GET /api/v1/variance",     "GET /api/v1/variance/alerts",
    "GET /api/v1/health",
};

constexpr std::array<std::string_view, 8> kMethods = {"GET",   "HEAD",    "POST", "PUT",
                                                      "PATCH", "OPTIONS", "get",  "DELETE"};

constexpr int kRouted = 299;  // the status a route's handler answers with
int ranRoute = -1;

const Router& router() {
  static const Router* r = [] {
    auto* out = new Router();
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      out->handle(kPatterns[i], [i](Response& res, Request&) {
        ranRoute = static_cast<int>(i);
        res.status = kRouted;
      });
    }
    return out;
  }();
  return *r;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const auto segs = segments(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "." || segs[i] == "..") return false;
    if (segs[i].empty() && i + 1 < segs.size()) return false;
  }
  return true;
}

std::string escapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x80) {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Response serve(std::string_view method, std::string_view path, std::string_view query) {
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.rawQuery = std::string(query);
  req.target = req.path + (query.empty() ? "" : "?" + req.rawQuery);
  Response res;
  ranRoute = -1;
  router().serve(res, req);
  if (res.status != kRouted) {
    check(ranRoute == -1);
    return res;
  }
  // A route ran: its method and its segments match the request.
  check(ranRoute >= 0);
  const std::string_view pattern = kPatterns[static_cast<std::size_t>(ranRoute)];
  const std::string_view routeMethod = pattern.substr(0, pattern.find(' '));
  check(routeMethod == method || (routeMethod == "GET" && method == "HEAD"));
  const auto want = segments(pattern.substr(pattern.find(' ') + 1));
  const auto got = segments(path);
  check(want.size() == got.size());
  std::size_t wildcards = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string decoded;
    check(vantrel::http::percentDecode(got[i], decoded));
    if (want[i].front() == '{') {
      ++wildcards;
      check(!decoded.empty() && req.pathValue("id") == decoded);
    } else {
      check(decoded == want[i]);
    }
  }
  check(req.params.size() == wildcards);
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);

  const std::string clean = vantrel::http::cleanPath(path);
  check(isClean(clean));
  check(vantrel::http::cleanPath(clean) == clean);
  if (isClean(path)) check(clean == path);

  std::string decoded;
  if (vantrel::http::percentDecode(path, decoded)) {
    const auto escapes = static_cast<std::size_t>(std::count(path.begin(), path.end(), '%'));
    check(decoded.size() == path.size() - 2 * escapes);
  }

  const Response res = serve(method, path, query);
  if (!isClean(path)) {
    check(res.status == 301);
    const std::string location = escapeNonAscii(clean) + (query.empty() ? "" : "?");
    check(res.header("Location").substr(0, location.size()) == location);
    check(serve(method, clean, query).status != 301);
    return 0;
  }
  switch (res.status) {
    case kRouted:
      break;
    case 404:
      check(res.body == "404 page not found\n");
      break;
    case 405: {
      check(res.body == "Method Not Allowed\n");
      const std::string allow(res.header("Allow"));
      std::vector<std::string> methods;
      std::size_t start = 0;
      for (;;) {
        const auto comma = allow.find(", ", start);
        methods.push_back(allow.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
      }
      check(std::is_sorted(methods.begin(), methods.end()));
      check(std::adjacent_find(methods.begin(), methods.end()) == methods.end());
      const bool hasGet = std::find(methods.begin(), methods.end(), "GET") != methods.end();
      const bool hasHead = std::find(methods.begin(), methods.end(), "HEAD") != methods.end();
      check(hasGet == hasHead);
      check(std::find(methods.begin(), methods.end(), std::string(method)) == methods.end());
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
