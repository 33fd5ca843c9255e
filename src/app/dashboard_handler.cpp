#include "app/dashboard_handler.hpp"

#include <string>
#include <string_view>

#include "app/dashboard_assets.hpp"

namespace vantrel::app {
namespace {

const DashboardAsset* find(std::string_view path) {
  for (const DashboardAsset& a : dashboardAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// The file with the dashboard's headers. The asset names carry a hash of their content, so a
// changed file is a new name and may be kept for a year; the page is revalidated every time.
void serve(http::Response& w, const DashboardAsset& a, bool immutable) {
  w.status = 200;
  w.setHeader("Content-Type", a.contentType);
  w.setHeader("Content-Security-Policy", kDashboardPolicy);
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
  w.body.assign(a.bytes);
}

}  // namespace

void DashboardHandler::Page(http::Response& w, http::Request&) const {
  if (const DashboardAsset* a = find("/index.html")) serve(w, *a, false);
}

void DashboardHandler::Asset(http::Response& w, http::Request& r) const {
  const std::string path = "/assets/" + std::string(r.pathValue("file"));
  if (const DashboardAsset* a = find(path)) {
    serve(w, *a, true);
    return;
  }
  // As the router answers a path it has no route for.
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

}  // namespace vantrel::app
