#pragma once
// Router: patterns of a method and a path ("GET /api/v1/health", "DELETE /api/v1/budgets/{id}"),
// with one-segment wildcards. It answers by itself: 301 to the clean form of a path with "//",
// "." or ".." segments; 404 when no pattern matches the path; 405 with Allow when patterns
// match the path but not the method. A GET pattern also answers HEAD.
//
// The path picks its patterns before the method is looked at: when several patterns match a
// path, a literal segment beats a wildcard (at the first segment where they differ), so with
// "POST /items/batch" and "DELETE /items/{id}", "DELETE /items/batch" is 405 (Allow: POST) and
// "DELETE /items/7" reaches the wildcard.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace vantrel::http {

using HandlerFn = std::function<void(Response&, Request&)>;

class Router {
 public:
  // Registers `fn` for `pattern`: a method, one blank, and a path. Path segments written
  // "{name}" match exactly one non-empty segment.
  void handle(std::string_view pattern, HandlerFn fn);

  // Answers `req` into `res`: runs the matching route or the router's own answer.
  void serve(Response& res, Request& req) const;

  // The registered patterns, in registration order.
  std::vector<std::string> patterns() const;

  // Asked before each of the router's own answers (301, 404, 405). When it returns false it has
  // answered the request itself, and the router's answer is not sent: so a path that no route
  // takes can be behind the same check as the routes.
  using GateFn = std::function<bool(Response&, Request&)>;
  void gateOwnAnswers(GateFn gate) { gate_ = std::move(gate); }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    std::vector<bool> wildcard;         // per segment
    HandlerFn fn;
  };
  // `a` has a literal where `b` has a wildcard, at the first segment where they differ
  // (both patterns of the same length).
  static bool moreSpecific(const Route& a, const Route& b);
  // Literals and wildcards at the same places.
  static bool sameShape(const Route& a, const Route& b);
  std::vector<Route> routes_;
  GateFn gate_;
};

// The clean form of a URL path: doubled slashes collapsed, "." and ".." segments resolved, a
// trailing slash kept. Exposed for tests and the fuzzer.
std::string cleanPath(std::string_view path);

// Decodes percent-escapes; returns false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace vantrel::http
