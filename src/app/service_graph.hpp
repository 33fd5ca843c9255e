#pragma once
// ServiceGraph: the service's objects, each made once over the open store, and the route table
// that binds every endpoint to its handler method.

#include <functional>

#include "app/auth_guard.hpp"
#include "app/dashboard_handler.hpp"
#include "app/document_handler.hpp"
#include "app/metrics_handler.hpp"
#include "handler/actuals_handler.hpp"
#include "handler/alert_stream_handler.hpp"
#include "handler/audit_handler.hpp"
#include "handler/budget_handler.hpp"
#include "handler/health_handler.hpp"
#include "handler/locks_handler.hpp"
#include "handler/reference_handler.hpp"
#include "handler/reports_handler.hpp"
#include "handler/response_cache.hpp"
#include "handler/variance_handler.hpp"
#include "handler/webhooks_handler.hpp"
#include "http/router.hpp"
#include "service/alert_feed.hpp"
#include "service/budget_service.hpp"
#include "service/report_service.hpp"
#include "service/variance_service.hpp"
#include "service/webhook_service.hpp"
#include "store/actuals_repo.hpp"
#include "store/audit_repo.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "store/lock_repo.hpp"
#include "store/reference_repo.hpp"
#include "store/report_repo.hpp"
#include "store/token_repo.hpp"
#include "store/webhook_repo.hpp"

namespace vantrel::app {

class ServiceGraph {
 public:
  // Adapts each route's target before it is registered (a caller that must change what every
  // handler sees, such as a test driver, passes one).
  using RouteWrapper = std::function<http::HandlerFn(http::HandlerFn)>;

  // Who may use the routes: requests from the network show an API token while any exists;
  // the command line, which has the database file in hand, needs none.
  enum class Access { kTokens, kLocal };

  explicit ServiceGraph(store::Db& db, const RouteWrapper& wrap = {},
                        Access access = Access::kTokens, service::WebhookSettings webhooks = {});
  ServiceGraph(const ServiceGraph&) = delete;
  ServiceGraph& operator=(const ServiceGraph&) = delete;

  const http::Router& router() const { return router_; }
  // The check of API tokens in front of every route.
  const AuthGuard& auth() const { return auth_; }
  // The webhook dispatcher and senders: started by the service process only, stopped before
  // the store closes.
  service::WebhookService& webhooks() { return webhookService_; }
  // The live alert feed: stopped, like the webhooks, before the store closes.
  service::AlertFeed& alertFeed() { return alertFeed_; }

 private:
  const store::ReferenceRepo referenceRepo_;
  const handler::ReferenceHandler referenceHandler_;
  const store::BudgetRepo budgetRepo_;
  const store::ActualsRepo actualsRepo_;
  const service::BudgetService budgetService_;
  const service::VarianceService varianceService_;
  const handler::BudgetHandler budgetHandler_;
  const handler::ActualsHandler actualsHandler_;
  handler::ResponseCache reportCache_;
  const handler::VarianceHandler varianceHandler_;
  // Its thread starts with the first stream; it hears of every change a route commits.
  service::AlertFeed alertFeed_;
  const handler::AlertStreamHandler alertStreamHandler_;
  const store::ReportRepo reportRepo_;
  const service::ReportService reportService_;
  const handler::ReportsHandler reportsHandler_;
  const handler::HealthHandler health_;
  const DocumentHandler document_{};
  const DashboardHandler dashboard_{};
  const MetricsHandler metrics_;
  const store::TokenRepo tokenRepo_;
  const AuthGuard auth_;
  const store::LockRepo lockRepo_;
  const handler::LocksHandler locksHandler_;
  const store::AuditRepo auditRepo_;
  const handler::AuditHandler auditHandler_;
  const store::WebhookRepo webhookRepo_;
  service::WebhookService webhookService_;
  const handler::WebhooksHandler webhooksHandler_;
  http::Router router_;
};

}  // namespace vantrel::app
