#pragma once
// The token commands, on the database file DB_PATH names, beside a service that may be
// running on it (a token made or revoked here counts from the service's next request):
//   token create NAME --role read|write|admin   prints the new token, the only time it is shown
//   token list                                  names, roles and creation times, never a token
//   token revoke NAME

#include <string_view>
#include <vector>

#include "app/command_line.hpp"

namespace vantrel::app {

// Reads "token ..." (`args` from the word "token" on) into a command line of kind kToken:
// operands the subcommand, the name and, for create, the role. Errors are usage errors.
[[nodiscard]] Result<CommandLine> parseTokenCommand(const std::vector<std::string_view>& args);

// Runs the command; answers the exit status (1 with the reason on standard error).
int runToken(const CommandLine& line);

}  // namespace vantrel::app
