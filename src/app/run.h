#pragma once
#include <string>
#include <vector>

namespace qv::app {

// The entry point: returns the process exit status (0 after a normal
// shutdown, 1 after a fatal start-up failure, 2 for a bad command line).
// build_sequence: the build's sequence number as text (the self-updater's
// and the single instance's notion of newer builds).
int Run(const std::vector<std::string>& args, const std::string& build_sequence);

}  // namespace qv::app
