#pragma once
// The dashboard's files, built from web/ and embedded at build time (cmake/EmbedDashboard.cmake
// writes the definition).

#include <span>
#include <string_view>

namespace vantrel::app {

struct DashboardAsset {
  std::string_view path;  // "/index.html", "/assets/main-<hash>.js"
  std::string_view contentType;
  std::string_view bytes;
};

std::span<const DashboardAsset> dashboardAssets();

}  // namespace vantrel::app
