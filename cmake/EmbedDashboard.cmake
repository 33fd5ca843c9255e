# Writes a C++ source that holds every file of the dashboard bundle with its path and content
# type, so the binary serves the dashboard without reading the disk:
#   cmake -DINPUT=<bundle folder> -DOUTPUT=<source.cpp> -P EmbedDashboard.cmake
# The source defines `std::span<const vantrel::app::DashboardAsset> vantrel::app::dashboardAssets()`.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE _files RELATIVE "${INPUT}" "${INPUT}/*")
list(SORT _files)
if(NOT "index.html" IN_LIST _files)
  message(FATAL_ERROR "no index.html in the dashboard bundle ${INPUT}")
endif()
set(_arrays "")
set(_table "")
set(_n 0)
foreach(_file IN LISTS _files)
  if(_file MATCHES "\\.html$")
    set(_type "text/html; charset=utf-8")
  elseif(_file MATCHES "\\.js$")
    set(_type "text/javascript; charset=utf-8")
  elseif(_file MATCHES "\\.css$")
    set(_type "text/css; charset=utf-8")
  elseif(_file MATCHES "\\.svg$")
    set(_type "image/svg+xml")
  elseif(_file MATCHES "\\.png$")
    set(_type "image/png")
  else()
    message(FATAL_ERROR "dashboard bundle: no content type for ${_file}")
  endif()
  file(READ "${INPUT}/${_file}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _arrays "constexpr unsigned char kFile${_n}[] = {\n${_bytes}0};\n")
  string(APPEND _table "    {\"/${_file}\", \"${_type}\", bytes(kFile${_n}, sizeof kFile${_n} - 1)},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by cmake/EmbedDashboard.cmake; do not edit.\n"
     "#include \"app/dashboard_assets.hpp\"\n\n"
     "namespace vantrel::app {\nnamespace {\n${_arrays}\n"
     "std::string_view bytes(const unsigned char* p, std::size_t n) {\n"
     "  return {reinterpret_cast<const char*>(p), n};\n}\n\n"
     "const DashboardAsset kAssets[] = {\n${_table}};\n}  // namespace\n\n"
     "std::span<const DashboardAsset> dashboardAssets() { return kAssets; }\n\n}  // namespace vantrel::app\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
