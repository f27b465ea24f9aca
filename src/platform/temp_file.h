#pragma once
// Unique temporary files: the name comes from a pattern whose last "*" is
// replaced by a random part, and the file is created exclusively (never an
// existing file, never through a link) with mode 0600.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

struct TempFile {
  int fd = -1;                 // open for writing; the caller closes it
  std::filesystem::path path;  // dir / pattern with the random part
  std::string random;          // the text that replaced "*"
};

// Creates dir/pattern ("update-*.partial") exclusively, mode 0600.
base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view pattern);

}  // namespace qv::platform
