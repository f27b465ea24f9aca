#pragma once
// The three texts fixed into each executable when it is built (see the
// generated build_settings source of src/app). Nothing at run time adds
// or replaces a trusted key: no flag, environment variable, file or answer.

#include <string>

namespace qv::updater {

struct BuildSettings {
  std::string BuildSequence;        // decimal release sequence of this executable
  std::string RequireAuthenticode;  // only exactly "true" switches it on
  std::string PublicKey;            // comma-separated Base64 Ed25519 keys; "" = not configured
};

}  // namespace qv::updater
