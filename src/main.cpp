// The service process: configuration, log, store, object graph, routes, server and signals.
// It holds no business rule; every failure that ends it is logged here.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/logger.hpp"
#include "app/process_limits.hpp"
#include "app/signal_queue.hpp"
#include "handler/actuals_handler.hpp"
#include "handler/budget_handler.hpp"
#include "handler/health_handler.hpp"
#include "handler/reference_handler.hpp"
#include "handler/response_cache.hpp"
#include "handler/variance_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "service/budget_service.hpp"
#include "service/variance_service.hpp"
#include "store/actuals_repo.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "store/reference_repo.hpp"

using namespace vantrel;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{15};

// A route's target: the named method bound to the one shared handler object.
template <class H, class M>
http::HandlerFn bind(const H& handler, M method) {
  return [&handler, method](http::Response& w, http::Request& r) { (handler.*method)(w, r); };
}

}  // namespace

int main() {
  app::Logger logger;
  app::raiseOpenFileLimit();
  app::returnLargeBlocksOnFree();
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

  // The object graph: each object made once, holding only what its constructor was given.
  const store::ReferenceRepo referenceRepo(db);
  const handler::ReferenceHandler referenceHandler(referenceRepo);
  const store::BudgetRepo budgetRepo(db);
  const store::ActualsRepo actualsRepo(db);
  const service::BudgetService budgetService(budgetRepo);
  const service::VarianceService varianceService(budgetRepo, actualsRepo);
  const handler::BudgetHandler budgetHandler(budgetService);
  const handler::ActualsHandler actualsHandler(actualsRepo);
  handler::ResponseCache reportCache;
  const handler::VarianceHandler varianceHandler(varianceService, &reportCache);
  const handler::HealthHandler health(db);

  using handler::ActualsHandler;
  using handler::BudgetHandler;
  using handler::ReferenceHandler;
  using handler::VarianceHandler;
  http::Router router;
  router.handle("POST /api/v1/departments",
                bind(referenceHandler, &ReferenceHandler::CreateDepartment));
  router.handle("GET /api/v1/departments",
                bind(referenceHandler, &ReferenceHandler::ListDepartments));
  router.handle("DELETE /api/v1/departments/{id}",
                bind(referenceHandler, &ReferenceHandler::DeleteDepartment));
  router.handle("POST /api/v1/gl-accounts",
                bind(referenceHandler, &ReferenceHandler::CreateGLAccount));
  router.handle("GET /api/v1/gl-accounts",
                bind(referenceHandler, &ReferenceHandler::ListGLAccounts));
  router.handle("DELETE /api/v1/gl-accounts/{id}",
                bind(referenceHandler, &ReferenceHandler::DeleteGLAccount));
  router.handle("POST /api/v1/budgets", bind(budgetHandler, &BudgetHandler::Create));
  router.handle("PUT /api/v1/budgets/{id}", bind(budgetHandler, &BudgetHandler::Update));
  router.handle("DELETE /api/v1/budgets/{id}", bind(budgetHandler, &BudgetHandler::Delete));
  router.handle("POST /api/v1/actuals/ingest", bind(actualsHandler, &ActualsHandler::Ingest));
  router.handle("GET /api/v1/variance", bind(varianceHandler, &VarianceHandler::Report));
  router.handle("GET /api/v1/variance/alerts", bind(varianceHandler, &VarianceHandler::Alerts));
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
