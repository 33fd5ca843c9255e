#pragma once
// DashboardHandler: the browser dashboard at "/" and its files under "/assets/", from the
// bundle built into the binary. The files need no token; the pages' API calls carry it.

#include "http/request.hpp"

namespace vantrel::app {

class DashboardHandler {
 public:
  // GET /: the page.
  void Page(http::Response& w, http::Request& r) const;
  // GET /assets/{file}: a script or style of the page; a name the bundle does not have answers
  // the router's own 404.
  void Asset(http::Response& w, http::Request& r) const;
};

// The policy on every dashboard file: only this origin's scripts, styles and API, no inline
// script or style, no framing.
inline constexpr const char* kDashboardPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace vantrel::app
