# Installation layout and the Debian package.
#
#   cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-pkg && (cd build-pkg && cpack -G DEB)
#
# The binary goes to <prefix>/bin (installed by the top-level CMakeLists), the systemd unit to
# <prefix>/lib/systemd/system and the documents to <prefix>/share/doc/vantrel. The package
# installs under the same prefix as `cmake --install`, so the unit's ExecStart always names the
# binary that was installed beside it.
include(GNUInstallDirs)

option(VANTREL_INSTALL_SYSTEMD_UNIT "Install the systemd unit vantrel.service" ON)
set(VANTREL_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Directory of the systemd unit, relative to the install prefix")

set(VANTREL_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(VANTREL_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/vantrel")

if(VANTREL_INSTALL_SYSTEMD_UNIT)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/vantrel.service.in
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/vantrel.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/vantrel.service
          DESTINATION ${VANTREL_SYSTEMD_UNIT_DIR})
endif()

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/openapi.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vantrel)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vantrel/examples
        USE_SOURCE_PERMISSIONS PATTERN __pycache__ EXCLUDE)

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT "Vantrel maintainers <maintainers@vantrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Budgeting back end: budgets, actuals and variance over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrel keeps departments, general-ledger accounts, budget lines and booked actual figures "
    "in one SQLite database and answers, over a JSON HTTP API, how far the actuals drift from "
    "the budget, line by line and in total, with alerts past a threshold. The package runs it "
    "as the systemd service vantrel.service with its data in /var/lib/vantrel.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
                                       ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps derives the libraries and their versions from the binary (libsqlite3-0,
# libutf8proc2 and libssl3 among them); without it they are named by hand (SQLite 3.24 for
# upserts, utf8proc 2.8 and OpenSSL 3.0 of Debian 12, the g++ 12 C++ runtime).
find_program(VANTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libsqlite3-0 (>= 3.24), libutf8proc2 (>= 2.8), libssl3 (>= 3.0), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libc6 (>= 2.34)")
endif()

include(CPack)
