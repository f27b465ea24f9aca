#pragma once
// Code-signature trust of an executable file. This platform has no system
// service that vouches for a program's publisher, so a check that is asked
// for fails closed: an update that must be signed is never installed here.

#include <filesystem>

#include "base/error.h"

namespace qv::platform {

// Always fails with "firma de código no confiable: no disponible en esta
// plataforma"; callers only ask when a signature is required.
base::Status VerifyCodeSignature(const std::filesystem::path& path);

}  // namespace qv::platform
