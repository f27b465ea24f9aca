/*
 * Refuses every signature check with kUnavailable, without looking at the path.
 */
#include "platform/code_trust.h"

namespace qv::platform {

base::Status VerifyCodeSignature(const std::filesystem::path&) {
  return base::Fail(base::ErrorKind::kUnavailable, "firma de código no confiable: no disponible en esta plataforma");
}

}  // namespace qv::platform
