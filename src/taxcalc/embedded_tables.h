#pragma once
#include <span>

#include "base/embedded.h"

namespace qv::taxcalc {

// The files of src/taxcalc/data, built into the executable.
std::span<const base::EmbeddedFile> EmbeddedTables();

}  // namespace qv::taxcalc
