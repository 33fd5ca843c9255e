/*
 * Builds the service over one open store and fills the router with its endpoints. The initializer
 * list makes the repositories and then the services and handlers built from them; the body
 * registers each endpoint through one local helper. That helper works in layers: the handler
 * method innermost, a change notice around it unless the pattern is a GET, the token check around
 * both, and the caller's wrapper, if given, outermost. The registered functions point back into
 * this object, so the router may be used only while the graph lives.
 */
#include "app/service_graph.hpp"

#include <string_view>
#include <utility>

#include "http/outlet_batch.hpp"

namespace vantrel::app {

namespace {

// A route's target: the named method bound to the one shared handler object.
template <class H, class M>
http::HandlerFn bind(const H& handler, M method) {
  // Keeps a reference to the handler and a copy of the method pointer, so the handler must outlive
  // the function returned. A temporary handler would leave the reference dangling; the ones passed
  // below are members of the graph. The handler is const here, so the method must be a const one.
  return [&handler, method](http::Response& w, http::Request& r) { (handler.*method)(w, r); };
}

// The live streams' fan-out is one batch of outlet sends: each I/O loop's writer is handed its
// streams' parts at once.
service::AlertFeedSettings alertFeedSettings() {
  service::AlertFeedSettings s;
  s.fanOut = [](const std::function<void()>& sends) {
    // The batch works by its lifetime: it has to exist before sends() runs and ends at the closing
    // brace, also when sends() throws.
    const http::OutletBatch batch;
    sends();
  };
  return s;
}

}  // namespace

// Members are initialized in the order the class declares them, not the order of this list, so
// each may use only those declared above it: varianceHandler_ takes the address of reportCache_,
// which is declared just before it. Destruction runs the other way, so router_, declared last,
// goes before the handlers its functions refer to.
ServiceGraph::ServiceGraph(store::Db& db, const RouteWrapper& wrap, Access access,
                           service::WebhookSettings webhooks)
    : referenceRepo_(db),
      referenceHandler_(referenceRepo_),
      budgetRepo_(db),
      actualsRepo_(db),
      budgetService_(budgetRepo_),
      varianceService_(budgetRepo_, actualsRepo_),
      budgetHandler_(budgetService_, budgetRepo_),
      actualsHandler_(actualsRepo_),
      varianceHandler_(varianceService_, &reportCache_),
      alertFeed_(varianceService_, alertFeedSettings()),
      alertStreamHandler_(alertFeed_),
      reportRepo_(db),
      reportService_(reportRepo_),
      reportsHandler_(reportService_, &reportCache_),
      health_(db),
      tokenRepo_(db),
      auth_(db, tokenRepo_, access == Access::kTokens),
      lockRepo_(db),
      locksHandler_(lockRepo_),
      auditRepo_(db),
      auditHandler_(auditRepo_),
      webhookRepo_(db),
      webhookService_(webhookRepo_, varianceService_, std::move(webhooks)),
      webhooksHandler_(webhookService_, webhookRepo_) {
  using handler::ActualsHandler;
  using handler::BudgetHandler;
  using handler::HealthHandler;
  using handler::ReferenceHandler;
  using handler::ReportsHandler;
  using handler::VarianceHandler;
  // A path no route takes is behind the token check too: the router's own answers would
  // otherwise tell anyone which paths exist.
  router_.gateOwnAnswers(
      [this](http::Response& w, http::Request& r) { return auth_.admitUnrouted(w, r); });
  // Every route behind the token check, which knows the role each pattern needs. A change
  // that succeeded may have moved alerts: the live streams look again, and it wakes the
  // webhook dispatcher.
  auto route = [&](const char* pattern, http::HandlerFn fn) {
    // The pattern's first word is the method: "POST /api/v1/locks" gets the change notice, "GET
    // /api/v1/locks" does not.
    if (!std::string_view(pattern).starts_with("GET ")) {
      // The capture moves the target out of `fn` before the new function is assigned to it, so the
      // new function holds the handler and not itself.
      fn = [this, fn = std::move(fn)](http::Response& w, http::Request& r) {
        fn(w, r);
        // Tested after the handler returns, when the status is set: 201 or 204 gives notice, 404
        // or 500 does not. Only the status counts, so making a webhook gives notice too.
        if (w.status >= 200 && w.status < 300) {
          alertFeed_.notifyChange();
          webhookService_.Notify();
        }
      };
    }
    // The guard goes around the notice, so a request it turns away reaches neither the handler nor
    // the notice.
    fn = auth_.guard(pattern, std::move(fn));
    // An empty `wrap` leaves the guarded function as it is. A given one is called once for each
    // route, during construction only, and what it returns sees the request before the token
    // check.
    router_.handle(pattern, wrap ? wrap(std::move(fn)) : std::move(fn));
  };
  // This must be a reference, like the other short names below: bind() keeps a reference to what
  // it is given, and a local copy would be gone once the constructor returns.
  const auto& ref = referenceHandler_;
  route("POST /api/v1/departments", bind(ref, &ReferenceHandler::CreateDepartment));
  route("GET /api/v1/departments", bind(ref, &ReferenceHandler::ListDepartments));
  route("DELETE /api/v1/departments/{id}", bind(ref, &ReferenceHandler::DeleteDepartment));
  route("POST /api/v1/gl-accounts", bind(ref, &ReferenceHandler::CreateGLAccount));
  route("GET /api/v1/gl-accounts", bind(ref, &ReferenceHandler::ListGLAccounts));
  route("DELETE /api/v1/gl-accounts/{id}", bind(ref, &ReferenceHandler::DeleteGLAccount));
  const auto& budgets = budgetHandler_;
  route("POST /api/v1/budgets", bind(budgets, &BudgetHandler::Create));
  route("GET /api/v1/budgets", bind(budgets, &BudgetHandler::List));
  route("GET /api/v1/budgets/{id}", bind(budgets, &BudgetHandler::Get));
  route("PUT /api/v1/budgets/{id}", bind(budgets, &BudgetHandler::Update));
  route("DELETE /api/v1/budgets/{id}", bind(budgets, &BudgetHandler::Delete));
  route("POST /api/v1/budgets/batch", bind(budgets, &BudgetHandler::ImportBatch));
  const auto& actuals = actualsHandler_;
  route("POST /api/v1/actuals/ingest", bind(actuals, &ActualsHandler::Ingest));
  route("POST /api/v1/actuals/batch", bind(actuals, &ActualsHandler::ImportBatch));
  route("GET /api/v1/actuals", bind(actuals, &ActualsHandler::List));
  route("GET /api/v1/actuals/{id}", bind(actuals, &ActualsHandler::Get));
  route("DELETE /api/v1/actuals/{id}", bind(actuals, &ActualsHandler::Delete));
  route("GET /api/v1/variance", bind(varianceHandler_, &VarianceHandler::Report));
  route("GET /api/v1/variance/alerts", bind(varianceHandler_, &VarianceHandler::Alerts));
  route("GET /api/v1/variance/alerts/stream",
        bind(alertStreamHandler_, &handler::AlertStreamHandler::Stream));
  route("GET /api/v1/reports/variance", bind(reportsHandler_, &ReportsHandler::Variance));
  route("GET /api/v1/reports/forecast", bind(reportsHandler_, &ReportsHandler::Forecast));
  route("GET /api/v1/reports/versions", bind(reportsHandler_, &ReportsHandler::Versions));
  route("POST /api/v1/locks", bind(locksHandler_, &handler::LocksHandler::Create));
  route("GET /api/v1/locks", bind(locksHandler_, &handler::LocksHandler::List));
  route("DELETE /api/v1/locks/{id}", bind(locksHandler_, &handler::LocksHandler::Delete));
  route("GET /api/v1/audit", bind(auditHandler_, &handler::AuditHandler::List));
  // A revert is a POST, so a successful one gives the change notice as well.
  route("POST /api/v1/change-sets/{id}/revert",
        bind(auditHandler_, &handler::AuditHandler::Revert));
  const auto& hooks = webhooksHandler_;
  route("POST /api/v1/webhooks", bind(hooks, &handler::WebhooksHandler::Create));
  route("GET /api/v1/webhooks", bind(hooks, &handler::WebhooksHandler::List));
  route("DELETE /api/v1/webhooks/{id}", bind(hooks, &handler::WebhooksHandler::Delete));
  route("GET /api/v1/webhooks/{id}/deliveries", bind(hooks, &handler::WebhooksHandler::Deliveries));
  // Health, the API document, the metrics and the dashboard are registered through the same
  // helper, so they get the guard like the data routes.
  route("GET /api/v1/health", bind(health_, &HealthHandler::Check));
  route("GET /api/v1/openapi.yaml", bind(document_, &DocumentHandler::Serve));
  route("GET /metrics", bind(metrics_, &MetricsHandler::Serve));
  route("GET /", bind(dashboard_, &DashboardHandler::Page));
  route("GET /assets/{file}", bind(dashboard_, &DashboardHandler::Asset));
}

}  // namespace vantrel::app
