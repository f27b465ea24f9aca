#include <malloc.h>

#include <string>
#include <vector>

#include "app/run.h"

#ifndef QV_BUILD_SEQUENCE
#define QV_BUILD_SEQUENCE "0"
#endif

int main(int argc, char** argv) {
  // glibc gives each thread that allocates under contention an arena of
  // its own and rarely returns their memory: with a worker per request the
  // process would only grow. A few shared arenas keep it flat.
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::app::Run(args, QV_BUILD_SEQUENCE);
}
