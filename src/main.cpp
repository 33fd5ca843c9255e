// The service process: the command line, then (without a command, or with "serve")
// configuration, log, store, object graph, routes, server and signals. It holds no business
// rule; every failure that ends the service is logged here.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/command_line.hpp"
#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/logger.hpp"
#include "app/process_limits.hpp"
#include "app/request_log.hpp"
#include "app/request_observer.hpp"
#include "app/service_graph.hpp"
#include "app/signal_queue.hpp"
#include "app/token_commands.hpp"
#include "http/server.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/pg_migrate.hpp"

using namespace vantrel;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{15};

// DB_POOL_SIZE: a whole number from 1 to 1000, nothing else.
std::optional<std::size_t> parsePoolSize(const std::string& text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1000) return {};
  return n;
}

// Serves the API until SIGINT or SIGTERM: what the binary does without a command.
int serve() {
  app::Logger logger;
  app::raiseOpenFileLimit();
  app::returnLargeBlocksOnFree();
  const std::string databaseUrl = app::readDatabaseUrl();
  // The start line names the file, or only the engine: a URL may hold a password.
  const std::string dbPath = databaseUrl.empty() ? app::readDbPath() : "postgresql";

  std::optional<std::size_t> poolSize;
  if (!databaseUrl.empty()) {
    poolSize = parsePoolSize(app::readDbPoolSize());
    if (!poolSize) {
      logger.error("failed to open database",
                   {{"error", "DB_POOL_SIZE must be a whole number from 1 to 1000"}});
      return 1;
    }
  }
  auto connected = databaseUrl.empty() ? store::Connect(Context{}, dbPath)
                                       : store::ConnectPostgres(
                                             Context{}, store::PgSettings{databaseUrl, *poolSize});
  if (!connected) {
    logger.error("failed to open database", {{"error", connected.error().text}});
    return 1;
  }
  store::Db& db = **connected;

  auto migrated =
      db.engine() == store::EngineKind::kPostgres ? store::MigratePostgres(db) : store::Migrate(db);
  if (!migrated) {
    logger.error("migration failed", {{"error", migrated.error().text}});
    _exit(1);
  }

  // The object graph and its routes: each object made once, holding only what its constructor
  // was given.
  service::WebhookSettings webhooks;
  webhooks.hosts = service::WebhookHosts::parse(app::readWebhookHosts());
  webhooks.client.caFile = app::readWebhookCaFile();
  webhooks.onError = [&logger](std::string_view what, std::string_view error) {
    logger.error(what, {{"error", error}});
  };
  app::ServiceGraph graph(db, {}, app::ServiceGraph::Access::kTokens, std::move(webhooks));

  const std::string port = app::readPort();
  const std::string host = app::readHost();
  // The request log is off unless asked for: the default log is the service's events only.
  std::optional<app::RequestLog> requestLog;
  if (app::readLogRequests()) requestLog.emplace(logger);
  app::RequestObserver observer(graph.router().patterns(), requestLog ? &*requestLog : nullptr);
  http::ServerSettings settings;
  settings.observer = &observer;

  // From here on SIGINT and SIGTERM are taken only by the wait below; every thread started
  // later inherits the blocked mask.
  app::SignalQueue signals;
  signals.subscribe();
  if (auto started = graph.webhooks().Start(); !started) {
    logger.error("webhooks cannot start", {{"error", started.error().text}});
    _exit(1);
  }

  // With API tokens in force the start line says so, after the attributes it always had.
  const auto anyToken = graph.auth().inForce(Context{});
  const bool tokens = anyToken && *anyToken;

  http::Server server(settings, graph.router());
  std::thread listener([&] {
    if (host.empty() && !tokens) {
      logger.info("server starting", {{"port", port}, {"db", dbPath}});
    } else if (host.empty()) {
      logger.info("server starting", {{"port", port}, {"db", dbPath}, {"auth", "tokens"}});
    } else if (!tokens) {
      logger.info("server starting", {{"port", port}, {"db", dbPath}, {"host", host}});
    } else {
      logger.info("server starting",
                  {{"port", port}, {"db", dbPath}, {"host", host}, {"auth", "tokens"}});
    }
    if (auto served = server.listenAndServe(host, port); !served) {
      logger.error("server error", {{"error", served.error().text}});
      _exit(1);
    }
  });

  signals.wait();
  logger.info("shutting down gracefully");
  const bool drained = server.shutdown(kShutdownDeadline);
  // The feed's and the webhooks' threads read the store: they stop before it closes.
  graph.alertFeed().stop();
  graph.webhooks().Stop();
  db.close();
  if (!drained) {
    // Requests still running past the deadline are cut off by the end of the process.
    _exit(0);
  }
  listener.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto line = app::parseCommandLine(argc, argv);
  if (!line) {
    std::fprintf(stderr, "vantrel: %s (see \"vantrel --help\")\n", line.error().text.c_str());
    return 2;
  }
  switch (line->kind) {
    case app::CommandKind::kServe:
      return serve();
    case app::CommandKind::kHelp:
      std::fwrite(app::usageText().data(), 1, app::usageText().size(), stdout);
      return 0;
    case app::CommandKind::kVersion:
      std::printf("%s\n", app::versionLine().c_str());
      return 0;
    case app::CommandKind::kBackup:
      return app::runBackup(*line);
    case app::CommandKind::kCheck:
      return app::runCheck(*line);
    case app::CommandKind::kImport:
      return app::runImport(*line);
    case app::CommandKind::kExport:
      return app::runExport(*line);
    case app::CommandKind::kToken:
      return app::runToken(*line);
  }
  return 2;
}
