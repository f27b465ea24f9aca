#pragma once
// Release manifests and the executables they name: which signers are
// trusted, what a genuine manifest holds, and whether a file on disk is
// exactly the executable a release describes. Nothing here keeps state or
// changes a file; callers decide what to delete.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/build_settings.h"

namespace qv::updater {

inline constexpr std::size_t kMaxEnvelopeBytes = 65536;
// 128 MiB. Sanitizer builds, never released, weigh more than that with their
// checks' data; their update tests install each other, so they raise it.
#ifndef QV_MAX_UPDATE_BYTES
#define QV_MAX_UPDATE_BYTES 134217728
#endif
inline constexpr std::int64_t kMaxArtifactBytes = QV_MAX_UPDATE_BYTES;

struct Asset {
  std::string Artifact;
  std::string SHA256;
  std::int64_t Size = 0;
};

// The signed release metadata.
struct Release {
  std::string Version;
  std::int64_t Sequence = 0;
  std::string Platform;
  std::string Artifact;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string PublishedAt;  // as sent (RFC 3339)
  std::string Notes;
  bool Authenticode = false;
  std::optional<Asset> Installer;  // carried along, never fetched or run
};

using PublicKeyBytes = std::array<unsigned char, 32>;

// A key text (comma-separated padded Base64 Ed25519 keys) as the list of
// keys in their order; one bad piece, or none at all, fails the whole text.
base::Result<std::vector<PublicKeyBytes>> parsePublicKeys(std::string_view text);

// Checks a manifest envelope (raw bytes as received) against the keys of
// key_text and gives its release. `out` is filled on every path; use it
// only on success.
base::Status VerifyManifest(std::string_view envelope, std::string_view key_text, Release& out);

// Checks that the file at path is the executable the release describes:
// a regular file (links not followed) of the release's size, digest and
// executable header, and trusted code where the build or release asks.
base::Status VerifyArtifact(const std::filesystem::path& path, const Release& release, const BuildSettings& settings);

// The code-signature check of one file; runs only when the build's
// RequireAuthenticode is "true" or `required` is set.
base::Status verifyWindowsTrust(const std::filesystem::path& path, bool required, const BuildSettings& settings);

}  // namespace qv::updater
