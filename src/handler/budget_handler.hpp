#pragma once
// The budget endpoints: POST /api/v1/budgets, PUT and DELETE /api/v1/budgets/{id}, and the
// read-back and import of lines: GET /api/v1/budgets (a page or a CSV export) and
// /api/v1/budgets/{id}, POST /api/v1/budgets/batch.

#include "http/request.hpp"
#include "service/budget_service.hpp"
#include "store/budget_repo.hpp"

namespace vantrel::handler {

class BudgetHandler {
 public:
  // The reads and the batch import go straight to the repository.
  BudgetHandler(const service::BudgetService& svc, const store::BudgetRepo& repo)
      : svc_(svc), repo_(repo) {}

  void Create(http::Response& w, http::Request& r) const;
  void Update(http::Response& w, http::Request& r) const;
  void Delete(http::Response& w, http::Request& r) const;
  void ImportBatch(http::Response& w, http::Request& r) const;
  void List(http::Response& w, http::Request& r) const;
  void Get(http::Response& w, http::Request& r) const;

 private:
  const service::BudgetService& svc_;
  const store::BudgetRepo& repo_;
};

}  // namespace vantrel::handler
