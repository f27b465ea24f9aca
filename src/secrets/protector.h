#pragma once
// The credential protector: seals the secrets the system keeps on disk (SOL
// passwords, API client secrets, stored web sessions) and opens them again.
//
// On this platform a sealed block is AES-256-GCM under the operating-system
// user's own random key (see platform/seal_key.h) with the entropy bound as
// associated data: a block opens only with the same user's key and the same
// entropy. The key is never derived from the entropy. Blocks are not bound to
// the row that stores them, so they can be copied between rows.
//
// Block layout: 1 version byte (0x01), 12-byte nonce, ciphertext, 16-byte tag.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::secrets {

using Bytes = std::vector<std::uint8_t>;

// The default fixed prefix of the entropy; QUORVANE_SEAL_ENTROPY_PREFIX
// overrides it.
inline constexpr std::string_view kDefaultEntropyPrefix = "Mfvtq/Lhwox-zrnpkjdsyg-bhume/";
// The prefix given the variable's value (empty: unset): the value when not
// empty, else the default.
std::string EntropyPrefix(std::string_view setting);

class Protector {
 public:
  // A protector over key (32 bytes) with a primary entropy and fallback
  // entropies tried in order when opening with the primary fails.
  static base::Result<Protector> New(std::span<const std::uint8_t> key, std::string entropy,
                                     std::vector<std::string> fallback = {});

  // The start-up form: the user's key from key_path (the default location
  // when empty; created on first use), the entropy prefix followed by the
  // machine identifier, and the fallback identifier as the one fallback when
  // it is not empty and differs.
  static base::Result<Protector> ForMachine(std::string_view machine_id, std::string_view fallback_machine_id,
                                            const std::string& key_path = "",
                                            std::string_view entropy_prefix = kDefaultEntropyPrefix);

  // Empty text seals to an empty block (present, zero length).
  base::Result<Bytes> Encrypt(std::string_view plaintext) const;
  // Empty block opens to empty text. Fails with the primary attempt's error
  // when no entropy opens the block.
  base::Result<std::string> Decrypt(std::span<const std::uint8_t> sealed) const;

  // A 32-byte key of its own for purpose, derived from the user's key: for
  // keyed fingerprints of secrets (the same secret, the same fingerprint on
  // every start), never the sealing key itself.
  base::Result<Bytes> DerivedKey(std::string_view purpose) const;

 private:
  struct Key;
  Protector() = default;
  base::Result<std::string> open(std::span<const std::uint8_t> sealed, std::string_view entropy) const;

  std::shared_ptr<const Key> key_;
  std::string entropy_;
  std::vector<std::string> fallback_;
};

}  // namespace qv::secrets
