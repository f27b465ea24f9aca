#pragma once
// The journal's tables carried inside the executable (data/).
#include <span>

#include "base/embedded.h"

namespace qv::librodiario {

std::span<const base::EmbeddedFile> EmbeddedChartData();

}  // namespace qv::librodiario
