#pragma once
// The acting user of a request: the name that stores sign their history
// entries with. The session guard puts it into the request's context.

#include <string>
#include <string_view>

#include "base/context.h"

namespace qv::audit {

// Written when the context carries no actor.
inline constexpr std::string_view kNoActor = "SESION_EMPRESA";

// A derived context carrying the trimmed actor.
base::Context WithActor(const base::Context& ctx, std::string_view actor);

// The context's actor; "SESION_EMPRESA" when it carries none or only blanks.
std::string Actor(const base::Context& ctx);

}  // namespace qv::audit
