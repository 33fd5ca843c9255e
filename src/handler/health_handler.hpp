#pragma once
// The health check: pings the store with the request's context. Its two answers differ from the
// other endpoints' JSON answers: the failure is plain text and the success has no line feed.

#include "http/request.hpp"
#include "store/db.hpp"

namespace vantrel::handler {

class HealthHandler {
 public:
  explicit HealthHandler(store::Db& db) : db_(db) {}

  void Check(http::Response& w, http::Request& r) const;

 private:
  store::Db& db_;
};

}  // namespace vantrel::handler
