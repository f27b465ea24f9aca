#pragma once
// Whole register files sent to SUNAT in two steps: "prepare" builds the file
// from the page's rows, archives it and tells its name, rows and SHA-256
// with the phrase to type; "submit" builds it again, archives that copy
// too, and uploads it only when the phrase matches and the rebuilt file has
// the hash the user saw. The replacement of a proposal also needs the book's
// proposal bound to the same company and period, an open RER dossier and
// SUNAT's confirmation that the period was not generated, and moves the
// book's obligation of the checklist; the post-adjustment needs none of it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "rer/store.h"
#include "sire/http/routes.h"
#include "sire/row/proposal_item.h"
#include "sire/upload/sireupload.h"
#include "sunat/sire_records.h"

namespace qv::sire {

// What tells the replacement from the post-adjustment.
struct SIREFileKind {
  bool replacement;
  std::string_view badBody, verb, issues, category, archiveFailed, changedData, companyChanged, receiptFailed;
};

inline constexpr SIREFileKind kSIREReplacement{
    .replacement = true,
    .badBody = "Solicitud de reemplazo inválida",
    .verb = "REEMPLAZAR",
    .issues = "El reemplazo contiene inconsistencias y no puede enviarse",
    .category = "REEMPLAZOS",
    .archiveFailed = "No se pudo archivar el reemplazo",
    .changedData = "Los datos cambiaron después de preparar el reemplazo; vuelva a validarlo",
    .companyChanged = "La empresa activa cambió durante la carga; consulte el ticket en SIRE antes de repetir",
    .receiptFailed = "SUNAT recibió el archivo, pero falló el archivo local de la constancia"};
inline constexpr SIREFileKind kSIREAdjustment{
    .replacement = false,
    .badBody = "Solicitud de ajuste inválida",
    .verb = "AJUSTAR",
    .issues = "El ajuste contiene inconsistencias",
    .category = "AJUSTES",
    .archiveFailed = "No se pudo archivar el ajuste",
    .changedData = "Los datos cambiaron después de preparar el ajuste",
    .companyChanged = "La empresa activa cambió durante la carga; consulte el ticket antes de repetir",
    .receiptFailed = "SUNAT recibió el ajuste, pero falló su archivo local"};

// The request of either step; action lower case, book upper case, period
// trimmed.
struct SIREFileRequest {
  std::string action, book, period;
  std::vector<sirerow::ProposalItem> items;
  std::vector<std::size_t> Kept;  // items sent by identifier alone, until resolved
  std::string operation, content, currency, correlation;
  std::string confirmation, expectedSHA256;
};

struct SIREFileResult {
  enum class Step {
    kIssues,          // the rows do not make a file that can be sent (error: kind.issues)
    kPrepared,        // archived; confirmation is the phrase to type
    kCompanyChanged,  // sent, but the workspace changed meanwhile (error: kind.companyChanged)
    kUploadFailed,    // sent and refused, or not delivered (error: the cause)
    kNotSynced,       // a replacement SUNAT received whose dossier was not updated (error: why)
    kUploaded,
  };
  Step step = Step::kIssues;
  std::string error;
  sireupload::Artifact artifact;        // kIssues, kPrepared
  std::string path;                     // kPrepared: the archived copy
  std::string confirmation;             // kPrepared
  sunat::SIREUploadResult upload;       // from kCompanyChanged on
  std::string receiptPath;              // from kCompanyChanged on; empty when the receipt was not kept
  std::optional<rer::Closure> closure;  // kUploaded replacement: the dossier after it
};

// Runs one step for the active company snap with the workspace's services
// of o. The upload (and the guard before a replacement's) has o.uploadLimit
// to finish.
base::Result<SIREFileResult> RunSIREFile(api::Server& s, const SIREFileServices& o, const base::Context& ctx,
                                         const api::companySession& snap, const SIREFileKind& kind,
                                         const SIREFileRequest& req);

}  // namespace qv::sire
