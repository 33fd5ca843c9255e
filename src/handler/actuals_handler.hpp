#pragma once
// The ingest endpoint: POST /api/v1/actuals/ingest, straight to the repository.

#include "http/request.hpp"
#include "store/actuals_repo.hpp"

namespace vantrel::handler {

class ActualsHandler {
 public:
  explicit ActualsHandler(const store::ActualsRepo& repo) : repo_(repo) {}

  void Ingest(http::Response& w, http::Request& r) const;

 private:
  const store::ActualsRepo& repo_;
};

}  // namespace vantrel::handler
