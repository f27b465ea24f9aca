#pragma once
// Bounded waits for tests: a condition checked until it holds or the limit
// passes. A test waits on what it needs to see, never for a fixed time.

#include <chrono>
#include <thread>

namespace qv::testsupport {

// True as soon as pred() holds; false once limit has passed without it.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace qv::testsupport
