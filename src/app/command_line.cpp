/*
 * Turns the arguments of a run into a CommandLine by checking them against a table of commands,
 * their operands and their options. Help, the version and the token commands are settled first;
 * any other name is looked up in the table, its arguments are sorted into operands and options in
 * one pass, and the rules that need the whole line are checked last. A mistake comes back as an
 * error text for the caller to report. The usage text is a literal of its own, so a change to the
 * table needs the same change there.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <optional>

#include "app/token_commands.hpp"

#ifndef VANTREL_VERSION
// A build that defines this must give a quoted string, since versionLine appends it to text.
#define VANTREL_VERSION "unknown"
#endif

namespace vantrel::app {
namespace {

struct OptionRule {
  std::string_view name;  // without the dashes
  // True: a value must follow, after "=" or as the next argument. False: a value is refused, even
  // the empty one of "--dry-run=".
  bool takesValue;
  // Looked at only for commands with namesRecords set.
  bool budgetsOnly = false;
};

struct CommandRule {
  std::string_view name;
  CommandKind kind;
  // Their number is the count required, and a name is quoted when its operand is missing.
  std::vector<std::string_view> operandNames;  // exactly these
  std::vector<OptionRule> options;
  // Needs at least one entry in operandNames, because the parser then reads operand 0.
  bool namesRecords = false;  // the first operand is "actuals" or "budgets"
};

// Built at the first call and kept for the whole run, so iterators into it stay valid.
const std::vector<CommandRule>& commands() {
  static const std::vector<CommandRule> kCommands = {
      {"serve", CommandKind::kServe, {}, {}},
      {"backup", CommandKind::kBackup, {"DEST"}, {}},
      {"check", CommandKind::kCheck, {}, {}},
      {"import",
       CommandKind::kImport,
       {"actuals|budgets", "FILE"},
       {{"mode", true}, {"dry-run", false}},
       true},
      {"export",
       CommandKind::kExport,
       {"actuals|budgets"},
       {{"year", true},
        {"period", true},
        {"dept", true},
        {"account", true},
        {"version", true, true}},
       true},
  };
  return kCommands;
}

constexpr std::string_view kUsage =
    R"(Usage: vantrel [COMMAND]

The Vantrel budgeting back end. Without a command it serves the HTTP API, as "serve" does.

Commands:
  serve         serve the HTTP API on HOST and PORT over the database DB_PATH
  import actuals|budgets FILE [--mode merge|replace] [--dry-run]
                import a CSV file into the database DB_PATH with the rules of
                POST /api/v1/{actuals,budgets}/batch: all rows or none; prints the counts
  export actuals|budgets [--year N] [--period N] [--dept CODE] [--account CODE]
                [--version V (budgets)]
                write the records as CSV to standard output, as GET /api/v1/{actuals,budgets}
                with format=csv does
  backup DEST   copy the database DB_PATH to the new file DEST (the service may be running on
                it), then check the copy's integrity
  check         check the integrity of the database DB_PATH and show its schema version
  token create NAME --role read|write|admin
                make an API token and print it (the only time it is shown); while any
                token exists, every request under /api/v1/ but the health check needs one
  token list    list the API tokens: names, roles and creation times, never the tokens
  token revoke NAME
                remove the token NAME; the service refuses it from its next request
  --version     print the version
  --help, -h    print this help

Settings (environment variables; unset or empty takes the default):
  DB_PATH       the SQLite database file (default vantrel.db)
  DATABASE_URL  a PostgreSQL URL: serve from that database instead, several instances may
                share it (docs/deployment.md; default: none, SQLite)
  DB_POOL_SIZE  PostgreSQL connections one instance opens at most (default 16)
  PORT          the TCP port to listen on (default 8080)
  HOST          the address to listen on (default: every local address)
  LOG_REQUESTS  1: one log line per request (default: off)

Exit status: 0 done, 1 failed (the reason on standard error, or in the log when serving),
2 usage error.
)";

Error usage(std::string text) {
  return Error(std::move(text));
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  // Skips the program name; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line;
  // Comes before all other checks, so help wins even over a bad command or where an option's value
  // would stand.
  if (std::any_of(args.begin(), args.end(),
                  [](std::string_view a) { return a == "--help" || a == "-h"; })) {
    line.kind = CommandKind::kHelp;
    return line;
  }
  if (args.empty()) return line;
  const std::string_view first = args.front();
  // Only as the first argument: after "export" the same word is that command's own option.
  if (first == "--version") {
    if (args.size() > 1) return fail(usage("--version takes no arguments"));
    line.kind = CommandKind::kVersion;
    return line;
  }
  if (first.starts_with("-")) return fail(usage("unknown option \"" + std::string(first) + "\""));
  // Its subcommands take their own operands and options.
  if (first == "token") return parseTokenCommand(args);
  const auto& table = commands();
  const auto command = std::find_if(table.begin(), table.end(),
                                    [&](const CommandRule& c) { return c.name == first; });
  if (command == table.end()) return fail(usage("unknown command \"" + std::string(first) + "\""));
  const std::string name(command->name);
  line.kind = command->kind;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is an operand. A bare "--" is refused as an unknown option, so it does not end
    // the options.
    if (!arg.starts_with("--") || arg.size() == 2) {
      if (arg.starts_with("-") && arg.size() > 1) {
        return fail(usage(name + ": unknown option \"" + std::string(arg) + "\""));
      }
      line.operands.emplace_back(arg);
      continue;
    }
    // --name, --name=value or --name value
    std::string_view optName = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=", so "--dept=a=b" gives the value "a=b".
    if (const auto eq = optName.find('='); eq != std::string_view::npos) {
      value = std::string(optName.substr(eq + 1));
      optName = optName.substr(0, eq);
    }
    const auto opt = std::find_if(command->options.begin(), command->options.end(),
                                  [&](const OptionRule& o) { return o.name == optName; });
    if (opt == command->options.end()) {
      return fail(usage(name + ": unknown option \"" + std::string(arg) + "\""));
    }
    if (opt->takesValue && !value) {
      if (i + 1 >= args.size()) {
        return fail(usage(name + ": --" + std::string(optName) + " needs a value"));
      }
      // The next argument is taken whatever it looks like: "--mode --dry-run" makes "--dry-run"
      // the mode. Moving i on keeps it from being read again.
      value = std::string(args[++i]);
    }
    if (!opt->takesValue && value) {
      return fail(usage(name + ": --" + std::string(optName) + " takes no value"));
    }
    // A repeated option is kept each time, in the order given.
    line.options.emplace_back(std::string(optName), value.value_or(""));
  }
  const std::size_t want = command->operandNames.size();
  if (line.operands.size() < want) {
    // The count so far is the index of the first missing name: "import actuals" has one operand
    // and reports FILE.
    return fail(
        usage(name + ": missing " + std::string(command->operandNames[line.operands.size()])));
  }
  if (line.operands.size() > want) {
    return fail(usage(name + ": unexpected argument \"" + line.operands[want] + "\""));
  }
  if (command->namesRecords) {
    const std::string& records = line.operands[0];
    if (records != "actuals" && records != "budgets") {
      return fail(usage(name + ": \"" + records + "\" is neither actuals nor budgets"));
    }
    // Waits until all arguments are read, since an option may stand before the operand, as in
    // "export --version 2 budgets". The lookup cannot miss: the loop above accepted only names
    // from this table.
    for (const auto& given : line.options) {
      const auto opt = std::find_if(command->options.begin(), command->options.end(),
                                    [&](const OptionRule& o) { return o.name == given.first; });
      if (opt->budgetsOnly && records != "budgets") {
        return fail(usage(name + ": --" + given.first + " is for budgets only"));
      }
    }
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
