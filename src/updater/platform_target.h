#pragma once
// What an update looks like on this platform: the release's platform name,
// how the downloaded executable is named, its header, and the file name the
// installed program must have for the updater to replace it.

#include <string>
#include <string_view>

namespace qv::updater {

inline constexpr std::string_view kPlatform = "linux-amd64";
// The executable header: 0x7F 'E' 'L' 'F'.
inline constexpr std::string_view kExecutableMagic =
    "\x7f"
    "ELF";
inline constexpr std::string_view kNotAnExecutable = "no es un ejecutable Linux";
inline constexpr std::string_view kInstalledName = "vantrel-server";
inline constexpr std::string_view kInstallAsInstalledName = "instale como vantrel-server antes de actualizar";
// Helpers are copies of the installed program; they carry no extension here.
inline constexpr std::string_view kHelperPrefix = "quorvane-updater-";

// The release's artifact name for its digest: the digest alone here.
inline std::string ArtifactName(std::string_view sha256) { return std::string(sha256); }

}  // namespace qv::updater
