#pragma once
// The dossier bundle: one ZIP with everything a company's RER month rests
// on (the closure, its history, the liquidation's records, the limits and a
// copy of every evidence file) and a manifest naming each entry with its
// SHA-256, so whoever holds the ZIP can check that nothing in it changed.
// Neither function touches the database or writes to disk.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rer/store.h"

namespace qv::rer {

inline constexpr std::string_view kBundleFormat = "vantrel-rer-v1";
inline constexpr std::uint64_t kMaxBundleBytes = std::uint64_t(100) << 20;  // 100 MiB
inline constexpr std::size_t kMaxBundleEntries = 2000;

struct EvidenceFile {
  std::string Path;
  std::string Hash;  // the SHA-256 recorded for it

  base::Json ToJSON() const;
};

struct BundleManifest {
  std::string Format;
  std::string RUC;
  std::string Period;
  std::int64_t ClosureVersion = 0;
  std::map<std::string, std::string> Files;  // entry name -> lower-case SHA-256, manifest.json aside

  base::Json ToJSON() const;
};

// "evidence/<hash>.pdf": the recorded hash in lower case and the path's
// extension when it is a known one, else ".bin".
std::string EvidenceEntryName(std::string_view path, std::string_view hash);

// Builds the ZIP in memory: each metadata value as indented JSON under its
// name (which must end in ".json" and hold no folder), each evidence file
// once per distinct hash after it is verified inside the closure's dossier
// folder, and manifest.json. Errors: "nombre de metadatos inválido",
// "expediente excede 100 MB" and evidence that does not verify (both
// conflicts with what the dossier records), the writer's.
base::Result<std::string> BuildBundle(const std::map<std::string, base::Json>& metadata,
                                      const std::vector<EvidenceFile>& evidence, const Closure& closure);

// Checks a ZIP against its manifest and returns the manifest. Errors: "ZIP
// vacío o excesivo", the reader's own for a malformed archive, "demasiados
// archivos", "ruta ZIP no permitida", "archivo ZIP repetido", "archivo
// expandido excesivo", "expediente expandido excesivo", "manifiesto
// inválido: %w", "contenido o formato de manifiesto inválido", "archivo
// declarado ausente", "integridad del expediente incorrecta".
base::Result<BundleManifest> VerifyBundle(std::string_view zip);

}  // namespace qv::rer
