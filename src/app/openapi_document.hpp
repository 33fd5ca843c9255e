#pragma once
// The API document (docs/openapi.yaml) as built into the binary: the build turns the file into
// bytes of the program, so the service answers it without reading the disk.

#include <string_view>

namespace vantrel::app {

std::string_view openApiDocument();

}  // namespace vantrel::app
