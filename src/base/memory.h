#pragma once
// Room for answers of tens of megabytes. Fresh pages cost a fault each on
// first touch; a large buffer asks the kernel for huge pages instead, which
// takes hundreds of faults where it took tens of thousands.

#include <cstddef>
#include <string>

namespace qv::base {

// Advises huge pages for the whole huge pages inside [data, data + bytes)
// when the range is large; a hint only, ignored where there are none.
void AdviseHugePages(const void* data, std::size_t bytes);

// s.reserve(n), advising huge pages for the new room when it is large.
void ReserveLarge(std::string& s, std::size_t n);

// v.reserve(n) likewise, for long lists of large records.
template <class Vector>
void ReserveLarge(Vector& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  AdviseHugePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(*v.data()));
}

}  // namespace qv::base
