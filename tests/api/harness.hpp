#pragma once
// The API tests' names for the shared test support (tests/support/): the service binary as a
// child process, the loopback HTTP client, the database file read directly and the checks of
// JSON answers, visible in vantrel::apitest.

#include "support/database_file.hpp"
#include "support/expect_json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {

using namespace vantrel::support;

}  // namespace vantrel::apitest
