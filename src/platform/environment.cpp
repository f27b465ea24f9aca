/*
 * Reads a variable through getenv, copying the name because a string_view may lack its terminator.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace qv::platform {

std::string EnvironmentVariable(std::string_view name) {
  const std::string var(name);
  const char* v = std::getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace qv::platform
