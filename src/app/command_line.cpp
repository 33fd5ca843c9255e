#include "app/command_line.hpp"

#include <algorithm>
#include <array>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

namespace vantrel::app {
namespace {

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::size_t operands;  // exactly this many
  std::string_view operandName;
};

constexpr std::array<CommandSpec, 3> kCommands = {{
    {"serve", CommandKind::kServe, 0, ""},
    {"backup", CommandKind::kBackup, 1, "DEST"},
    {"check", CommandKind::kCheck, 0, ""},
}};

constexpr std::string_view kUsage =
    R"(Usage: vantrel [COMMAND]

The Vantrel budgeting back end. Without a command it serves the HTTP API, as "serve" does.

Commands:
  serve         serve the HTTP API on HOST and PORT over the database DB_PATH
  backup DEST   copy the database DB_PATH to the new file DEST (the service may be running on
                it), then check the copy's integrity
  check         check the integrity of the database DB_PATH and show its schema version
  --version     print the version
  --help, -h    print this help

Settings (environment variables; unset or empty takes the default):
  DB_PATH       the SQLite database file (default vantrel.db)
  PORT          the TCP port to listen on (default 8080)
  HOST          the address to listen on (default: every local address)

Exit status: 0 done, 1 failed (the reason on standard error, or in the log when serving),
2 usage error.
)";

Error usage(std::string text) {
  return Error(std::move(text));
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line;
  if (std::any_of(args.begin(), args.end(),
                  [](std::string_view a) { return a == "--help" || a == "-h"; })) {
    line.kind = CommandKind::kHelp;
    return line;
  }
  if (args.empty()) return line;
  const std::string_view first = args.front();
  if (first == "--version") {
    if (args.size() > 1) return fail(usage("--version takes no arguments"));
    line.kind = CommandKind::kVersion;
    return line;
  }
  if (first.starts_with("-")) return fail(usage("unknown option \"" + std::string(first) + "\""));
  const auto spec = std::find_if(kCommands.begin(), kCommands.end(),
                                 [&](const CommandSpec& c) { return c.name == first; });
  if (spec == kCommands.end()) {
    return fail(usage("unknown command \"" + std::string(first) + "\""));
  }
  line.kind = spec->kind;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-") && args[i].size() > 1) {
      return fail(
          usage(std::string(spec->name) + ": unknown option \"" + std::string(args[i]) + "\""));
    }
    line.operands.emplace_back(args[i]);
  }
  if (line.operands.size() < spec->operands) {
    return fail(usage(std::string(spec->name) + ": missing " + std::string(spec->operandName)));
  }
  if (line.operands.size() > spec->operands) {
    return fail(usage(std::string(spec->name) + ": unexpected argument \"" +
                      line.operands[spec->operands] + "\""));
  }
  return line;
}

std::string_view usageText() {
  return kUsage;
}

std::string versionLine() {
  return std::string("vantrel ") + VANTREL_VERSION;
}

}  // namespace vantrel::app
