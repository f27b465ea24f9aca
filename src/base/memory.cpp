#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qv::base {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{8} << 20;

}  // namespace

void ReserveLarge(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  if (n < kLarge) return;
  // Only whole huge pages inside the buffer; the advice is a hint, and a
  // kernel without huge pages simply ignores it.
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data() + s.size());
  const auto end = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = end & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace qv::base
