#pragma once
// Pieces the tax handlers share.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "net/server.h"

namespace qv::api {
class Server;
}

namespace qv::taxes {

inline constexpr std::size_t kPreliminarLimit = std::size_t{16} << 20;
inline constexpr std::size_t kRecalculateLimit = std::size_t{2} << 20;
inline constexpr std::size_t kVersionLimit = std::size_t{2} << 20;
inline constexpr std::size_t kReconcileLimit = std::size_t{2} << 20;
inline constexpr std::size_t kPaymentLinkLimit = std::size_t{8} << 10;
inline constexpr std::size_t kUploadPdtLimit = std::size_t{16} << 20;
inline constexpr std::size_t kUploadPaymentLimit = std::size_t{20} << 20;
// The uploads' refusals of a body over their limits.
inline constexpr std::string_view kUploadPdtTooLarge = "Error al parsear formulario multipart: el cuerpo excede 16 MB";
inline constexpr std::string_view kUploadPaymentTooLarge = "Constancia demasiado grande o formulario inválido";

// The workspace's clock ("today" in Peru, evidence times).
base::Clock& taxClock(const api::Server& s);

// {"success": true} plus the given members.
base::Json okAnswer();

}  // namespace qv::taxes
