/*
 * Decides whether an offered release and its downloaded executable are accepted. VerifyManifest
 * takes the signed envelope, checks the signature over the decoded payload against the configured
 * public keys, and only then reads the payload into a Release and tests its fields. VerifyArtifact
 * takes a Release as the reference for a file on disk: size, SHA-256, leading bytes and, where
 * demanded, the platform's code signature. It does not check the Release itself, so the manifest
 * has to be verified first. Nothing is kept between calls, and failures come back as a Status.
 */
#include "updater/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/code_trust.h"
#include "updater/platform_target.h"
#include "updater/updater.h"

namespace qv::updater {

namespace {

// What the release server sent cannot be trusted or read.
constexpr auto kPeer = base::ErrorKind::kUnavailable;

constexpr std::string_view kKeyNotConfigured = "clave pública de actualizaciones no configurada";
constexpr std::string_view kBadSignature = "firma de actualización inválida";
constexpr std::string_view kBadRelease = "metadatos de versión inválidos";
constexpr std::size_t kMaxNotesBytes = 4000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// "^[0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9.-]+)?$"
bool validVersion(std::string_view v) {
  // Walks three dot-separated numbers, then an optional suffix: 2.0.45 ends exactly after the
  // third number and passes; 2.0 lacks the second dot, 2.0.45- has an empty suffix and 2.0.45b has
  // no hyphen, so they fail.
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i == start) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i) {
    char c = v[i];
    bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Lower case only, because VerifyArtifact compares the digest as text with its own hex.
bool validDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isLowerHex(c)) return false;
  return true;
}

// Ed25519 signs the message itself, so no digest is named and the check is made in one call over
// the whole message. A key OpenSSL cannot load counts as no match rather than as a separate error.
bool verifyEd25519(const PublicKeyBytes& key, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Reads one member with the JSON type the record gives it; absent or null
// leaves the field as it is. A manifest that does not read is the release
// server's fault, not the caller's.
template <class T>
base::Status readMember(const base::Json& o, const char* key, T& out) {
  if (auto st = base::ReadMember(o, key, out); !st) return base::Fail(kPeer, "json: " + st.error().message());
  return base::Ok();
}

base::Status decodeRelease(std::string_view bytes, Release& r) {
  QV_ASSIGN_OR_RETURN(base::Json v, base::ParseJSON(bytes));
  if (!v.is_object()) return base::Fail(kPeer, "json: la versión no es un objeto");
  QV_TRY(readMember(v, "version", r.Version));
  QV_TRY(readMember(v, "sequence", r.Sequence));
  QV_TRY(readMember(v, "platform", r.Platform));
  QV_TRY(readMember(v, "artifact", r.Artifact));
  QV_TRY(readMember(v, "sha256", r.SHA256));
  QV_TRY(readMember(v, "size", r.Size));
  QV_TRY(readMember(v, "published_at", r.PublishedAt));
  QV_TRY(readMember(v, "notes", r.Notes));
  QV_TRY(readMember(v, "authenticode", r.Authenticode));
  // An absent or null installer leaves r.Installer as it was; any other value that is not an
  // object rejects the manifest.
  if (auto it = v.find("installer"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(kPeer, "json: installer: se esperaba un objeto");
    Asset a;
    QV_TRY(readMember(*it, "artifact", a.Artifact));
    QV_TRY(readMember(*it, "sha256", a.SHA256));
    QV_TRY(readMember(*it, "size", a.Size));
    r.Installer = a;
  }
  return base::Ok();
}

// Present, a date and time, and not the zero time (year 1). The clock
// counts nanoseconds from 1970, so years it cannot hold (before 1678) are
// refused before parsing, the zero time among them (and years after 2261).
bool validPublishedAt(const std::string& text) {
  // The digit test also keeps std::stoi from throwing on text.
  if (text.size() < 4 || !base::IsDigits(std::string_view(text).substr(0, 4))) return false;
  const int year = std::stoi(text.substr(0, 4));
  if (year < 1678 || year > 2261) return false;
  return base::ParseRFC3339(text).has_value();
}

// The artifact name must be the one derived from the digest, so a manifest cannot choose a file
// name freely. The size limits matter later too: VerifyArtifact adds one to Size to bound its
// read.
bool releaseRulesHold(const Release& r) {
  return r.Platform == kPlatform && r.Sequence > 0 && r.Size >= 2 && r.Size <= kMaxArtifactBytes &&
         r.Artifact == ArtifactName(r.SHA256) && validDigest(r.SHA256) && validVersion(r.Version) &&
         validPublishedAt(r.PublishedAt) && r.Notes.size() <= kMaxNotesBytes;
}

}  // namespace

// Reads a comma-separated list of base64 keys of 32 bytes each. Blank pieces are skipped, so two
// keys with an empty piece between them yield two, but one undecodable or wrongly sized piece
// rejects the whole list, as does a list with no keys.
base::Result<std::vector<PublicKeyBytes>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKeyBytes> keys;
  for (const auto& piece : base::Split(text, ",")) {
    std::string_view p = base::TrimSpace(piece);
    if (p.empty()) continue;
    auto raw = base::Base64Decode(p);
    if (!raw || raw->size() != 32) return base::Fail(base::ErrorKind::kUnavailable, std::string(kKeyNotConfigured));
    PublicKeyBytes k;
    std::memcpy(k.data(), raw->data(), 32);
    keys.push_back(k);
  }
  if (keys.empty()) return base::Fail(base::ErrorKind::kUnavailable, std::string(kKeyNotConfigured));
  return keys;
}

base::Status VerifyManifest(std::string_view envelope, std::string_view key_text, Release& out) {
  // readMember leaves a field alone when its member is absent, so a reused out would otherwise
  // keep values from an earlier release. On failure out may be partly or wholly filled; use it
  // only after Ok.
  out = Release{};
  QV_ASSIGN_OR_RETURN(auto keys, parsePublicKeys(key_text));
  if (envelope.size() > kMaxEnvelopeBytes) return base::Fail(kPeer, "manifiesto inválido");
  auto env = base::ParseJSON(envelope);
  std::string payload_b64, signature_b64;
  if (!env || !env->is_object() || !base::ReadMember(*env, "payload", payload_b64) ||
      !base::ReadMember(*env, "signature", signature_b64))
    return base::Fail(kPeer, "manifiesto inválido");
  QV_ASSIGN_OR_RETURN(std::string payload, base::Base64Decode(payload_b64));
  auto signature = base::Base64Decode(signature_b64);
  if (!signature) return base::Fail(kPeer, std::string(kBadSignature));
  bool trusted = false;
  // One matching key is enough, which lets old and new keys be listed together.
  for (const auto& k : keys) {
    if (verifyEd25519(k, *signature, payload)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return base::Fail(kPeer, std::string(kBadSignature));
  QV_TRY(decodeRelease(payload, out));
  if (!releaseRulesHold(out)) return base::Fail(kPeer, std::string(kBadRelease));
  return base::Ok();
}

base::Status VerifyArtifact(const std::filesystem::path& path, const Release& release, const BuildSettings& settings) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test; O_NOFOLLOW below
  // refuses one put in place after it.
  if (::lstat(path.c_str(), &st) != 0) return FailErrno("lstat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != release.Size)
    return base::Fail(base::ErrorKind::kInvalidInput, "tamaño o tipo de ejecutable inválido");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FailErrno("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return base::Fail(base::ErrorKind::kInternal, "sha256 no disponible");
  // The read stops one byte past the expected size, so a file that grows
  // under the check cannot keep it reading.
  const std::int64_t limit = release.Size + 1;
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::int64_t total = 0;
  while (total < limit) {
    // For a Size of 5000 the limit is 5001: the first read can take all 5000 bytes, the next asks
    // for 1 and gets end of file. A file that grew gives 5001, which the size comparison refuses.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, limit - total));
    ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<std::size_t>(n));
    total += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  if (total != release.Size ||
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), dlen)) != release.SHA256)
    return base::Fail(base::ErrorKind::kInvalidInput, "hash de actualización no coincide");

  char head[kExecutableMagic.size()];
  // pread starts at offset 0 wherever the hashing left the file position. A file shorter than the
  // magic gives a short count and is refused.
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got != static_cast<ssize_t>(sizeof head) || std::string_view(head, sizeof head) != kExecutableMagic)
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNotAnExecutable));
  return verifyWindowsTrust(path, release.Authenticode, settings);
}

base::Status verifyWindowsTrust(const std::filesystem::path& path, bool required, const BuildSettings& settings) {
  // Either side can demand the signature and neither can waive the other's demand: the build
  // setting asks with exactly "true", the manifest with its flag.
  if (settings.RequireAuthenticode != "true" && !required) return base::Ok();
  return platform::VerifyCodeSignature(path);
}

}  // namespace qv::updater
