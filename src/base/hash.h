#pragma once
// SHA-256, the digest of every evidence file, register file and dossier
// entry, written as 64 lower-case hexadecimal digits.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv::base {

// Incremental: feed the bytes in pieces, then take the digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Lower-case hexadecimal.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace qv::base
