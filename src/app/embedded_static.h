#pragma once
#include <span>
#include <string_view>

namespace qv::app {

struct EmbeddedFile {
  std::string_view name;  // relative to web/static, "/" separated
  std::string_view data;
};

// The web interface built into the executable.
std::span<const EmbeddedFile> EmbeddedStaticFiles();

}  // namespace qv::app
