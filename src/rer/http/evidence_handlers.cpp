// Evidence for the conditional obligations, the closure's history, the
// dossier ZIP and the check of a dossier the user brings back.

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "filemanager/file_manager.h"
#include "monthclose/monthclose.h"
#include "net/multipart.h"
#include "rer/bundle.h"
#include "rer/evidence.h"
#include "rer/http/internal.h"
#include "rer/http/routes.h"
#include "rer/steps.h"
#include "rer/store.h"
#include "taxes/store.h"

namespace qv::rer {

using namespace api::kit;
using api::parseInt64;

namespace {

constexpr std::string_view kUnavailable = "Empresa o expediente no disponible";
// Given when the version a client sends is not the stored one, both on an evidence upload and on
// an export.
constexpr std::string_view kStale = "El expediente cambió; vuelva a cargarlo";
constexpr std::string_view kClosedOrMissing = "Expediente inexistente o cerrado";

// Written with the dot and in lower case to match what uploadExtension returns. The empty text is
// not in the list, so a name without an extension is refused.
constexpr std::array<std::string_view, 6> kEvidenceExtensions = {".pdf", ".xml", ".txt", ".csv", ".json", ".zip"};

// A dossier the upload may not change: none for the period, or closed
// (before the upload began or while it ran). Any other failure is a fault.
void respondDossierRefusal(net::ResponseWriter& w, const base::Error& err) {
  if (err.Is(rer::ErrNotFound()) || err.Is(rer::ErrClosed()))
    return respondError(w, base::ErrorKind::kConflict, kClosedOrMissing);
  respondError(w, err);
}

// The conditional obligations of every checklist.
bool conditionalCode(std::string_view code) {
  // Goes by the checklist's own templates, so a new conditional obligation is accepted for upload
  // without a change here.
  return std::ranges::any_of(rer::DefaultObligations(),
                             [&](const rer::ObligationTemplate& o) { return o.Conditional && o.Code == code; });
}

// The lower-cased extension of an uploaded file's name, from its last dot
// on; none when a folder separator follows that dot.
std::string uploadExtension(std::string_view name) {
  // "Informe.Final.PDF" gives ".pdf". In "carpeta.v2/archivo" the last dot belongs to the folder,
  // so the result is empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return base::ToLowerASCII(ext);
}

// The evidence named in one side of an OBLIGACION_ACTUALIZADA payload;
// false when that side is not an object of texts.
bool payloadEvidence(const base::Json& payload, const char* side, std::vector<rer::EvidenceFile>& out) {
  // A side that is missing or null adds nothing and still counts as valid.
  auto it = payload.find(side);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  std::string code, path, hash;
  if (!base::ReadMember(*it, "code", code) || !base::ReadMember(*it, "evidence_path", path) ||
      !base::ReadMember(*it, "evidence_hash", hash))
    return false;
  // The dossier's own ZIP is left out; otherwise every export would pack the ones before it.
  if (code != rer::kExpediente && !path.empty()) out.push_back({path, hash});
  return true;
}

}  // namespace

// Files one upload for a conditional obligation and marks the obligation as having evidence that
// still awaits review. Everything that can be refused is checked before the file is archived,
// because the archive and the store share no transaction: once the file is written, a failing
// update does not take it back.
void HandleREREvidence(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, kUnavailable)) return;
  const auto& fm = t.files;
  // The limit is on the whole form. The route lets 1 MiB more through, so a body slightly over 20
  // MiB arrives here and gets this wording.
  if (r.body.size() > kEvidenceFormLimit) return respondError(w, base::ErrorKind::kInvalidInput, kEvidenceFormTooLarge);
  auto form = net::ParseMultipartForm(r.Header("Content-Type"), r.body);
  if (!form) return respondError(w, base::ErrorKind::kInvalidInput, "Formulario inválido o archivo excesivo");
  // A field the form does not carry reads as an empty text, which the checks below then judge like
  // any other value.
  auto value = [&](std::string_view name) {
    auto it = form->values.find(name);
    return it == form->values.end() ? std::string() : it->second;
  };

  const std::string period = base::Trim(value("period"));
  const std::string code = base::Trim(value("code"));
  // Obligations with a flow of their own cannot be set through an upload. The code also becomes
  // the archive's category folder, so from here on it is one of the known codes.
  if (!conditionalCode(code))
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "Use el flujo específico para libros, declaración, pagos y expediente");
  auto closure = t.rer->GetOpen(r.ctx, session.CompanyID, period);
  if (!closure) return respondDossierRefusal(w, closure.error());
  std::int64_t version = 0;
  // A version that is not a number is answered as stale too. Comparing here avoids archiving a
  // file for a request that is already outdated; the update below sends the version again for
  // changes made after this point.
  if (!parseInt64(value("version"), version) || version != closure->Version)
    return respondError(w, base::ErrorKind::kConflict, kStale);

  auto file = form->files.find("file");
  if (file == form->files.end()) return respondError(w, base::ErrorKind::kInvalidInput, "Evidencia requerida");
  const std::string ext = uploadExtension(file->second.filename);
  if (std::ranges::find(kEvidenceExtensions, ext) == kEvidenceExtensions.end())
    return respondError(w, base::ErrorKind::kInvalidInput, "Formato no permitido");
  const std::string& bytes = file->second.data;
  if (bytes.empty() || bytes.size() > kEvidenceFileLimit)
    return respondError(w, base::ErrorKind::kInvalidInput, "Evidencia vacía o excesiva");

  // Only the extension comes from the user's file name: "Acta Final.PDF" is stored as
  // "evidencia.pdf".
  auto archived = rer::ArchiveTaxEvidence(fm.get(), session.RUC, period, code, "evidencia" + ext, bytes);
  if (!archived) return respondError(w, archived.error(), "No se pudo archivar la evidencia");
  rer::ObligationUpdate u;
  u.Code = code;
  // The status comes from the shared table of flow steps rather than a literal, so this handler
  // does not decide by itself what filed evidence amounts to.
  u.Status = rer::StatusAfter(rer::FlowStep::kEvidenceFiled);
  u.Applicable = true;
  u.Source = "ARCHIVO_REVISION";
  u.EvidencePath = archived->Path;
  u.EvidenceHash = archived->Sha256;
  u.Reference = value("reference");
  u.Notes = "Archivo archivado. Pendiente de revisar su contenido y correspondencia.";
  u.Version = version;
  // A refused update leaves the archived file where it is.
  auto updated = t.rer->UpdateObligation(r.ctx, session.CompanyID, period, u);
  if (!updated) return respondDossierRefusal(w, updated.error());

  base::Json out = base::Json::object();
  out["success"] = true;
  out["closure"] = updated->ToJSON();
  out["evidence_hash"] = archived->Sha256;
  respondJSON(w, 200, out);
}

void HandleREREvents(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, kUnavailable)) return;
  // Checked, then matched as sent.
  if (auto period = net::QueryPeriod(r, "period"); !period) return respondError(w, period.error());
  auto events = t.rer->Events(r.ctx, session.CompanyID, r.Query("period"));
  if (!events) return respondError(w, events.error(), "No se pudo consultar el historial del expediente");
  // Made an array explicitly, so a period without events answers [] and not null.
  base::Json list = base::Json::array();
  for (const auto& e : *events) list.push_back(e.ToJSON());
  base::Json out = base::Json::object();
  out["success"] = true;
  out["events"] = std::move(list);
  respondJSON(w, 200, out);
}

// Gathers the closure, the tax records, the history and the limits, packs them with every evidence
// file they name, verifies the ZIP, archives it and sends it. An incomplete month gets its ZIP as
// well; only a complete one also updates the checklist.
void HandleRERExport(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  // Taken before the first read and kept until the handler returns, so all the reads below
  // describe one state of the taxes and the archived ZIP matches them.
  auto lock = s.Workspace().LockTaxes();
  constexpr std::string_view kNoStores = "Empresa o persistencia no disponible";
  companySession session;
  if (!RequireActiveCompany(s, w, session, kNoStores)) return;
  const auto& fm = t.files;
  auto body = DecodeObjectBody(r.body, kExportLimit);
  std::string period;
  std::int64_t version = 0;
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
  if (base::MemberReader in(*body); !in.Text("period", period).Int64("version", version).ok())
    return respondError(w, base::Wrap(in.status().error(), "Solicitud inválida"));

  auto closure = t.rer->Get(r.ctx, session.CompanyID, period);
  if (!closure) return respondError(w, closure.error());
  // The user exports the state they were looking at; if the closure moved on, they have to reload
  // it first.
  if (closure->Version != version) return respondError(w, base::ErrorKind::kConflict, kStale);

  // Collected from three places: the checklist, the tax records and the history. Nothing is
  // deduplicated here, so the same file can be listed several times when BuildBundle receives it.
  std::vector<rer::EvidenceFile> evidence;
  for (const auto& o : closure->Obligations) {
    // The entry for the dossier points at an earlier export, which must not end up inside the new
    // one.
    if (o.Code == rer::kExpediente) continue;
    if (!o.EvidencePath.empty()) evidence.push_back({o.EvidencePath, o.EvidenceHash});
  }

  auto recs = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, period);
  if (!recs) return respondError(w, recs.error(), "No se pudo consultar el historial tributario");
  for (const auto& d : recs->Declarations) evidence.push_back({d.Archivo, d.EvidenceHash});
  for (const auto& p : recs->Payments) evidence.push_back({p.Source, p.EvidenceHash});
  for (const auto& src : recs->Sources) evidence.push_back({src.Path, src.Hash});

  auto events = t.rer->Events(r.ctx, session.CompanyID, period);
  if (!events) return respondError(w, events.error(), "No se pudo consultar el historial del expediente");
  base::Json eventList = base::Json::array();
  for (const auto& e : *events) {
    eventList.push_back(e.ToJSON());
    // Only checklist changes name evidence. Reading both sides keeps files that were replaced
    // since: if A was filed and later B, the checklist knows only B, but the later event has A in
    // "before" and B in "after".
    if (e.Kind != "OBLIGACION_ACTUALIZADA") continue;
    // A stored payload that cannot be read stops the export with an internal error, since a
    // dossier without that event's evidence would be incomplete without saying so.
    auto payload = base::ParseJSON(e.Payload);
    if (!payload || !payload->is_object() || !payloadEvidence(*payload, "before", evidence) ||
        !payloadEvidence(*payload, "after", evidence))
      return respondError(w, base::ErrorKind::kInternal, "Historial inválido");
  }

  auto limits = t.rer->GetAnnualLimits(r.ctx, session.CompanyID, period);
  if (!limits) return respondError(w, limits.error(), "No se pudieron consultar los límites del régimen");
  // Complete when the month could close once the dossier is done.
  const bool complete = monthclose::MayClose({session.RUC, period, *closure, *recs, *limits}).has_value();

  // The keys are the names the JSON documents are handed to BuildBundle under; being a std::map,
  // they are passed in sorted order.
  std::map<std::string, base::Json> metadata;
  metadata["closure.json"] = closure->ToJSON();
  metadata["events.json"] = std::move(eventList);
  metadata["tax-records.json"] = recs->ToJSON();
  metadata["limits.json"] = limits->ToJSON();
  auto zip = rer::BuildBundle(metadata, evidence, *closure);
  if (!zip) return respondError(w, zip.error());
  // A bundle just built here that does not verify is our own fault, not
  // the caller's (a ZIP someone uploads is the other route's).
  if (auto m = rer::VerifyBundle(*zip); !m)
    return respondError(w, base::WrapKeep(m.error(), base::ErrorKind::kInternal, m.error().message()),
                        "No se pudo verificar el expediente");
  // Archived before the checklist changes, because the update needs the stored path and digest.
  auto archived = rer::ArchiveTaxEvidence(fm.get(), session.RUC, period, "EXPEDIENTE", "expediente.zip", *zip);
  if (!archived) return respondError(w, archived.error(), "No se pudo archivar el expediente");

  // An incomplete dossier is archived and sent but does not count as the obligation being met.
  if (complete) {
    rer::ObligationUpdate u;
    u.Code = std::string(rer::kExpediente);
    u.Status = rer::StatusAfter(rer::FlowStep::kDossierVerified);
    u.Source = "EXPEDIENTE_ZIP_VERIFICADO";
    u.EvidencePath = archived->Path;
    u.EvidenceHash = archived->Sha256;
    // Names the version the ZIP was built from, the one before this update: "v7" when the closure
    // was read at version 7.
    u.Reference = "v" + std::to_string(closure->Version);
    u.Notes = "Manifiesto y evidencias SHA-256 verificados.";
    u.Version = closure->Version;
    // A refused update leaves the archived copy where it is; a closed
    // dossier keeps the copy it was closed with and still gets this one.
    if (auto updated = t.rer->UpdateObligation(r.ctx, session.CompanyID, period, u);
        !updated && !updated.error().Is(rer::ErrClosed()))
      return respondError(w, updated.error());
  }

  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Disposition",
              net::ContentDisposition("attachment", "RER_" + session.RUC + "_" + period + ".zip"));
  // The body is the ZIP itself, so a header is the place left to tell the client whether the month
  // was complete.
  w.SetHeader("X-Expediente-Completo", complete ? "true" : "false");
  // The size is read before the last line moves the bytes out, and all headers are set before
  // WriteHeader sends them.
  w.SetHeader("Content-Length", std::to_string(zip->size()));
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.WriteOwned(std::move(*zip));
}

// The request body is the ZIP itself, not a form. The bundle is verified first, since the RUC to
// compare with the active company comes from its manifest. The handler uses none of the stores, so
// checking a dossier changes no closure.
void HandleRERVerifyBundle(Server& s, const RerServices&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  if (r.body.size() > kVerifyLimit) return respondError(w, base::ErrorKind::kInvalidInput, kVerifyTooLarge);
  auto manifest = rer::VerifyBundle(r.body);
  if (!manifest) return respondError(w, manifest.error());
  auto [session, active] = s.Workspace().activeCompanySession();
  // With no active company there is nothing to compare with, which gets the same conflict as a
  // dossier of another company.
  if (!active || manifest->RUC != session.RUC)
    return respondError(w, base::ErrorKind::kConflict, "El expediente no corresponde a la empresa activa");
  base::Json out = base::Json::object();
  out["success"] = true;
  out["manifest"] = manifest->ToJSON();
  out["message"] = "Integridad verificada; no acredita autenticidad SUNAT ni restaura automáticamente la base de datos";
  respondJSON(w, 200, out);
}

}  // namespace qv::rer
