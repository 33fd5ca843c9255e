#pragma once
// The budget endpoints: POST /api/v1/budgets, PUT and DELETE /api/v1/budgets/{id}.

#include "http/request.hpp"
#include "service/budget_service.hpp"

namespace vantrel::handler {

class BudgetHandler {
 public:
  explicit BudgetHandler(const service::BudgetService& svc) : svc_(svc) {}

  void Create(http::Response& w, http::Request& r) const;
  void Update(http::Response& w, http::Request& r) const;
  void Delete(http::Response& w, http::Request& r) const;

 private:
  const service::BudgetService& svc_;
};

}  // namespace vantrel::handler
