/*
 * Packs JSON records and evidence files into one ZIP held in memory, and checks such a ZIP against
 * the manifest inside it. Building gathers the entries first, noting a SHA-256 for each under its
 * entry name, then adds the manifest and writes the archive. Checking goes the other way: it reads
 * the entries into memory within fixed limits, decodes the manifest, compares the counts and then
 * the hashes. The two directions share the manifest's name, its JSON keys and the lower-case form
 * of the hashes, so a change to one of these has to be made on both sides.
 */
#include "rer/bundle.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "archive/zip.h"
#include "base/calendar.h"
#include "base/member_reader.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "rer/evidence.h"

namespace qv::rer {

namespace {

// Reserved: refused as a metadata name when building and as a declared file when verifying,
// because a manifest cannot hold its own hash.
constexpr std::string_view kManifestName = "manifest.json";
// Compared with a lower-cased extension, so entries here must be in lower case and start with the
// dot.
constexpr std::string_view kKnownExtensions[] = {".pdf", ".xml", ".json", ".zip", ".txt", ".csv", ".xlsx"};

// Refuses folders, and also the colon that VerifyBundle rejects, so that a bundle is not built
// with a metadata name its own check would turn down.
bool validMetadataName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name.ends_with(".json") &&
         name != kManifestName && archive::ValidEntryName(name);
}

// The manifest as decoded from its JSON; a member of the wrong type fails.
base::Result<BundleManifest> decodeManifest(std::string_view text) {
  // Failures here carry kInternal; VerifyBundle wraps them and sets the kind its caller sees.
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::ErrorKind::kInternal, "se esperaba un objeto JSON");
  BundleManifest m;
  // A damaged manifest is a fault of the archive, refused by VerifyBundle.
  base::MemberReader in(*j);
  in.Text("format", m.Format).Text("ruc", m.RUC).Text("period", m.Period).Int64("closure_version", m.ClosureVersion);
  if (!in.ok()) return base::Fail(base::ErrorKind::kInternal, in.error());
  // A missing or null "files" leaves the map empty, which VerifyBundle then accepts only for a ZIP
  // holding nothing but the manifest.
  if (auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::ErrorKind::kInternal, "campo files inválido");
    for (const auto& [name, hash] : it->items()) {
      if (!hash.is_string()) return base::Fail(base::ErrorKind::kInternal, "campo files inválido");
      m.Files[name] = hash.get<std::string>();
    }
  }
  return m;
}

}  // namespace

base::Json EvidenceFile::ToJSON() const {
  base::Json j = base::Json::object();
  j["path"] = Path;
  j["sha256"] = Hash;
  return j;
}

// The keys must match those decodeManifest reads. Files is an ordered map, so the names are added
// in sorted order.
base::Json BundleManifest::ToJSON() const {
  base::Json j = base::Json::object();
  j["format"] = Format;
  j["ruc"] = RUC;
  j["period"] = Period;
  j["closure_version"] = ClosureVersion;
  base::Json files = base::Json::object();
  for (const auto& [name, hash] : Files) files[name] = hash;
  j["files"] = std::move(files);
  return j;
}

std::string EvidenceEntryName(std::string_view path, std::string_view hash) {
  std::string ext = ".bin";
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot counts only after the last separator of either kind: "/a/b.d/sin" has its dot in a
  // folder name and gets ".bin", while "DET.XLSX" gets ".xlsx".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string lower = base::ToLowerASCII(path.substr(dot));
    for (auto known : kKnownExtensions) {
      if (lower == known) ext = lower;
    }
  }
  return "evidence/" + base::ToLowerASCII(hash) + ext;
}

base::Result<std::string> BuildBundle(const std::map<std::string, base::Json>& metadata,
                                      const std::vector<EvidenceFile>& evidence, const Closure& closure) {
  BundleManifest manifest{std::string(kBundleFormat), closure.RUC, closure.Period, closure.Version, {}};
  // Keeps the order in which entries are written: metadata sorted by name, evidence as the caller
  // listed it, the manifest last.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : metadata) {
    if (!validMetadataName(name)) return base::Fail(base::ErrorKind::kInvalidInput, "nombre de metadatos inválido");
    entries.emplace_back(name, base::EncodeJSONIndent(value));
    // The hash is taken over the encoded text that goes into the ZIP, not over the JSON value, as
    // the check hashes the stored bytes.
    manifest.Files[name] = Sha256Hex(entries.back().second);
  }

  // Evidence that no longer verifies, and a dossier too big to build, clash
  // with what the dossier records: the export is refused as a conflict.
  static const base::Error kTooBig = base::Error::New(base::ErrorKind::kConflict, "expediente excede 100 MB");
  std::set<std::string> taken;
  std::uint64_t total = 0;
  for (const auto& e : evidence) {
    // One entry per file content, however the hash was written.
    const std::string hash = base::ToLowerASCII(e.Hash);
    // Skipped before reading, so a repeat takes nothing from the size allowance. The first path
    // given for a hash decides the entry's extension.
    if (taken.contains(hash)) continue;
    // The allowance shrinks with each file: after one of 60 MiB, 40 MiB remain, and a second of 60
    // MiB ends in kTooBig.
    auto bytes = ReadVerifiedEvidence(closure.RUC, closure.Period, e.Path, e.Hash, kMaxBundleBytes - total, kTooBig,
                                      base::ErrorKind::kConflict);
    if (!bytes) return base::Fail(bytes.error());
    // Has to come before the bytes are moved into entries below.
    total += bytes->size();
    // Its bytes were just hashed and found equal to the recorded hash.
    manifest.Files[EvidenceEntryName(e.Path, hash)] = hash;
    entries.emplace_back(EvidenceEntryName(e.Path, hash), std::move(*bytes));
    taken.insert(hash);
  }

  // Added after the loops, when the hashes are complete, and without a line for itself.
  // VerifyBundle therefore expects one entry more than the manifest lists.
  entries.emplace_back(std::string(kManifestName), base::EncodeJSONIndent(manifest.ToJSON()));

  std::string out;
  // The writer puts its output in out, which is returned only once Close has succeeded.
  archive::Writer w = archive::Writer::ToString(out, {.deterministic = true});
  for (const auto& [name, content] : entries) {
    if (auto st = w.AddBytes(name, content); !st) return base::Fail(st.error());
  }
  if (auto st = w.Close(); !st) return base::Fail(st.error());
  return out;
}

base::Result<BundleManifest> VerifyBundle(std::string_view zip) {
  // The archive is the caller's: one that does not verify is refused as such.
  constexpr auto kRefused = base::ErrorKind::kInvalidInput;
  // Checked before the bytes are copied for the reader.
  if (zip.empty() || zip.size() > kMaxBundleBytes) return base::Fail(kRefused, "ZIP vacío o excesivo");
  auto reader = archive::Reader::Open(
      std::string(zip),
      {.maxEntries = kMaxBundleEntries, .maxEntrySize = kMaxBundleBytes, .maxTotalSize = kMaxBundleBytes});
  if (!reader) {
    // Three of the reader's errors get this function's own wording and kind; the others go back as
    // they came.
    const base::Error& err = reader.error();
    if (err.Is(archive::ErrTooManyEntries())) return base::Fail(kRefused, "demasiados archivos");
    if (err.Is(archive::ErrUnsafeEntryName())) return base::Fail(kRefused, "ruta ZIP no permitida");
    if (err.Is(archive::ErrRepeatedEntry())) return base::Fail(kRefused, "archivo ZIP repetido");
    return base::Fail(err);
  }

  // std::less<> lets find take the string_view name without building a string.
  std::map<std::string, std::string, std::less<>> contents;
  const auto& entries = reader->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const archive::EntryInfo& e = entries[i];
    if (e.isDir || e.isSymlink || e.name.find(':') != std::string::npos)
      return base::Fail(kRefused, "ruta ZIP no permitida");
    // This is the size the archive declares, so an entry claiming 100 MiB and one byte is refused
    // before it is read.
    if (e.size > kMaxBundleBytes) return base::Fail(kRefused, "archivo expandido excesivo");
    auto content = reader->Read(i);
    if (!content) {
      const base::Error& err = content.error();
      if (err.Is(archive::ErrTotalTooLarge()) || err.Is(archive::ErrEntryTooLarge())) {
        return base::Fail(kRefused, "expediente expandido excesivo");
      }
      return base::Fail(err);
    }
    contents.emplace(e.name, std::move(*content));
  }

  const auto m = contents.find(kManifestName);
  // A ZIP without a manifest is decoded as empty text, which is not JSON, so it ends in the same
  // "manifiesto inválido" error.
  auto manifest = decodeManifest(m == contents.end() ? std::string_view() : std::string_view(m->second));
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), kRefused, "manifiesto inválido"));
  // The count includes the manifest: seven declared files need eight entries. Together with the
  // loop below, which finds each declared name, it leaves no room for an undeclared entry.
  if (manifest->Format != kBundleFormat || !base::ValidPeriod(manifest->Period, true) ||
      !base::Ruc::Valid(manifest->RUC) || contents.size() != manifest->Files.size() + 1) {
    return base::Fail(kRefused, "contenido o formato de manifiesto inválido");
  }
  for (const auto& [name, hash] : manifest->Files) {
    const auto it = contents.find(name);
    if (name == kManifestName || it == contents.end()) return base::Fail(kRefused, "archivo declarado ausente");
    // The comparison is exact and Sha256Hex writes lower case, so a correct hash declared in
    // capitals is refused too.
    if (Sha256Hex(it->second) != hash) return base::Fail(kRefused, "integridad del expediente incorrecta");
  }
  return std::move(*manifest);
}

}  // namespace qv::rer
