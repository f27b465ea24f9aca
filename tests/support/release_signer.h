#pragma once
// Release manifests for the updater's tests, signed with the build tree's
// test release key (made at configure time, never committed) or with a
// freshly made stranger key. Header-only; links OpenSSL.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "base/json.h"

namespace qv::testsupport {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The test release key of this build tree (QV_TEST_UPDATE_PRIVATE_KEY).
inline KeyPtr TestReleaseKey(const std::string& pem_path) {
  std::FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return KeyPtr(k, EVP_PKEY_free);
}

inline KeyPtr NewEd25519Key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  return KeyPtr(k, EVP_PKEY_free);
}

inline std::string PublicKeyText(const KeyPtr& k) {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(k.get(), raw, &n);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
}

inline std::string Sign(const KeyPtr& k, const std::string& msg) {
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k.get());
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), n);
}

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// A release JSON object that passes every rule, for the given executable bytes.
inline qv::base::Json ReleaseFor(const std::string& bytes, long long sequence, const std::string& version) {
  std::string sha = Sha256Hex(bytes);
  return {{"version", version},
          {"sequence", sequence},
          {"platform", "linux-amd64"},
          {"artifact", sha},
          {"sha256", sha},
          {"size", static_cast<long long>(bytes.size())},
          {"published_at", "2026-12-01T10:00:00Z"},
          {"notes", "Mejoras"}};
}

// The envelope {"payload", "signature"} of payload bytes.
inline std::string Envelope(const KeyPtr& k, const std::string& payload) {
  qv::base::Json e = {{"payload", base::Base64Encode(payload)}, {"signature", base::Base64Encode(Sign(k, payload))}};
  return e.dump();
}

inline std::string Envelope(const KeyPtr& k, const qv::base::Json& release) { return Envelope(k, release.dump()); }

// A small executable-looking file: the ELF header, then filler.
inline std::string FakeExecutable(size_t size, char fill = 'x') {
  std::string s(size, fill);
  const char magic[] = {0x7f, 'E', 'L', 'F'};
  for (size_t i = 0; i < 4 && i < size; ++i) s[i] = magic[i];
  return s;
}

}  // namespace qv::testsupport
