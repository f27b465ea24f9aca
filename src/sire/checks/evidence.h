#pragma once
// SIRE evidence: every SUNAT answer a SIRE decision rests on, and every
// file sent to SUNAT, kept in the company's period folder
// (<downloads>/APP DESCARGAS/CPE/<RUC>/<YYYYMM>) beside the RER dossier, so
// the RER checklist can point at it by path and SHA-256. Files are created
// once (mode 0600, folders 0700) and never rewritten; a unique evidence
// stamp in each name or folder keeps two writers apart.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::sunat {
struct SIREPeriodStatus;
struct SIRERegistrationResult;
struct SIREUploadResult;
}  // namespace qv::sunat
namespace qv::sireupload {
struct Artifact;
}
namespace qv::filemanager {
class FileManager;
}

namespace qv::sire {

struct SavedEvidence {
  std::string Path;
  std::string Sha256;  // of the bytes written, lower-case hexadecimal
};

// The writers below file through the workspace's file manager (files); with
// none they fail with "gestor de archivos no disponible".

// Writes a period-status evidence file "estado-periodo-<stamp>.json" in the
// folders below the company period folder: {ruc, period, archived_at,
// statuses, raw_responses (SUNAT's answer per book, RCE before RVIE)}.
// Errors: "gestor de archivos no disponible", "RUC activo inválido",
// "empresa o periodo inválido", "creando carpeta de evidencia: %w",
// "guardando evidencia: %w", "escribiendo evidencia: %w", "cerrando
// evidencia: %w".
base::Result<SavedEvidence> saveSIREStatusEvidenceIn(const filemanager::FileManager* files, std::string_view ruc,
                                                     std::string_view period,
                                                     const std::vector<sunat::SIREPeriodStatus>& statuses,
                                                     const std::vector<std::string>& folders);
// ... in "EXPEDIENTE RER"/"SIRE" (the RER checklist's evidence).
base::Result<SavedEvidence> saveSIREStatusEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                   std::string_view period,
                                                   const std::vector<sunat::SIREPeriodStatus>& statuses);
// ... in "SIRE"/"ESTADOS" (the period guard and the period-state query).
base::Result<SavedEvidence> saveSIREPeriodStateEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                        std::string_view period,
                                                        const std::vector<sunat::SIREPeriodStatus>& statuses);

// Files {recorded_at, result} as "<stamp>-<label>.json" in
// "EXPEDIENTE RER"/"SIRE"/"CONSTANCIAS"/<book>. A result that cannot be
// encoded fails with ErrSIREReceiptEncoding; a write failure with its cause.
const base::Error& ErrSIREReceiptEncoding();
base::Result<SavedEvidence> SaveSIREReceiptJSON(const filemanager::FileManager* files, std::string_view ruc,
                                                std::string_view period, std::string_view book, std::string_view label,
                                                const sunat::SIRERegistrationResult& result);
// The same reporting no error: both fields are empty when nothing was
// written, and the caller goes on.
SavedEvidence archiveSIREReceiptJSON(const filemanager::FileManager* files, std::string_view ruc,
                                     std::string_view period, std::string_view book, std::string_view label,
                                     const sunat::SIRERegistrationResult& result);

// Files an upload's artifact in its own folder
// "EXPEDIENTE RER"/"SIRE"/<category>/<book>/<stamp>-<action>: the TXT, the
// ZIP and "manifest.json", in that order, and returns the ZIP's path. The
// first failure is returned unchanged; files already written stay.
// Categories: "REEMPLAZOS", "AJUSTES", "TUS_<STAGE>".
base::Result<std::string> archiveSIREArtifact(const filemanager::FileManager* files, std::string_view ruc,
                                              std::string_view period, std::string_view category,
                                              std::string_view action, const sireupload::Artifact& artifact);

struct UploadReceipt {
  std::string Path;
  std::string Sha256;
};
// Writes "respuesta-sunat.json" beside the archived ZIP: the artifact's
// book, period, rows, SHA-256 and ZIP name, SUNAT's upload result
// (sunat::UploadResultOf), the time and, when the upload failed, its error.
// Fails when the receipt cannot be encoded or written.
base::Result<UploadReceipt> saveReplacementReceipt(std::string_view zip_path, const sireupload::Artifact& artifact,
                                                   const base::Result<sunat::SIREUploadResult>& upload);

}  // namespace qv::sire
