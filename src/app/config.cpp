/*
 * Looks a setting up in the environment and returns it as a string of its own.
 */
#include "app/config.hpp"

#include <cstdlib>

namespace vantrel::app {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace vantrel::app
