/*
 * Cuts the page-fault cost of large buffers with Linux memory advice, and has the allocator hand
 * free memory back. Ranges under 8 MiB are left alone.
 */
#include "base/memory.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace qv::base {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{8} << 20;

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) {
  if (bytes < kLarge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward, so the advice never reaches memory outside the range: 8 MiB starting at address
  // 1 MiB gives from = 2 MiB and to = 8 MiB, 6 MiB advised.
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

PrefaultBehind::PrefaultBehind(const void* data, std::size_t bytes) {
  if (bytes < kLarge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Whole huge pages: the few pages at the edges fault as they are written.
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHugePage - 1);
  if (to <= from) return;
  worker_.Start([from, to](std::stop_token stop) {
    // Works one huge page at a time, so a stop request waits for at most the step in progress.
    for (std::uintptr_t end = to; end > from && !stop.stop_requested(); end -= kHugePage) {
      if (::madvise(reinterpret_cast<void*>(end - kHugePage), kHugePage, MADV_POPULATE_WRITE) != 0) return;
    }
  });
}

void ReserveLarge(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  AdviseHugePages(s.data() + s.size(), s.capacity() - s.size());
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qv::base
