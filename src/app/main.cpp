#include <malloc.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "updater/build_settings.h"

namespace qv::app {
// Generated for each executable (build_settings.cpp.in).
updater::BuildSettings CompiledBuildSettings();
}  // namespace qv::app

int main(int argc, char** argv) {
  // glibc gives each thread that allocates under contention an arena of
  // its own and rarely returns their memory: with a worker per request the
  // process would only grow. A few shared arenas keep it flat.
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::app::Run(args, qv::app::CompiledBuildSettings());
}
