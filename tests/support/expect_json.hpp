#pragma once
// Checks of the API's JSON answers, as every endpoint test makes them.

#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace vantrel::support {

// The exchange worked, with `status`, exactly one Content-Type "application/json", and a body
// that ends its document with one line feed.
void expectJSONAnswer(const HttpResponse& res, int status);
// That, and the whole body is `body` (its closing line feed included).
void expectJSON(const HttpResponse& res, int status, const std::string& body);
// A bare 204: no body and no Content-Type.
void expectDeleted(const HttpResponse& res);

// The API's error body for `message` (which needs no escaping), with its line feed.
std::string errorJSON(std::string_view message);

}  // namespace vantrel::support
