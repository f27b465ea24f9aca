#include <string>
#include <vector>

#include "app/run.h"

#ifndef QV_BUILD_SEQUENCE
#define QV_BUILD_SEQUENCE "0"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::app::Run(args, QV_BUILD_SEQUENCE);
}
