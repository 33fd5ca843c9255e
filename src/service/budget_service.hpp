#pragma once
// BudgetService: the business layer of the budget endpoints. It adds no rule of its own and
// hands every call to the repository unchanged.

#include <cstdint>

#include "store/budget_repo.hpp"

namespace vantrel::service {

class BudgetService {
 public:
  explicit BudgetService(const store::BudgetRepo& repo) : repo_(repo) {}

  [[nodiscard]] Result<model::Budget> Create(const Context& ctx,
                                             const model::CreateBudgetRequest& req) const {
    return repo_.Create(ctx, req);
  }
  [[nodiscard]] Result<model::Budget> Update(const Context& ctx, std::int64_t id,
                                             const model::UpdateBudgetRequest& req) const {
    return repo_.Update(ctx, id, req);
  }
  [[nodiscard]] Result<void> Delete(const Context& ctx, std::int64_t id) const {
    return repo_.Delete(ctx, id);
  }

 private:
  const store::BudgetRepo& repo_;
};

}  // namespace vantrel::service
