// Placeholder until the budget repository lands.
#include "store/budget_repo.hpp"

namespace vantrel::store {
Result<model::Budget> BudgetRepo::Create(const Context&, const model::CreateBudgetRequest&) const {
  return fail("not implemented");
}
Result<model::Budget> BudgetRepo::Update(const Context&, std::int64_t,
                                         const model::UpdateBudgetRequest&) const {
  return fail("not implemented");
}
Result<void> BudgetRepo::Delete(const Context&, std::int64_t) const {
  return fail("not implemented");
}
Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context&, std::int64_t, std::int64_t,
                                                       std::string_view, std::string_view) const {
  return fail("not implemented");
}
}  // namespace vantrel::store
