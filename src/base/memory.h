#pragma once
// Room for answers of tens of megabytes. Fresh pages cost a fault each on
// first touch; a large buffer asks the kernel for huge pages instead, which
// takes hundreds of faults where it took tens of thousands.

#include <cstddef>
#include <string>

namespace qv::base {

// s.reserve(n), advising huge pages for the new room when it is large.
void ReserveLarge(std::string& s, std::size_t n);

}  // namespace qv::base
