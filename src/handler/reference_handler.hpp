/*
 * Declares a handler whose const methods each take a request and a response to fill, and which
 * keeps one const repository reference, given at construction, for them.
 */
#pragma once
// The reference data endpoints: departments and GL accounts.

#include "http/request.hpp"
#include "store/reference_repo.hpp"

namespace vantrel::handler {

class ReferenceHandler {
 public:
  explicit ReferenceHandler(const store::ReferenceRepo& repo) : repo_(repo) {}

  void CreateDepartment(http::Response& w, http::Request& r) const;
  void ListDepartments(http::Response& w, http::Request& r) const;
  void DeleteDepartment(http::Response& w, http::Request& r) const;
  void CreateGLAccount(http::Response& w, http::Request& r) const;
  void ListGLAccounts(http::Response& w, http::Request& r) const;
  void DeleteGLAccount(http::Response& w, http::Request& r) const;

 private:
  // Borrowed, not owned: the repository must outlive the handler.
  const store::ReferenceRepo& repo_;
};

}  // namespace vantrel::handler
