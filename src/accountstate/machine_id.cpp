/*
 * Turns a text into a 32-digit identifier by hashing it behind a fixed label. getMachineID asks
 * its source for a UUID first and hashes that; an error or an empty text sends it to the host,
 * user and architecture names, which go through the same hash.
 */
#include "accountstate/machine_id.h"

#include <openssl/sha.h>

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

}  // namespace

std::string MachineIDFromUUID(std::string_view uuid) { return hashID(uuid); }

base::Result<std::string> machineUUID(const std::string& path) { return platform::ReadSystemMachineID(path); }
base::Result<std::string> machineUUID() { return machineUUID(std::string(platform::kMachineIDPath)); }

std::string FallbackMachineID() {
  // The order of the parts and the dashes are hashed too, so changing either changes the
  // identifier.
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
