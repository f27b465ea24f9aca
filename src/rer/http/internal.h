#pragma once
// Pieces the RER handlers share.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace qv::rer {

inline constexpr std::size_t kObligationLimit = std::size_t{1} << 20;
inline constexpr std::size_t kLimitsLimit = std::size_t{1} << 20;
inline constexpr std::size_t kCloseLimit = std::size_t{1} << 20;
inline constexpr std::size_t kEvidenceFormLimit = std::size_t{20} << 20;
inline constexpr std::size_t kEvidenceFileLimit = std::size_t{20} << 20;
inline constexpr std::size_t kExportLimit = std::size_t{8} << 10;
inline constexpr std::size_t kVerifyLimit = std::size_t{100} << 20;
// Refusals of a body over the route's limit, as the handlers word them.
inline constexpr std::string_view kEvidenceFormTooLarge = "Formulario inválido o archivo excesivo";
inline constexpr std::string_view kVerifyTooLarge = "ZIP excesivo o ilegible";

// The body's first JSON value within limit as an object (null reads as an
// empty one); nothing when it is missing, malformed, too long or another
// kind of value.
std::optional<base::Json> decodeObjectBody(std::string_view body, std::size_t limit);

}  // namespace qv::rer
