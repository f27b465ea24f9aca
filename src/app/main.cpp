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
  // Left to itself glibc raises its trim threshold to twice the largest
  // block it mapped and freed (a 28 MB upload: 56 MB), so what a large
  // request frees after its last trim stays resident. Blocks up to its
  // usual ceiling come from the heap, and free memory beyond 8 MB at a
  // heap's top goes back as it is freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::app::Run(args, qv::app::CompiledBuildSettings());
}
