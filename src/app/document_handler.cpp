/*
 * Answers each request with the built-in API document, copied whole into the response body.
 */
#include "app/document_handler.hpp"

#include "app/openapi_document.hpp"

namespace vantrel::app {

void DocumentHandler::Serve(http::Response& w, http::Request&) const {
  w.status = 200;
  w.setHeader("Content-Type", "application/yaml; charset=utf-8");
  w.body.assign(openApiDocument());
}

}  // namespace vantrel::app
