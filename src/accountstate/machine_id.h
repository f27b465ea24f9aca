#pragma once
// The machine identifier: 32 lower-case hexadecimal characters that stay the
// same for a computer from one run to the next. It is derived from the
// system's UUID, or, when there is none, from host name, user name and
// architecture. It also feeds the entropy of the credential protector.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::accountstate {

// Hashed in front of both identifiers (12 ASCII characters).
inline constexpr std::string_view kMachineLabel = "quorvane-mid";
static_assert(kMachineLabel.size() == 12);

// The identifier of a UUID text: SHA-256 of label + text, first 16 bytes in hex.
std::string MachineIDFromUUID(std::string_view uuid);

// The system UUID of this computer. On Linux that is /etc/machine-id (a
// stable 128-bit identifier readable without root); path is for tests.
base::Result<std::string> machineUUID(const std::string& path);
base::Result<std::string> machineUUID();

// The identifier from host name, user name and architecture.
std::string FallbackMachineID();

// This computer's identifier; the fallback when the UUID source gives none.
// The source's error is not reported: only an empty answer counts.
using UUIDSource = std::function<base::Result<std::string>()>;
std::string getMachineID(const UUIDSource& source);
std::string getMachineID();

}  // namespace qv::accountstate
