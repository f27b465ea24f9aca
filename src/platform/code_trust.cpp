#include "platform/code_trust.h"

namespace qv::platform {

base::Status VerifyCodeSignature(const std::filesystem::path&) {
  return base::Fail("firma de código no confiable: no disponible en esta plataforma");
}

}  // namespace qv::platform
