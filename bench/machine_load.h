#pragma once
// The machine's load beside a benchmark's figures: a ratio measured while
// other programs held the processors says less about our side.

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

namespace qv::bench {

// The 1-minute load average (-1 when the system does not say).
inline double MachineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  if (!(in >> one)) return -1;
  return one;
}

// Counters "load_1m" (at the end of the run) and "cpus".
inline void ReportMachineLoad(benchmark::State& state) {
  state.counters["load_1m"] = MachineLoad();
  state.counters["cpus"] = static_cast<double>(std::thread::hardware_concurrency());
}

}  // namespace qv::bench
