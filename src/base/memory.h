#pragma once
// Room for answers of tens of megabytes. Fresh pages cost a fault each on
// first touch; a large buffer asks the kernel for huge pages instead, which
// takes hundreds of faults where it took tens of thousands.

#include <cstddef>
#include <string>
#include "base/task_group.h"

namespace qv::base {

// Advises huge pages for the whole huge pages inside [data, data + bytes)
// when the range is large; a hint only, ignored where there are none.
void AdviseHugePages(const void* data, std::size_t bytes);

// s.reserve(n), advising huge pages for the new room when it is large.
void ReserveLarge(std::string& s, std::size_t n);

// Maps in the pages of a large range before their first write, on a thread
// of its own that works from the range's end back to its start, so the
// kernel's zeroing of fresh pages runs beside a caller that fills the range
// from its start. Touches no byte: the caller may write the range at once.
// Stops and is joined when destroyed. Does nothing for a small range or
// where the kernel cannot populate ahead.
class PrefaultBehind {
 public:
  PrefaultBehind(const void* data, std::size_t bytes);
  ~PrefaultBehind() = default;  // the thread stops and is joined
  PrefaultBehind(const PrefaultBehind&) = delete;
  PrefaultBehind& operator=(const PrefaultBehind&) = delete;

 private:
  TaskGroup worker_;
};

// Gives the pages the allocator holds free back to the system. A request
// that built and let go of hundreds of megabytes on many threads leaves
// them in the threads' allocation arenas otherwise, held for as long as the
// program runs. Costs a walk over the free memory: once per large request.
void ReturnFreedMemory();

// v.reserve(n) likewise, for long lists of large records.
template <class Vector>
void ReserveLarge(Vector& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  AdviseHugePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(*v.data()));
}

}  // namespace qv::base
