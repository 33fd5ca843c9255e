# The dashboard (web/): npm ci of its pinned packages into the build folder, the bundle built by
# web/build.mjs, and the bundle embedded into vantrel_app as generated C++.
# VANTREL_DASHBOARD_BUNDLE names a bundle built before (by web/build.mjs or another build
# folder's web/dist) to embed as it is, so further build folders need neither npm nor Node.js.
set(VANTREL_DASHBOARD_BUNDLE "" CACHE PATH "A dashboard bundle built before, embedded instead of building one")

set(_dashboard_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/dashboard_assets.cpp)
set(_web_src ${CMAKE_CURRENT_SOURCE_DIR}/web)
if(VANTREL_DASHBOARD_BUNDLE)
  if(NOT EXISTS ${VANTREL_DASHBOARD_BUNDLE}/index.html)
    message(FATAL_ERROR "VANTREL_DASHBOARD_BUNDLE=${VANTREL_DASHBOARD_BUNDLE} holds no index.html")
  endif()
  set(_bundle ${VANTREL_DASHBOARD_BUNDLE})
  file(GLOB_RECURSE _bundle_files CONFIGURE_DEPENDS ${_bundle}/*)
  set(_bundle_stamp ${_bundle_files})
else()
  find_program(VANTREL_NODE node)
  find_program(VANTREL_NPM npm)
  if(NOT VANTREL_NODE OR NOT VANTREL_NPM)
    message(FATAL_ERROR "Node.js and npm not found (the dashboard's build needs them): install the "
                        "Debian packages nodejs and npm (scripts/deps.sh does), or set "
                        "VANTREL_DASHBOARD_BUNDLE to a bundle built before")
  endif()
  set(_web ${CMAKE_CURRENT_BINARY_DIR}/web)
  set(_bundle ${_web}/dist)
  set(_modules_stamp ${_web}/node_modules/.package-lock.json)
  # npm's own cache serves the packages after the first install, so each build folder's
  # install is local work only.
  add_custom_command(
    OUTPUT ${_modules_stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_web}
    COMMAND ${CMAKE_COMMAND} -E copy ${_web_src}/package.json ${_web_src}/package-lock.json ${_web}
    COMMAND ${VANTREL_NPM} ci --prefix ${_web} --no-audit --no-fund --prefer-offline --loglevel=error
    DEPENDS ${_web_src}/package.json ${_web_src}/package-lock.json
    COMMENT "Installing the dashboard's npm packages"
    VERBATIM)
  file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${_web_src}/src/*)
  set(_bundle_stamp ${_web}/dist.stamp)
  add_custom_command(
    OUTPUT ${_bundle_stamp}
    COMMAND ${CMAKE_COMMAND} -E copy ${_web_src}/build.mjs ${_web}/build.mjs
    COMMAND ${VANTREL_NODE} ${_web}/build.mjs ${_bundle} ${_web_src}/src
    COMMAND ${CMAKE_COMMAND} -E touch ${_bundle_stamp}
    DEPENDS ${_modules_stamp} ${_web_src}/build.mjs ${_web_sources}
    COMMENT "Building the dashboard bundle"
    VERBATIM)
endif()
add_custom_command(
  OUTPUT ${_dashboard_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_bundle} -DOUTPUT=${_dashboard_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/EmbedDashboard.cmake
  DEPENDS ${_bundle_stamp} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/EmbedDashboard.cmake
  COMMENT "Embedding the dashboard bundle"
  VERBATIM)
target_sources(vantrel_app PRIVATE ${_dashboard_cpp})
