// Placeholder until the reference repository lands.
#include "store/reference_repo.hpp"

namespace vantrel::store {
Result<Department> ReferenceRepo::CreateDepartment(const Context&, const Department&) const {
  return fail("not implemented");
}
Result<std::vector<Department>> ReferenceRepo::ListDepartments(const Context&) const {
  return fail("not implemented");
}
Result<void> ReferenceRepo::DeleteDepartment(const Context&, std::int64_t) const {
  return fail("not implemented");
}
Result<GLAccount> ReferenceRepo::CreateGLAccount(const Context&, const GLAccount&) const {
  return fail("not implemented");
}
Result<std::vector<GLAccount>> ReferenceRepo::ListGLAccounts(const Context&) const {
  return fail("not implemented");
}
Result<void> ReferenceRepo::DeleteGLAccount(const Context&, std::int64_t) const {
  return fail("not implemented");
}
}  // namespace vantrel::store
