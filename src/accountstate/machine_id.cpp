#include "accountstate/machine_id.h"

#include <openssl/sha.h>

#include <cstdio>

#include "base/encoding.h"
#include "platform/machine_id.h"

namespace qv::accountstate {
namespace {

std::string hashID(std::string_view text) {
  std::string data(kMachineLabel);
  data.append(text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The first half of the digest is the identifier.
  return base::HexEncode(std::span<const std::uint8_t>(digest, 16));
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

base::Result<std::string> ParseSMBIOSUUID(std::span<const std::uint8_t> raw) {
  const size_t n = raw.size();
  if (n < 8 || n > kMaxSMBIOSSize) return base::Fail("SMBIOS no disponible");
  const std::uint64_t length = le32(raw.data() + 4);
  if (length > n - 8) return base::Fail("longitud SMBIOS inválida");

  const std::uint8_t* p = raw.data() + 8;
  size_t remaining = static_cast<size_t>(length);
  while (remaining >= 4) {
    const std::uint8_t type = p[0];
    const size_t m = p[1];
    if (m < 4 || m > remaining) return base::Fail("UUID SMBIOS no disponible");
    if (type == 1 && m >= 24) {
      const std::uint8_t* u = p + 8;
      char buf[48];
      std::snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(u), le16(u + 4),
                    le16(u + 6), u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      return std::string(buf);
    }
    // Skip the formatted area and the string set, which ends with two zeros.
    size_t i = m;
    while (i + 1 < remaining && !(p[i] == 0 && p[i + 1] == 0)) ++i;
    if (i + 1 >= remaining) return base::Fail("UUID SMBIOS no disponible");
    p += i + 2;
    remaining -= i + 2;
  }
  return base::Fail("UUID SMBIOS no disponible");
}

std::string MachineIDFromUUID(std::string_view uuid) { return hashID(uuid); }

base::Result<std::string> machineUUID(const std::string& path) { return platform::ReadSystemMachineID(path); }
base::Result<std::string> machineUUID() { return machineUUID(std::string(platform::kMachineIDPath)); }

std::string FallbackMachineID() {
  std::string text = platform::HostName();
  text += "-";
  text += platform::UserName();
  text += "-";
  text += platform::ArchName();
  return hashID(text);
}

std::string getMachineID(const UUIDSource& source) {
  auto uuid = source();
  if (!uuid || uuid->empty()) return FallbackMachineID();
  return MachineIDFromUUID(*uuid);
}

std::string getMachineID() {
  return getMachineID([] { return machineUUID(); });
}

}  // namespace qv::accountstate
