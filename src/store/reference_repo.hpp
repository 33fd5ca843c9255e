#pragma once
// ReferenceRepo: departments and GL accounts, created or updated by code, listed in code order
// and deleted by id.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// Called with each record a list reads, in order; the record is valid only during the call. An
// error stops the read and is returned unchanged.
template <class T>
using EachRecord = std::function<Result<void>(const T&)>;

class ReferenceRepo {
 public:
  explicit ReferenceRepo(Db& db) : db_(db) {}

  // Takes the record by value so its texts move into the answer instead of being copied.
  [[nodiscard]] Result<model::Department> CreateDepartment(const Context& ctx,
                                                           model::Department d) const;
  // All departments in code order; empty when there are none.
  [[nodiscard]] Result<std::vector<model::Department>> ListDepartments(const Context& ctx) const;
  // The same departments handed to `fn` one by one as they are read, so no list is held.
  [[nodiscard]] Result<void> EachDepartment(const Context& ctx,
                                            const EachRecord<model::Department>& fn) const;
  [[nodiscard]] Result<void> DeleteDepartment(const Context& ctx, std::int64_t id) const;

  [[nodiscard]] Result<model::GLAccount> CreateGLAccount(const Context& ctx,
                                                         model::GLAccount a) const;
  [[nodiscard]] Result<std::vector<model::GLAccount>> ListGLAccounts(const Context& ctx) const;
  [[nodiscard]] Result<void> EachGLAccount(const Context& ctx,
                                           const EachRecord<model::GLAccount>& fn) const;
  [[nodiscard]] Result<void> DeleteGLAccount(const Context& ctx, std::int64_t id) const;

 private:
  [[nodiscard]] Result<model::Department> getDepartmentByCode(const Context& ctx,
                                                              std::string_view code) const;
  [[nodiscard]] Result<model::GLAccount> getGLAccountByCode(const Context& ctx,
                                                            std::string_view code) const;

  Db& db_;
};

}  // namespace vantrel::store
