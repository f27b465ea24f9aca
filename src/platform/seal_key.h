#pragma once
// The per-user key that seals stored credentials on this platform. It is 32
// random bytes kept in a 0600 file of the user's configuration folder, outside
// the data folder and therefore outside database backups: a copied database
// or backup cannot be opened without the user's own key file.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform {

inline constexpr std::size_t kSealKeySize = 32;

// $XDG_CONFIG_HOME/quorvane/seal.key, or $HOME/.config/quorvane/seal.key when
// XDG_CONFIG_HOME is unset or not absolute. Fails when neither is usable.
base::Result<std::string> DefaultSealKeyPath();

// The key stored at path. When the file does not exist it is created with a
// fresh random key: the folder with mode 0700, the file with mode 0600, and
// published atomically and exclusively (a concurrent creator's key wins and is
// read back). A file that is not a regular file owned by this user, that
// others may read or write, or that does not hold exactly 32 bytes is refused
// and left as it is.
base::Result<std::vector<std::uint8_t>> LoadOrCreateSealKey(const std::string& path);

}  // namespace qv::platform
