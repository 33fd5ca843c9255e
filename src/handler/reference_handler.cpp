// Placeholder until these endpoints land.
#include "handler/reference_handler.hpp"

namespace vantrel::handler {
void ReferenceHandler::CreateDepartment(http::Response& w, http::Request&) const { w.status = 501; }
void ReferenceHandler::ListDepartments(http::Response& w, http::Request&) const { w.status = 501; }
void ReferenceHandler::DeleteDepartment(http::Response& w, http::Request&) const { w.status = 501; }
void ReferenceHandler::CreateGLAccount(http::Response& w, http::Request&) const { w.status = 501; }
void ReferenceHandler::ListGLAccounts(http::Response& w, http::Request&) const { w.status = 501; }
void ReferenceHandler::DeleteGLAccount(http::Response& w, http::Request&) const { w.status = 501; }
}  // namespace vantrel::handler
