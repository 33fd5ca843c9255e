#pragma once
// The HTTP layer's own small request and response types; Boost stays inside src/http/*.cpp.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace vantrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the request target as sent, e.g. "/api/v1/variance?year=2026"
  std::string path;      // the target before "?", still percent-encoded
  std::string rawQuery;  // the target after the first "?", without it; empty when none
  Headers headers;       // as received, names in the case the client used
  std::string body;
  Context ctx;  // cancelled when the client goes away or the handler returns

  // Wildcard values matched by the router, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The value the router matched for wildcard `name`, or the empty text when the route has none.
  std::string_view pathValue(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
  // The first header named `name` (compared without regard to ASCII case), or empty.
  std::string_view header(std::string_view name) const;
};

// The answer a handler builds; the server writes it after the handler returns. A HEAD request
// gets the same status and headers without the body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header named `name` (ASCII case-insensitive) by one with `value`.
  void setHeader(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
};

}  // namespace vantrel::http
