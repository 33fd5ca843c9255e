#pragma once
// The period lock endpoints: POST /api/v1/locks (201 with the lock; 409 when that lock exists),
// GET /api/v1/locks and DELETE /api/v1/locks/{id} (204; 404 for an unknown id). And the
// answer every changing endpoint gives a change that a lock refused.

#include "core/error.hpp"
#include "http/request.hpp"
#include "store/lock_repo.hpp"

namespace vantrel::handler {

class LocksHandler {
 public:
  explicit LocksHandler(const store::LockRepo& repo) : repo_(repo) {}

  void Create(http::Response& w, http::Request& r) const;
  void List(http::Response& w, http::Request& r) const;
  void Delete(http::Response& w, http::Request& r) const;

 private:
  const store::LockRepo& repo_;
};

// Answers 409 {"error":"fiscal month 2026-03 is locked"} when `e` is a change refused for a
// locked month; false (nothing answered) for any other error.
bool answerLockRefusal(http::Response& w, const Error& e);

}  // namespace vantrel::handler
