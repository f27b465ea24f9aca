#pragma once
// Pieces the RER handlers share.

#include <cstddef>
#include <string_view>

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

}  // namespace qv::rer
