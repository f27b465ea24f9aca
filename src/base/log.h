#pragma once
// The process-wide log: "2026/03/05 14:07:09 mensaje", one line per event,
// no levels. Before a file is set lines go to standard error.

#include <cstdio>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// Sends lines to file (not owned) and, when also_stdout, to standard output
// first. nullptr goes back to standard error.
void SetLogOutput(std::FILE* file, bool also_stdout);
void Log(std::string_view message);

// Logs "context: cause" for a failure. LogIfFailed is for outcomes the
// caller survives (a cache, a mark redone later); its call site says why.
void LogError(std::string_view context, const Error& err);
template <class T>
void LogIfFailed(const std::expected<T, Error>& r, std::string_view context) {
  if (!r) LogError(context, r.error());
}

}  // namespace qv::base
