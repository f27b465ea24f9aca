#pragma once
// Finding and starting programs installed for the user (SUNAT's desktop
// declaration programs): the first of a list of install paths that holds a
// file, and a launcher that starts it in its own folder without waiting.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// The first path that exists and is not a folder.
std::optional<std::string> FirstExistingFile(const std::vector<std::string>& paths);

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Starts program with no arguments in workdir and returns once it runs.
  virtual base::Status Launch(const std::string& program, const std::string& workdir) = 0;
};

// Starts the program as a process of its own session, never waited for.
std::shared_ptr<ProgramLauncher> SystemProgramLauncher();

}  // namespace qv::platform
