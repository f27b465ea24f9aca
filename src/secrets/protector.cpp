/*
 * Seals and opens short secrets with OpenSSL's AES-256-GCM. ForMachine loads the key, composes the
 * entropies and hands both to New, which copies the key into a holder shared by copies of the
 * protector. Encrypt writes version, nonce, ciphertext and tag into one buffer; open checks that
 * layout and the tag, and Decrypt runs it with the primary entropy before the fallbacks.
 * DerivedKey uses the same key but leaves the entropy out.
 */
#include "secrets/protector.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "platform/seal_key.h"

namespace qv::secrets {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Serves both as the first byte of a block and as part of the associated data, so changing it
// makes existing blocks unopenable.
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes, so a five-byte secret seals to 34.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

// Frees the context on each early return. Allocation can fail, so users test p before the first
// call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The associated data: the block's version byte followed by the entropy.
std::string associatedData(std::string_view entropy) {
  std::string aad(1, static_cast<char>(kVersion));
  aad.append(entropy);
  return aad;
}

}  // namespace

// Wipes the key bytes when the last protector sharing them is destroyed. OPENSSL_cleanse is used
// because a plain memset before destruction may be optimised away.
struct Protector::Key {
  std::array<std::uint8_t, platform::kSealKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<Bytes> Protector::DerivedKey(std::string_view purpose) const {
  // HMAC-SHA256 under the user's key, over a label no sealed block uses.
  const std::string label = "quorvane/derived-key/" + std::string(purpose);
  // Sized for the largest digest OpenSSL has, then cut to the 32 bytes that SHA-256 reports in
  // len.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!key_ || HMAC(EVP_sha256(), key_->bytes.data(), static_cast<int>(key_->bytes.size()),
                    reinterpret_cast<const unsigned char*>(label.data()), label.size(), out.data(), &len) == nullptr) {
    return base::Fail(base::Error::New(base::ErrorKind::kInternal, "no se pudo derivar la clave de huellas"));
  }
  out.resize(len);
  return out;
}

std::string EntropyPrefix(std::string_view setting) {
  return std::string(setting.empty() ? kDefaultEntropyPrefix : setting);
}

Result<Protector> Protector::New(std::span<const std::uint8_t> key, std::string entropy,
                                 std::vector<std::string> fallback) {
  // Must come before the copy below, which takes its length from the input and would overrun the
  // fixed array.
  if (key.size() != platform::kSealKeySize)
    return Fail(base::ErrorKind::kInternal, "clave de sellado inválida: se esperaban 32 bytes");
  auto k = std::make_shared<Key>();
  std::copy(key.begin(), key.end(), k->bytes.begin());
  Protector p;
  p.key_ = std::move(k);
  p.entropy_ = std::move(entropy);
  p.fallback_ = std::move(fallback);
  return p;
}

Result<Protector> Protector::ForMachine(std::string_view machine_id, std::string_view fallback_machine_id,
                                        const std::string& key_path, std::string_view entropy_prefix) {
  std::string path = key_path;
  if (path.empty()) {
    QV_ASSIGN_OR_RETURN(auto def, platform::DefaultSealKeyPath());
    path = def;
  }
  QV_ASSIGN_OR_RETURN(auto key, platform::LoadOrCreateSealKey(path));
  const std::string prefix(entropy_prefix);
  std::vector<std::string> fallback;
  // An empty identifier would make the bare prefix an entropy, and an equal one would only repeat
  // the primary attempt. With prefix "p/", "aaaa" and "bbbb" give primary "p/aaaa" and fallback
  // "p/bbbb".
  if (!fallback_machine_id.empty() && fallback_machine_id != machine_id) {
    fallback.push_back(prefix + std::string(fallback_machine_id));
  }
  auto p = New(key, prefix + std::string(machine_id), std::move(fallback));
  // New has made its own copy by now, so the loaded one is wiped whether or not New succeeded.
  OPENSSL_cleanse(key.data(), key.size());
  return p;
}

Result<Bytes> Protector::Encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return Bytes{};
  auto fail = [](std::string cause) {
    return Fail(base::Wrap(Error::New(base::ErrorKind::kInternal, std::move(cause)),
                           "protegiendo credencial con sellado local AES-GCM"));
  };
  if (!key_) return fail("protector sin clave");
  Bytes out(kOverhead + plaintext.size());
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* body = nonce + kNonceSize;
  // A fresh nonce for each block is essential: GCM loses its protection when a nonce is reused
  // under one key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("generador aleatorio no disponible");

  CipherCtx c;
  const std::string aad = associatedData(entropy_);
  int len = 0;
  // The order matters: the cipher first, then the nonce length, then key and nonce, and the
  // associated data (null output) before the text.
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key_->bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.p, body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail("error de cifrado");
  }
  int fin = 0;
  // GCM yields the tag only after the final step. The ciphertext is as long as the plaintext, so
  // the tag goes right behind it.
  if (EVP_EncryptFinal_ex(c.p, body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plaintext.size()) != 1) {
    return fail("error de cifrado");
  }
  return out;
}

Result<std::string> Protector::open(std::span<const std::uint8_t> sealed, std::string_view entropy) const {
  if (sealed.empty()) return std::string();
  auto fail = [](std::string cause) {
    return Fail(base::Wrap(Error::New(base::ErrorKind::kInternal, std::move(cause)),
                           "abriendo credencial con sellado local AES-GCM"));
  };
  if (!key_) return fail("protector sin clave");
  // The size test guards the subtraction below from wrapping around. A block of exactly 29 bytes
  // passes with n = 0.
  if (sealed.size() < kOverhead || sealed[0] != kVersion) return fail("formato de credencial sellada desconocido");
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t n = sealed.size() - kOverhead;
  const std::uint8_t* tag = body + n;

  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  const std::string aad = associatedData(entropy);
  int len = 0;
  // Text is written to out before the tag has been checked, so it must not be used until the final
  // step succeeds.
  bool ok =
      c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key_->bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.p, dst, &len, body, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<std::uint8_t*>(tag)) == 1;
  int fin = 0;
  if (!ok || EVP_DecryptFinal_ex(c.p, dst + len, &fin) != 1) {
    // Clears text that failed authentication before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("la credencial no corresponde a la clave o la entropía de este equipo, o está dañada");
  }
  // Encrypt turns empty text into an empty block, so a full block with no text inside is treated
  // as an error.
  if (out.empty()) return Fail(base::ErrorKind::kInternal, "sellado local AES-GCM devolvió una credencial vacía");
  return out;
}

Result<std::string> Protector::Decrypt(std::span<const std::uint8_t> sealed) const {
  auto primary = open(sealed, entropy_);
  if (primary) return primary;
  // Any failure of the primary attempt leads here, a bad format included; the fallback errors are
  // discarded.
  for (const auto& alt : fallback_) {
    if (auto r = open(sealed, alt)) return r;
  }
  return Fail(primary.error());
}

}  // namespace qv::secrets
