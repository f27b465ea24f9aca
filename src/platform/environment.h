#pragma once
// The process environment. Only the composition root reads it, once at
// start, and hands what it read to the packages.

#include <string>
#include <string_view>

namespace qv::platform {

// The value of the variable name, empty when it is unset. Any thread.
std::string EnvironmentVariable(std::string_view name);

}  // namespace qv::platform
