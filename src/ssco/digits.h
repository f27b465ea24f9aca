#pragma once
// Digit filter for identity numbers read from outside (RUCs, document
// numbers): whatever the source wrote around the digits is dropped.

#include <string>
#include <string_view>

namespace qv::ssco {

// The decimal digits of text, in order; digits of any script count and are
// kept as written. Everything else (and invalid UTF-8) is dropped.
std::string SoloDigitos(std::string_view text);

}  // namespace qv::ssco
