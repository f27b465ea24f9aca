#include "platform/environment.h"

#include <cstdlib>

#include "base/strings.h"

namespace qv::platform {

std::string EnvironmentVariable(std::string_view name) {
  const std::string var(name);
  const char* v = std::getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

bool EnvironmentVariableSet(std::string_view name) { return !base::TrimSpace(EnvironmentVariable(name)).empty(); }

}  // namespace qv::platform
