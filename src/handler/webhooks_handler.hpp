#pragma once
// The webhook endpoints: POST /api/v1/webhooks (201 with the webhook, never its secret; 400
// for a bad body, a URL whose host WEBHOOK_HOSTS does not list, or when webhooks are off),
// GET /api/v1/webhooks, DELETE /api/v1/webhooks/{id} (204; 404 for an unknown id) and
// GET /api/v1/webhooks/{id}/deliveries (the attempts in id order, paged by limit and after
// with a Link header to the next page).

#include "http/request.hpp"
#include "service/webhook_service.hpp"
#include "store/webhook_repo.hpp"

namespace vantrel::handler {

class WebhooksHandler {
 public:
  WebhooksHandler(const service::WebhookService& svc, const store::WebhookRepo& repo)
      : svc_(svc), repo_(repo) {}

  void Create(http::Response& w, http::Request& r) const;
  void List(http::Response& w, http::Request& r) const;
  void Delete(http::Response& w, http::Request& r) const;
  void Deliveries(http::Response& w, http::Request& r) const;

 private:
  const service::WebhookService& svc_;
  const store::WebhookRepo& repo_;
};

}  // namespace vantrel::handler
