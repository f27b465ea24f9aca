#pragma once
#include <span>
#include <string_view>

namespace qv::base {

// A file carried inside the executable, generated at build time.
struct EmbeddedFile {
  std::string_view name;  // relative to the embedded folder, "/" separated
  std::string_view data;
};

// The bytes of the named file; empty when the set has no such file.
inline std::string_view FindEmbeddedFile(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return f.data;
  }
  return {};
}

}  // namespace qv::base
