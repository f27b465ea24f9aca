#pragma once
// Quoting what a person sent in the sentence that answers them.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::base {

// A value a person sent, fit to be quoted in a sentence that answers them:
// between «», control characters dropped, a malformed byte as U+FFFD, cut
// after max characters with "…".
std::string QuoteGiven(std::string_view s, std::size_t max = 40);

}  // namespace qv::base
