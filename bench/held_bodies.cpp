// qv_memory_held_bodies [connections=64] [MiB=60] [server binary]: the
// held-bodies scenario alone (see held_bodies.h), its figure beside its
// target.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "held_bodies.h"

// Takes its arguments by position, so naming a server binary means giving both numbers first, then
// turns one run into a printed line and an exit status.
int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 60;
  const std::string server = argc > 3 ? argv[3] : QV_BENCH_SERVER_BIN;
  const qv::bench::HeldBodiesResult r = qv::bench::RunHeldBodies(server, connections, mib);
  // KiB to decimal MB, rounded down: 293,945 KiB is 300,999,680 bytes, so 300.
  const long rise_mb = (r.peak_kib - r.baseline_kib) * 1024 / 1000000;
  std::printf(
      "held bodies: %d connections x %zu MiB: +%ld MB (target at most +300 MB), %d held unanswered, "
      "other requests %s\n",
      connections, mib, rise_mb, r.accepted, r.answered_meanwhile ? "answered" : "NOT answered");
  // The held count doesn't affect the status; a server that never started leaves
  // answered_meanwhile false, hence 1.
  return r.answered_meanwhile && rise_mb <= 300 ? 0 : 1;
}
