# Every dependency comes from a Debian 12 package; a missing one stops the configure step
# with the name of the package that provides it.
find_package(Threads REQUIRED)

find_package(SQLite3 QUIET)
if(NOT SQLite3_FOUND)
  message(FATAL_ERROR "SQLite 3 development files not found: install the Debian package libsqlite3-dev")
endif()

# libpq: the store's PostgreSQL engine (DATABASE_URL).
find_path(VANTREL_LIBPQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql)
find_library(VANTREL_LIBPQ_LIBRARY NAMES pq)
if(NOT VANTREL_LIBPQ_INCLUDE_DIR OR NOT VANTREL_LIBPQ_LIBRARY)
  message(FATAL_ERROR "libpq not found: install the Debian package libpq-dev")
endif()
add_library(vantrel_libpq INTERFACE)
target_include_directories(vantrel_libpq SYSTEM INTERFACE ${VANTREL_LIBPQ_INCLUDE_DIR})
target_link_libraries(vantrel_libpq INTERFACE ${VANTREL_LIBPQ_LIBRARY})

# Unicode general categories (the printable decision of quote()).
find_path(VANTREL_UTF8PROC_INCLUDE_DIR utf8proc.h)
find_library(VANTREL_UTF8PROC_LIBRARY NAMES utf8proc)
if(NOT VANTREL_UTF8PROC_INCLUDE_DIR OR NOT VANTREL_UTF8PROC_LIBRARY)
  message(FATAL_ERROR "utf8proc not found: install the Debian package libutf8proc-dev")
endif()
add_library(vantrel_utf8proc INTERFACE)
target_include_directories(vantrel_utf8proc SYSTEM INTERFACE ${VANTREL_UTF8PROC_INCLUDE_DIR})
target_link_libraries(vantrel_utf8proc INTERFACE ${VANTREL_UTF8PROC_LIBRARY})

# SHA-256 of API tokens and their constant-time comparison (libcrypto); the webhook client's
# TLS and signatures (libssl).
find_package(OpenSSL QUIET COMPONENTS Crypto SSL)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL's libcrypto not found: install the Debian package libssl-dev")
endif()

find_path(VANTREL_BEAST_INCLUDE_DIR boost/beast.hpp)
find_path(VANTREL_ASIO_INCLUDE_DIR boost/asio.hpp)
if(NOT VANTREL_BEAST_INCLUDE_DIR OR NOT VANTREL_ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "Boost.Beast/Boost.Asio headers not found: install the Debian package libboost1.81-dev")
endif()
add_library(vantrel_boost INTERFACE)
target_include_directories(vantrel_boost SYSTEM INTERFACE ${VANTREL_BEAST_INCLUDE_DIR})
target_compile_definitions(vantrel_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(VANTREL_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev")
  endif()
endif()

if(VANTREL_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Google Benchmark not found: install the Debian package libbenchmark-dev")
  endif()
endif()
