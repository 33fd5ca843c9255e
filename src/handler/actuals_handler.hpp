#pragma once
// The actuals endpoints: POST /api/v1/actuals/ingest and /api/v1/actuals/batch, GET
// /api/v1/actuals (a page or a CSV export) and /api/v1/actuals/{id}, DELETE
// /api/v1/actuals/{id}; straight to the repository.

#include "http/request.hpp"
#include "store/actuals_repo.hpp"

namespace vantrel::handler {

class ActualsHandler {
 public:
  explicit ActualsHandler(const store::ActualsRepo& repo) : repo_(repo) {}

  void Ingest(http::Response& w, http::Request& r) const;
  void ImportBatch(http::Response& w, http::Request& r) const;
  void List(http::Response& w, http::Request& r) const;
  void Get(http::Response& w, http::Request& r) const;
  void Delete(http::Response& w, http::Request& r) const;

 private:
  const store::ActualsRepo& repo_;
};

}  // namespace vantrel::handler
