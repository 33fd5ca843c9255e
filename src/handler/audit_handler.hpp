#pragma once
// The audit trail and change sets over HTTP: GET /api/v1/audit (the entries in id order, a
// page at a time, with a Link header to the next page when more remain) and
// POST /api/v1/change-sets/{id}/revert (200 with the new change set and the rows restored; 404
// for an unknown change set; 409 when later changes or a lock stand in the way).

#include "http/request.hpp"
#include "store/audit_repo.hpp"

namespace vantrel::handler {

class AuditHandler {
 public:
  explicit AuditHandler(const store::AuditRepo& repo) : repo_(repo) {}

  void List(http::Response& w, http::Request& r) const;
  void Revert(http::Response& w, http::Request& r) const;

 private:
  const store::AuditRepo& repo_;
};

}  // namespace vantrel::handler
