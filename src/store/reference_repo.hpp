#pragma once
// ReferenceRepo: departments and GL accounts, created or updated by code, listed in code order
// and deleted by id.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/reference_records.hpp"

namespace vantrel::store {

class ReferenceRepo {
 public:
  explicit ReferenceRepo(Db& db) : db_(db) {}

  Result<Department> CreateDepartment(const Context& ctx, const Department& d) const;
  // All departments in code order; empty when there are none.
  Result<std::vector<Department>> ListDepartments(const Context& ctx) const;
  Result<void> DeleteDepartment(const Context& ctx, std::int64_t id) const;

  Result<GLAccount> CreateGLAccount(const Context& ctx, const GLAccount& a) const;
  Result<std::vector<GLAccount>> ListGLAccounts(const Context& ctx) const;
  Result<void> DeleteGLAccount(const Context& ctx, std::int64_t id) const;

 private:
  Result<Department> getDepartmentByCode(const Context& ctx, std::string_view code) const;
  Result<GLAccount> getGLAccountByCode(const Context& ctx, std::string_view code) const;

  Db& db_;
};

}  // namespace vantrel::store
