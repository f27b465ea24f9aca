// Whole register files sent to SUNAT in two requests: "prepare" builds the
// file from the page's rows, archives it and shows its name, rows and
// SHA-256 with the phrase to type; "submit" builds it again, archives that
// copy too, and uploads it only when the phrase matches and the rebuilt file
// has the hash the user saw. The replacement of a proposal also needs the
// book's proposal bound to the same company and period, an open RER dossier
// and SUNAT's confirmation that the period was not generated, and moves the
// book's obligation of the checklist; the post-adjustment needs none of it.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "sire/http/checklist.h"
#include "sire/checks/evidence.h"
#include "sire/checks/identity.h"
#include "sire/http/routes.h"
#include "base/strings.h"
#include "rer/store.h"
#include "sire/upload/sireupload.h"
#include "sunat/sire_client.h"
#include "sunat/sire_records.h"

namespace qv::sire {

using namespace api::kit;

namespace {

constexpr std::size_t kFileBodyLimit = std::size_t{64} << 20;
// A body a little over the limit is refused as undecodable (400).
constexpr std::size_t kFileTransportLimit = kFileBodyLimit + (std::size_t{1} << 20);

struct FileRequest {
  std::string action, book, period;
  std::vector<sirepreview::ProposalItem> items;
  std::string operation, content, currency, correlation;
  std::string confirmation, expectedSHA256;
};

std::optional<FileRequest> decodeFileRequest(std::string_view body) {
  auto j = decodeJSONPrefix(body, kFileBodyLimit);
  if (!j || !j->is_object()) return std::nullopt;
  FileRequest req;
  for (const auto& [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"action", &req.action},
           {"book", &req.book},
           {"period", &req.period},
           {"operation", &req.operation},
           {"content", &req.content},
           {"currency", &req.currency},
           {"correlation", &req.correlation},
           {"confirmation", &req.confirmation},
           {"expected_sha256", &req.expectedSHA256}}) {
    if (!base::ReadOptionalText(*j, key, *out)) return std::nullopt;
  }
  if (auto items = j->find("items"); items != j->end() && !items->is_null()) {
    auto decoded = sirepreview::ItemsFromJSON(*items);
    if (!decoded) return std::nullopt;
    req.items = std::move(*decoded);
  }
  req.action = base::ToLowerASCII(base::TrimSpace(req.action));
  req.book = base::ToUpperASCII(base::TrimSpace(req.book));
  req.period = base::Trim(req.period);
  return req;
}

// What tells the replacement from the post-adjustment.
struct FileKind {
  bool replacement;
  std::string_view unavailable, badBody, verb, issues, category, archiveFailed, changedData, companyChanged,
      receiptFailed;
};

constexpr FileKind kReplacement{
    .replacement = true,
    .unavailable = "Carga SIRE no disponible",
    .badBody = "Solicitud de reemplazo inválida",
    .verb = "REEMPLAZAR",
    .issues = "El reemplazo contiene inconsistencias y no puede enviarse",
    .category = "REEMPLAZOS",
    .archiveFailed = "No se pudo archivar el reemplazo",
    .changedData = "Los datos cambiaron después de preparar el reemplazo; vuelva a validarlo",
    .companyChanged = "La empresa activa cambió durante la carga; consulte el ticket en SIRE antes de repetir",
    .receiptFailed = "SUNAT recibió el archivo, pero falló el archivo local de la constancia"};
constexpr FileKind kAdjustment{
    .replacement = false,
    .unavailable = "Ajustes posteriores SIRE no disponibles",
    .badBody = "Solicitud de ajuste inválida",
    .verb = "AJUSTAR",
    .issues = "El ajuste contiene inconsistencias",
    .category = "AJUSTES",
    .archiveFailed = "No se pudo archivar el ajuste",
    .changedData = "Los datos cambiaron después de preparar el ajuste",
    .companyChanged = "La empresa activa cambió durante la carga; consulte el ticket antes de repetir",
    .receiptFailed = "SUNAT recibió el ajuste, pero falló su archivo local"};

void respondUpload(net::ResponseWriter& w, int status, std::string_view error, const sunat::SIREUploadResult& result,
                   std::string_view receipt_path) {
  base::Json answer = base::Json::object();
  answer["success"] = false;
  answer["error"] = std::string(error);
  answer["result"] = result.ToJSON();
  answer["receipt_path"] = std::string(receipt_path);
  respondJSON(w, status, answer);
}

void runFileUpload(Server& s, const SIREFileOptions& o, const FileKind& kind, net::ServerRequest& r,
                   net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  const auto& svc = s.services();
  if (!svc.proposalClient || !svc.fileManager || (kind.replacement && !svc.rerStore)) {
    return respondError(w, base::ErrorKind::kUnavailable, kind.unavailable);
  }
  auto decoded = decodeFileRequest(r.body);
  if (!decoded) return respondError(w, base::ErrorKind::kInvalidInput, kind.badBody);
  FileRequest& req = *decoded;
  if (req.action != "prepare" && req.action != "submit")
    return respondError(w, base::ErrorKind::kInvalidInput, "Acción inválida");

  base::Result<sireupload::Artifact> artifact;
  if (kind.replacement) {
    if (auto bound = validateReplacementBinding(s, snap, req.book, req.period); !bound) {
      return respondError(w, AsKind(base::ErrorKind::kConflict, bound.error()));
    }
    auto closure = svc.rerStore->Ensure(r.ctx, snap.CompanyID, snap.RUC, req.period);
    if (!closure) return respondError(w, AsKind(base::ErrorKind::kInvalidInput, closure.error()));
    if (closure->Status == rer::kCerrado) {
      return respondError(w, base::ErrorKind::kConflict,
                          "El expediente RER está cerrado; no se puede reemplazar el registro");
    }
    artifact = sireupload::BuildReplacement(req.book, snap.RUC, snap.BusinessName, req.period, req.items);
  } else {
    if (req.book != sunat::kBookRCE && req.book != sunat::kBookRVIE)
      return respondError(w, base::ErrorKind::kInvalidInput, "Libro inválido");
    artifact = sireupload::BuildAdjustment(req.book, snap.RUC, snap.BusinessName, req.period, req.items,
                                           req.operation, req.content, req.currency, req.correlation);
  }
  if (!artifact) return respondError(w, AsKind(base::ErrorKind::kInvalidInput, artifact.error()));
  if (!artifact->Issues.empty()) {
    base::Json answer = base::Json::object();
    answer["success"] = false;
    answer["error"] = std::string(kind.issues);
    answer["artifact"] = artifact->ToJSON();
    return respondJSON(w, 422, answer);
  }
  // Every request that gets here leaves its own copy, a refused submit too.
  auto zipPath = archiveSIREArtifact(s, snap.RUC, req.period, kind.category, req.action, *artifact);
  if (!zipPath) return respondError(w, zipPath.error(), kind.archiveFailed);

  const std::string phrase = std::string(kind.verb) + " " + req.book + " " + req.period;
  if (req.action == "prepare") {
    base::Json answer = base::Json::object();
    answer["success"] = true;
    answer["artifact"] = artifact->ToJSON();
    answer["path"] = *zipPath;
    answer["confirmation_required"] = phrase;
    return respondJSON(w, 200, answer);
  }
  if (req.confirmation != phrase) {
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "La confirmación escrita no coincide; no se envió nada a SUNAT");
  }
  if (req.expectedSHA256.empty() || base::ToLowerASCII(req.expectedSHA256) != base::ToLowerASCII(artifact->SHA256)) {
    return respondError(w, base::ErrorKind::kConflict, kind.changedData);
  }

  auto [ctx, cancel] = r.ctx.WithTimeout(o.uploadLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.lockIdentity();
  if (kind.replacement) {
    if (auto guard = requireSIREUnpresented(s, ctx, snap, req.book, req.period); !guard) {
      return respondError(w, AsKind(base::ErrorKind::kConflict, guard.error()));
    }
  }
  auto upload = kind.replacement
                    ? svc.proposalClient->UploadReplacement(ctx, req.book, snap.RUC, req.period, artifact->ZIPName,
                                                            artifact->TXTName, artifact->ZIP)
                    : svc.proposalClient->UploadAdjustment(ctx, req.book, snap.RUC, req.period, artifact->ZIPName,
                                                           artifact->TXTName, artifact->ZIP);
  // SUNAT's answer is kept beside the file it answers, whatever happened
  // to the workspace meanwhile.
  auto receipt = saveReplacementReceipt(*zipPath, *artifact, upload.Result, upload.Err);
  const std::string receiptPath = receipt.Err.ok() ? receipt.Path : std::string();
  if (!sameSIRECompany(s, snap)) return respondUpload(w, 409, kind.companyChanged, upload.Result, receiptPath);
  if (!upload.Err.ok()) return respondUpload(w, 502, upload.Err.message(), upload.Result, receiptPath);
  if (!receipt.Err.ok()) return respondError(w, receipt.Err, kind.receiptFailed);

  base::Json answer = base::Json::object();
  if (kind.replacement) {
    rer::ObligationUpdate u;
    u.Code = req.book;
    u.Status = std::string(rer::kEnProceso);
    u.Source = "SUNAT SIRE - REEMPLAZO";
    u.EvidencePath = receipt.Path;
    u.EvidenceHash = receipt.Sha256;
    u.Reference = upload.Result.Ticket;
    u.Notes = "Reemplazo enviado; se requiere verificar el estado final del periodo.";
    auto updated = updateObligationWithFreshVersion(*svc.rerStore, r.ctx, snap, req.period, u);
    if (!updated) {
      return respondUpload(w, 409,
                           "SUNAT recibió el reemplazo, pero el expediente no se sincronizó: " + updated.error().message(),
                           upload.Result, receipt.Path);
    }
    answer["closure"] = updated->ToJSON();
  }
  answer["success"] = true;
  answer["result"] = upload.Result.ToJSON();
  answer["receipt_path"] = receipt.Path;
  respondJSON(w, 200, answer);
}

}  // namespace

base::Status validateReplacementBinding(const Server& s, const companySession& snapshot, std::string_view book,
                                        std::string_view period) {
  if (book != sunat::kBookRCE && book != sunat::kBookRVIE) return base::Fail("libro inválido; use RCE o RVIE");
  auto bound = s.proposal(book);
  if (!bound || bound->RUC != snapshot.RUC || bound->Period != period || bound->Ticket.empty()) {
    return base::Fail("primero genere y visualice la propuesta del mismo libro, empresa y periodo");
  }
  return base::Ok();
}

void HandleSIREReplacement(Server& s, const SIREFileOptions& o, net::ServerRequest& r, net::ResponseWriter& w) {
  runFileUpload(s, o, kReplacement, r, w);
}

void HandleSIREAdjustment(Server& s, const SIREFileOptions& o, net::ServerRequest& r, net::ResponseWriter& w) {
  runFileUpload(s, o, kAdjustment, r, w);
}

RouteGroup SIREFileRoutes(SIREFileOptions o) {
  return {"sire-reemplazos", [o](Server& s) {
            auto route = [&s, o](std::string path, void (*fn)(Server&, const SIREFileOptions&, net::ServerRequest&,
                                                              net::ResponseWriter&)) {
              return Route{std::move(path),
                           [&s, o, fn](net::ServerRequest& r, net::ResponseWriter& w) { fn(s, o, r, w); },
                           Guard::kSession, kFileTransportLimit};
            };
            return std::vector<Route>{route("/api/sire/replacement", HandleSIREReplacement),
                                      route("/api/sire/adjustment", HandleSIREAdjustment)};
          }};
}

}  // namespace qv::sire
