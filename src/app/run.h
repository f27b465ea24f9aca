#pragma once
#include <string>
#include <vector>

#include "updater/build_settings.h"

namespace qv::app {

// The entry point: returns the process exit status (0 after a normal
// shutdown, 1 after a fatal start-up failure, 2 for a bad command line).
// settings: what this executable was built with (its sequence is the
// self-updater's and the single instance's notion of newer builds).
int Run(const std::vector<std::string>& args, const updater::BuildSettings& settings);

}  // namespace qv::app
