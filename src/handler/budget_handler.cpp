// Placeholder until these endpoints land.
#include "handler/budget_handler.hpp"

namespace vantrel::handler {
void BudgetHandler::Create(http::Response& w, http::Request&) const { w.status = 501; }
void BudgetHandler::Update(http::Response& w, http::Request&) const { w.status = 501; }
void BudgetHandler::Delete(http::Response& w, http::Request&) const { w.status = 501; }
}  // namespace vantrel::handler
