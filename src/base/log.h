#pragma once
// The process-wide log: "2026/03/05 14:07:09 mensaje", one line per event,
// no levels. Before a file is set lines go to standard error.

#include <cstdio>
#include <string_view>

namespace qv::base {

// Sends lines to file (not owned) and, when also_stdout, to standard output
// first. nullptr goes back to standard error.
void SetLogOutput(std::FILE* file, bool also_stdout);
void Log(std::string_view message);

}  // namespace qv::base
