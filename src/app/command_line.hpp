#pragma once
// The command line: which command a run of the binary is, its operands, and the usage text.
// No command at all serves, exactly as "serve" does.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vantrel::app {

enum class CommandKind { kServe, kHelp, kVersion, kBackup, kCheck, kImport, kExport, kToken };

struct CommandLine {
  CommandKind kind = CommandKind::kServe;
  // backup: the destination; import: the records (actuals or budgets) and the file; export:
  // the records; token: see token_commands.hpp.
  std::vector<std::string> operands;
  // The options given, by name without the dashes ("mode", "dry-run"), in order; a flag has
  // an empty value.
  std::vector<std::pair<std::string, std::string>> options;
};

// The command `argv` names, or the reason it is a usage error, in one line ("unknown command
// \"frob\""). "--help" or "-h" anywhere asks for the usage text.
[[nodiscard]] Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

// The text "--help" prints.
std::string_view usageText();

// The build's version, as "--version" prints it: "vantrel 0.1.0".
std::string versionLine();

}  // namespace vantrel::app
