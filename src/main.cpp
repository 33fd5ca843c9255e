// The service process: configuration, log, store, object graph, routes, server and signals.
// It holds no business rule; every failure that ends it is logged here.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/logger.hpp"
#include "app/signal_queue.hpp"
#include "handler/health_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/db.hpp"

using namespace vantrel;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{15};

template <class H, class M>
http::HandlerFn bind(H& handler, M method) {
  return [&handler, method](http::Response& w, http::Request& r) { (handler.*method)(w, r); };
}

}  // namespace

int main() {
  app::Logger logger;
  const std::string dbPath = app::readDbPath();

  auto connected = store::Connect(Context{}, dbPath);
  if (!connected) {
    logger.error("failed to open database", {{"error", connected.error().text}});
    return 1;
  }
  store::Db& db = **connected;

  if (auto migrated = store::Migrate(db); !migrated) {
    logger.error("migration failed", {{"error", migrated.error().text}});
    _exit(1);
  }

  handler::HealthHandler health(db);

  http::Router router;
  router.handle("GET /api/v1/health", bind(health, &handler::HealthHandler::Check));

  const std::string port = app::readPort();
  const http::ServerSettings settings;

  // From here on SIGINT and SIGTERM are taken only by the wait below; every thread started
  // later inherits the blocked mask.
  app::SignalQueue signals;
  signals.subscribe();

  http::Server server(settings, router);
  std::thread listener([&] {
    logger.info("server starting", {{"port", port}, {"db", dbPath}});
    if (auto served = server.listenAndServe(port); !served) {
      logger.error("server error", {{"error", served.error().text}});
      _exit(1);
    }
  });

  signals.wait();
  logger.info("shutting down gracefully");
  const bool drained = server.shutdown(kShutdownDeadline);
  db.close();
  if (!drained) {
    // Requests still running past the deadline are cut off by the end of the process.
    _exit(0);
  }
  listener.join();
  return 0;
}
