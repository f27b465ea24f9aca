#pragma once
#include <string>
#include <vector>

namespace qv::app {

// The entry point: returns the process exit status (0 after a normal
// shutdown, 1 after a fatal start-up failure, 2 for a bad command line).
int Run(const std::vector<std::string>& args);

}  // namespace qv::app
