/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts the digest, Update
 * feeds it and HexDigest finishes it. Finishing ends the context, so nothing may be fed or taken
 * afterwards.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace qv::base {

struct Sha256::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx.get(), data, n); }

std::string Sha256::HexDigest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
  return HexEncode(std::span<const std::uint8_t>(out.data(), len));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace qv::base
