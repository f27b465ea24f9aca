#pragma once
#include <span>

#include "base/embedded.h"

namespace qv::app {

using base::EmbeddedFile;

// The web interface built into the executable (names relative to web/static).
std::span<const EmbeddedFile> EmbeddedStaticFiles();

}  // namespace qv::app
