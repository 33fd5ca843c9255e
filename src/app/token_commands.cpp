/*
 * Turns the "token" arguments into a checked command line and then carries it out on the command's
 * store. The parser settles the operand layout that the runner relies on: the subcommand first,
 * then the name, then for create the role. The runner opens and migrates the store, builds a token
 * service over it and branches on the subcommand. Results go to standard output and remarks to
 * standard error, so a script can capture the results alone.
 */
#include "app/token_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/config.hpp"
#include "app/store_open.hpp"
#include "app/tokens.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/token_repo.hpp"

namespace vantrel::app {
namespace {

Error usage(std::string text) {
  return Error("token: " + std::move(text));
}

int failed(const std::string& text) {
  std::fprintf(stderr, "vantrel: token: %s\n", text.c_str());
  return 1;
}

}  // namespace

Result<CommandLine> parseTokenCommand(const std::vector<std::string_view>& args) {
  CommandLine line;
  line.kind = CommandKind::kToken;
  std::optional<std::string> role;
  // Starts at 1 because args[0] is the word "token" itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--role" || arg.starts_with("--role=")) {
      if (role) return fail(usage("--role given twice"));
      if (arg == "--role") {
        if (i + 1 >= args.size()) return fail(usage("--role needs a value"));
        // Takes the next argument whatever it looks like and steps over it, so "--role --x" gives
        // the role "--x", which the check for create then refuses.
        role = std::string(args[++i]);
      } else {
        // 7 is the length of "--role=", so "--role=read" gives "read". "--role=" gives an empty
        // role, which still counts as given.
        role = std::string(arg.substr(7));
      }
      continue;
    }
    // A lone "-" passes as an operand; anything longer that starts with a dash is taken for an
    // option.
    if (arg.starts_with("-") && arg.size() > 1) {
      return fail(usage("unknown option \"" + std::string(arg) + "\""));
    }
    line.operands.emplace_back(arg);
  }
  if (line.operands.empty()) return fail(usage("missing create, list or revoke"));
  const std::string& sub = line.operands[0];
  // Counts the subcommand itself: 1 for list, 2 for a subcommand with a name. An unknown one also
  // gets 2, but is refused before the count is used.
  const std::size_t want = sub == "list" ? 1 : 2;
  if (sub != "create" && sub != "list" && sub != "revoke") {
    return fail(usage("unknown command \"" + sub + "\" (create, list or revoke)"));
  }
  if (line.operands.size() < want) return fail(usage(sub + ": missing NAME"));
  if (line.operands.size() > want) {
    // operands[want] is the first one too many: "list x" has two where one is wanted, so "x" is
    // named.
    return fail(usage(sub + ": unexpected argument \"" + line.operands[want] + "\""));
  }
  if (sub == "create") {
    if (!role) return fail(usage("create: missing --role read|write|admin"));
    if (!parseRole(*role)) {
      return fail(usage("create: --role must be read, write or admin, not \"" + *role + "\""));
    }
    // Added after the count check, which would otherwise take the role for a surplus argument.
    // Growing the operands may move them, so `sub` must not be read after this.
    line.operands.push_back(*role);
  } else if (role) {
    return fail(usage(sub + ": --role is for create only"));
  }
  return line;
}

int runToken(const CommandLine& line) {
  // With DATABASE_URL the tokens are made in that PostgreSQL database.
  const std::string path = commandStoreName(readDbPath());
  // A token made in a file the service does not use secures nothing, so a new file is named
  // as such (a mistyped DB_PATH shows at once).
  std::error_code ec;
  // Asked before the store is opened, as opening may create the file. A "file:" path is a URI and
  // not a plain file name, so it is not looked up, and a failed lookup does not count as new.
  const bool fresh = readDatabaseUrl().empty() && !path.starts_with("file:") &&
                     !std::filesystem::exists(path, ec) && !ec;
  // The token table may be new to this file: the file is brought to this release's schema
  // first, as the service does when it starts.
  auto connected = openCommandStore(path);
  if (!connected) return failed(path + ": " + connected.error().text);
  // `connected` owns the store; `db`, `repo` and `tokens` depend on it and must not outlive it.
  store::Db& db = **connected;
  const store::TokenRepo repo(db);
  const TokenService tokens(repo);
  const Context ctx;
  const std::string& sub = line.operands.at(0);
  if (sub == "create") {
    const std::string& name = line.operands.at(1);
    // Dereferenced without a test because parseTokenCommand has already accepted this role.
    const Role role = *parseRole(line.operands.at(2));
    auto token = tokens.Create(ctx, name, role);
    if (!token) return failed(token.error().text);
    // The token is alone on standard output, and is flushed so that it comes before the remark
    // when both streams go to one place.
    std::printf("%s\n", token->c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "vantrel: token \"%s\" (%s) created in %s%s; it is shown only this once. Send "
                 "it as \"Authorization: Bearer <token>\".\n",
                 name.c_str(), std::string(roleName(role)).c_str(), path.c_str(),
                 fresh ? ", a new database file" : "");
    return 0;
  }
  if (sub == "list") {
    auto list = tokens.List(ctx);
    if (!list) return failed(list.error().text);
    for (const model::TokenInfo& t : *list) {
      std::printf("%s\t%s\t%s\n", t.Name.c_str(), t.Role.c_str(), t.CreatedAt.c_str());
    }
    if (list->empty()) {
      std::fprintf(stderr, "vantrel: no API tokens: the service needs none\n");
    }
    return 0;
  }
  const std::string& name = line.operands.at(1);
  if (auto revoked = tokens.Revoke(ctx, name); !revoked) return failed(revoked.error().text);
  std::fprintf(stderr, "vantrel: token \"%s\" revoked\n", name.c_str());
  return 0;
}

}  // namespace vantrel::app
