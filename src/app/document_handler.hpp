#pragma once
// DocumentHandler: GET /api/v1/openapi.yaml, the API document built into the binary.

#include "http/request.hpp"

namespace vantrel::app {

class DocumentHandler {
 public:
  // 200 with the document as YAML (application/yaml, UTF-8).
  void Serve(http::Response& w, http::Request& r) const;
};

}  // namespace vantrel::app
