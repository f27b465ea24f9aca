#pragma once
// Evidence files of a company's tax month: each stored once, never
// overwritten, in a folder of its own under the period's dossier folder
//
//   <downloads>/APP DESCARGAS/CPE/<RUC>/<YYYYMM>/EXPEDIENTE RER/<category>/<stamp>/<name>
//
// and referred to afterwards by its path and SHA-256. Below the downloads
// folder nothing is reached through a symbolic link, when writing or when
// reading back, so a link planted in the tree cannot redirect a write or
// pass another local file off as evidence.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/timeutil.h"

namespace qv::filemanager {
class FileManager;
}

namespace qv::rer {

inline constexpr std::uint64_t kMaxEvidenceBytes = std::uint64_t(100) << 20;  // 100 MiB

inline constexpr std::string_view kDossierFolder = "EXPEDIENTE RER";

// The categories an evidence file may be filed under: the sources of a
// SIRE proposal, a conditional obligation's code, the dossier itself, the
// liquidation's sources, the presented declaration, payments, and the SIRE
// operations' own records.
bool ValidEvidenceCategory(std::string_view category);

// "20260305T140709.120000000Z-0007": UTC time with nine fraction digits and
// a process-wide counter modulo 10000, so two stamps of one process differ.
std::string UniqueEvidenceStamp();
std::string UniqueEvidenceStamp(base::SysTime now);

// Trimmed; without < > : " / \ | ? * and control characters; at most 30
// bytes, cut on a character boundary and keeping a short extension.
std::string SanitizeFilename(std::string_view name);

// Creates path as a new file (never replacing one, never through a link)
// with mode 0600 holding content, published only complete. The file
// system's error is returned.
base::Status WriteExclusive(const std::filesystem::path& path, std::string_view content);

// The step at which writing a new evidence file failed: the payload
// (Error::Find) of the file system's own error.
enum class EvidenceWriteStep { kFolder, kCreate, kWrite, kClose };

// Writes content as the new file name (mode 0600, never replacing one) in
// folders below the company period folder
// <downloads>/APP DESCARGAS/CPE/<ruc>/<period>, creating the missing ones
// with mode 0700; nothing is reached through a symbolic link. The RUC and
// the period must be digits, every folder and the name a plain name (no
// separator, not "." or ".."). Returns the file's path. The file appears
// only complete: a write that failed leaves none.
base::Result<std::string> WriteNewEvidenceFile(const filemanager::FileManager& files, std::string_view ruc,
                                               std::string_view period, const std::vector<std::string>& folders,
                                               std::string_view name, std::string_view content);

struct ArchivedEvidence {
  std::string Path;
  std::string Sha256;  // lower-case hexadecimal
};

// Files content as a new evidence file of the company's period and returns
// its path and SHA-256. The RUC (11 digits), the period (YYYYMM) and the
// category are checked here, whoever the caller. Errors: "archivo de
// evidencias no disponible" (no file manager), "RUC de evidencia inválido",
// "periodo de evidencia inválido", "categoría de evidencia inválida",
// "nombre de evidencia inválido", or the file system's own.
base::Result<ArchivedEvidence> ArchiveTaxEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                  std::string_view period, std::string_view category,
                                                  std::string_view file_name, std::string_view content);
base::Result<ArchivedEvidence> ArchiveTaxEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                  std::string_view period, std::string_view category,
                                                  std::string_view file_name, std::string_view content,
                                                  base::SysTime now);

// Lower-case hexadecimal SHA-256 (the one in base).
using base::Sha256Hex;

// True when path names a file below the period's dossier folder of the RUC,
// written without "." or ".." elements below that folder.
bool EvidencePathInDossier(std::string_view ruc, std::string_view period, std::string_view path);

// Checks that the file at path, inside the dossier folder of the RUC's
// period, is a regular file of 1 byte to 100 MiB whose SHA-256 is sha256
// (either case). Errors: "archivo y SHA-256 de evidencia requeridos",
// "evidencia fuera del expediente del periodo", "evidencia inaccesible: %w",
// "evidencia vacía, no regular o demasiado grande", "la evidencia fue
// modificada: SHA-256 no coincide".
// Evidence that does not verify (none named, outside the dossier, missing,
// a link or no regular file, changed) is refused with the kind refused, the
// one the caller's route answers it with; a failure of the machine (no
// permission, a read error) keeps its own kind.
base::Status VerifyEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                            std::string_view sha256, base::ErrorKind refused);
// The same with each refusal's usual kind: invalid input for evidence named
// badly or not a regular file, a conflict for a changed file; a missing one
// keeps the system's kind.
base::Status VerifyEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                            std::string_view sha256);

// VerifyEvidence that also returns the bytes it hashed, refusing with
// over_budget (before reading) a file larger than budget bytes.
base::Result<std::string> ReadVerifiedEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                               std::string_view sha256, std::uint64_t budget,
                                               const base::Error& over_budget, base::ErrorKind refused);

}  // namespace qv::rer
