#pragma once
#include <span>

#include "base/embedded.h"

namespace qv::detracciones {

// The files of src/detracciones/data, built into the executable.
std::span<const base::EmbeddedFile> EmbeddedTables();

}  // namespace qv::detracciones
