#pragma once
// What the tests of tokens, the audit trail, reverts and locks share: a token made with the
// command line on a server's database, requests that carry one, and the audit entries of a
// change set as the API answers them, their times masked.

#include <string>
#include <string_view>

#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace vantrel::apitest {

// Runs `vantrel token ARGS...` on the database of `srv`; answers its standard output, with the
// trailing line feed removed, and fails the test when it does not exit 0.
std::string tokenCommand(const support::ServerProcess& srv, const std::vector<std::string>& args);

// A new token named `name` with `role`, made with `vantrel token create`.
std::string makeToken(const support::ServerProcess& srv, const std::string& name,
                      const std::string& role);

// The header that shows `token`.
support::HeaderList bearer(const std::string& token);

// `json` with the value of every member that holds a time ("at", "created_at", "updated_at",
// "ingested_at", "locked_at") replaced by "T".
std::string maskTimes(std::string json);

// GET /api/v1/audit?change_set=N (with `headers`) as its body, times masked; "" when the
// answer is not 200.
std::string changeSetEntries(int port, const std::string& changeSet,
                             const support::HeaderList& headers = {});

}  // namespace vantrel::apitest
