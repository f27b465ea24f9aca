#pragma once
// Where this computer's identity comes from on Linux: the system's stable
// machine identifier (/etc/machine-id, readable without root), the host name,
// the user name and the processor architecture.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

inline constexpr std::string_view kMachineIDPath = "/etc/machine-id";

// The 32 hexadecimal characters of the machine-id file at path, lower-cased.
// A missing, unreadable, empty or malformed file (systemd writes
// "uninitialized" before first boot completes) is an error.
base::Result<std::string> ReadSystemMachineID(const std::string& path = std::string(kMachineIDPath));

// The host name, or "" when it cannot be read.
std::string HostName();

// The signed-in user's name: USERNAME when set and not empty, else USER,
// else "".
std::string UserName();

// The processor architecture under its conventional short name ("amd64",
// "arm64", "386", "arm", ...).
std::string_view ArchName();

}  // namespace qv::platform
