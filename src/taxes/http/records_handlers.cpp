// The declaration and payment uploads, the period's records, saved and
// approved versions, the reconciliation and the manual payment links.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "audit/actor.h"
#include "base/calendar.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "filemanager/file_manager.h"
#include "net/multipart.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "taxes/http/internal.h"
#include "taxes/http/routes.h"
#include "taxes/pdt.h"
#include "taxes/reconcile.h"
#include "taxes/reconcile_filing.h"
#include "taxes/store.h"

namespace qv::taxes {

using namespace api::kit;
using api::kEncodeFailedMessage;

namespace {

// A form value: the body's field, else the query parameter.
std::string formValue(const net::MultipartForm& form, const net::ServerRequest& r, std::string_view name) {
  // A field present in the body wins even when it is empty; the query parameter counts only when
  // the field is absent.
  if (auto it = form.values.find(name); it != form.values.end()) return it->second;
  return r.Query(name);
}

}  // namespace

base::Clock& taxClock(const Server& s) {
  // Held for the life of the process, so the reference returned below stays valid after the call.
  // It serves only when the company options carry no clock.
  static const std::shared_ptr<base::Clock> system = base::SystemClock();
  const auto& c = s.CompanyOptions().clock;
  return c ? *c : *system;
}

base::Json okAnswer() {
  base::Json j = base::Json::object();
  j["success"] = true;
  return j;
}

void HandleTaxUploadPdt(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto lock = s.Workspace().LockTaxes();
  // The route lets through 1 MiB more than this limit, so the check is needed here too. It
  // measures the whole multipart body, not the file alone: a body of 16.5 MiB passes the route and
  // is refused here.
  if (r.body.size() > kUploadPdtLimit) return respondError(w, base::ErrorKind::kInvalidInput, kUploadPdtTooLarge);
  auto form = net::ParseMultipartForm(r.Header("Content-Type"), r.body);
  if (!form)
    return respondError(
        w, base::Wrap(form.error(), base::ErrorKind::kInvalidInput, "Error al parsear formulario multipart"));
  auto file = form->files.find("file");
  if (file == form->files.end())
    return respondError(w, base::ErrorKind::kInvalidInput, "No se adjuntó archivo PDF ('file')");
  // A reference into form, which therefore has to stay alive until the filing below has used the
  // bytes.
  const std::string& bytes = file->second.data;

  auto parsed = taxes::ParsePdt0621(bytes);
  if (!parsed)
    return respondError(
        w, base::Wrap(parsed.error(), base::ErrorKind::kInvalidInput, "No se pudo interpretar el archivo PDT 0621"));
  taxes::Pdt0621Resumen d = std::move(*parsed);
  auto [session, active] = s.Workspace().activeCompanySession();
  // The PDF's own RUC decides, not anything the form says. This comes before the purpose is looked
  // at, so even a preview of another company's declaration is refused.
  if (!active || d.RUC != session.RUC)
    return respondError(w, base::ErrorKind::kConflict, "El PDT 0621 no pertenece a la empresa activa");

  // Any purpose other than "presented" makes this a preview: the parsed figures go back and
  // nothing is filed. Case and outer blanks do not matter, so " Presented " files the declaration,
  // while an absent purpose does not.
  if (!base::EqualFoldASCII(base::Trim(formValue(*form, r, "purpose")), "presented")) {
    base::Json out = okAnswer();
    out["pdt"] = d.ToJSON();
    return respondJSON(w, 200, out);
  }
  const auto& fm = t.files;
  // Asked only of a declaration to be filed; a preview may lack either value.
  if (d.PeriodoRaw.empty() || d.NumOrden.empty())
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "El PDF presentado no contiene periodo/número de orden o el expediente no está disponible");
  if (auto st = taxes::ValidateDeclaration(&d); !st) return respondError(w, st.error());
  const std::string period = base::Trim(formValue(*form, r, "period"));
  // The period in the form is an optional cross-check. The filing goes by the period read from the
  // PDF, so leaving the field blank skips the comparison but does not change the month.
  if (!period.empty() && period != d.PeriodoRaw)
    return respondError(w, base::ErrorKind::kConflict, "El PDF no corresponde al periodo seleccionado");
  auto filed = taxes::FilePresentedDeclaration(r.ctx, *fm, *t.rer, *t.taxes, session.CompanyID, session.RUC, d, bytes);
  if (!filed) return respondError(w, filed.error());

  base::Json out = okAnswer();
  // The answer shows the declaration that the filing returned, not the one parsed from this
  // upload.
  out["pdt"] = filed->Current.ToJSON();
  out["closure"] = filed->Closure.ToJSON();
  out["evidence_path"] = filed->EvidencePath;
  out["evidence_hash"] = filed->EvidenceHash;
  respondJSON(w, 200, out);
}

void HandleTaxUploadPayment(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto lock = s.Workspace().LockTaxes();
  const auto& fm = t.files;
  // Checked before parsing, so an oversized body is turned away without splitting it into parts.
  if (r.body.size() > kUploadPaymentLimit)
    return respondError(w, base::ErrorKind::kInvalidInput, kUploadPaymentTooLarge);
  auto form = net::ParseMultipartForm(r.Header("Content-Type"), r.body);
  // The parser's reason is dropped: a malformed form gets the same words as one that is too large,
  // which is why that text names both cases.
  if (!form) return respondError(w, base::ErrorKind::kInvalidInput, kUploadPaymentTooLarge);
  auto file = form->files.find("file");
  if (file == form->files.end())
    return respondError(w, base::ErrorKind::kInvalidInput, "No se adjuntó la constancia de pago");
  const std::string& bytes = file->second.data;
  // A second limit, on the file alone; the one above also counts the form's other fields and the
  // part headers.
  if (bytes.size() > taxes::kMaxPaymentPDF)
    return respondError(w, base::ErrorKind::kInvalidInput, "No se pudo leer la constancia de pago");

  auto parsed = taxes::ParsePaymentPDF(bytes);
  if (!parsed)
    return respondError(
        w, base::Wrap(parsed.error(), base::ErrorKind::kInvalidInput, "No se pudo interpretar la constancia"));
  taxes::Payment p = std::move(*parsed);
  auto [session, active] = s.Workspace().activeCompanySession();
  // The receipt has to carry the active company's RUC. The check stands before archiving, so a
  // receipt of another company never reaches this company's dossier.
  if (!active || p.RUC != session.RUC)
    return respondError(w, base::ErrorKind::kConflict, "La constancia no pertenece a la empresa activa");
  const std::string period = base::Trim(formValue(*form, r, "period"));
  // Only a period that was given is compared; the payment is saved under the one printed in the
  // receipt.
  if (!period.empty() && period != p.Period)
    return respondError(w, base::ErrorKind::kConflict, "El pago no corresponde al periodo seleccionado");

  // A period no dossier can have is refused before anything is filed.
  if (!base::ValidPeriod(p.Period, true))
    return respondError(w, base::ErrorKind::kConflict, "pago o evidencia inválidos");
  // Archiving comes before saving because the record needs its results: the path becomes the
  // payment's source and the SHA-256 goes to SavePayment. Order number 881011 is filed as
  // 881011.pdf under PAGOS.
  auto archived = rer::ArchiveTaxEvidence(fm.get(), session.RUC, p.Period, "PAGOS", p.OrderNumber + ".pdf", bytes);
  if (!archived) return respondError(w, archived.error(), "No se pudo archivar la constancia");
  p.Source = archived->Path;
  if (auto st = t.taxes->SavePayment(r.ctx, session.CompanyID, p, archived->Sha256); !st)
    return respondError(w, st.error());
  base::Json out = okAnswer();
  out["payment"] = p.ToJSON();
  out["evidence_hash"] = archived->Sha256;
  respondJSON(w, 200, out);
}

// Runs without the tax lock, as it only reads. RequireActiveCompany writes its own refusal, so the
// handler just returns when it fails.
void HandleTaxRecords(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  constexpr std::string_view kNoStores = "Persistencia tributaria o empresa activa no disponible";
  companySession session;
  if (!RequireActiveCompany(s, w, session, kNoStores)) return;
  auto period = net::QueryPeriod(r, "period");
  if (!period) return respondError(w, period.error());
  auto recs = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, *period);
  if (!recs) return respondError(w, recs.error());
  base::Json out = okAnswer();
  out["records"] = recs->ToJSON();
  respondJSON(w, 200, out);
}

// Saves a posted liquidation as a new version, draft or approved. Validation, the rules in
// VersionToSave and the save itself run under one hold of the tax lock, so another write that
// takes the lock cannot add a version between the reading of the records and the save.
void HandleTaxVersion(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto lock = s.Workspace().LockTaxes();
  auto body = decodeJSONPrefix(r.body, kVersionLimit);
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Liquidación inválida");
  auto pj = body->find("preliminar");
  if (pj == body->end() || pj->is_null())
    return respondError(w, base::ErrorKind::kInvalidInput, "Liquidación inválida");
  auto posted = taxes::PreliminarImpuestos::FromJSON(*pj);
  std::int64_t expected = 0;
  bool approved = false;
  std::string reason;
  // The posted liquidation is tested before the other members are read, so its refusal comes first
  // when both are wrong.
  if (!posted) return respondError(w, base::ErrorKind::kInvalidInput, "Liquidación inválida");
  base::MemberReader in(*body);
  in.Int64("expected_version", expected).Bool("approved", approved).Text("reason", reason);
  if (!in.ok()) return respondError(w, base::Wrap(in.status().error(), "Liquidación inválida"));
  taxes::PreliminarImpuestos p = std::move(*posted);

  // May replace the posted figures: in a closed month with a stored version, p leaves here as that
  // version's snapshot.
  if (auto st = validateTaxPreliminar(s, t, r.ctx, p); !st) return respondError(w, st.error());
  auto [session, active] = s.Workspace().activeCompanySession();
  // Read again because validateTaxPreliminar keeps the records it loads to itself, and
  // VersionToSave needs the whole set.
  auto recs = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, p.PeriodoRaw);
  if (!recs) return respondError(w, recs.error());
  auto toSave = taxes::VersionToSave(*recs, std::move(p), expected, approved, session.Version);
  if (!toSave) return respondError(w, toSave.error());
  // The expected version goes to the rule check above and again to the save. The source hash is
  // carried over from the first stored version, since the page does not post one.
  auto v = t.taxes->SaveVersion(r.ctx, *toSave, expected, approved, reason, audit::Actor(r.ctx),
                                recs->Versions.front().SourceHash);
  if (!v) return respondError(w, v.error());
  base::Json out = okAnswer();
  out["version"] = v->ToJSON();
  out["preliminar"] = v->Preliminar.ToJSON();
  respondJSON(w, 200, out);
}

// The reconciliation's words, followed by the member at fault.
constexpr std::string_view kBadReconcile = "Datos de conciliación incompletos";

// Compares what the stores hold, not what the page posts: the posted declaration serves only to
// give the period when that member is blank. The result is then archived and the month's closure
// returned with it.
void HandleTaxReconcile(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto lock = s.Workspace().LockTaxes();
  auto body = decodeJSONPrefix(r.body, kReconcileLimit);
  std::string period;
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadReconcile);
  if (auto st = base::ReadMember(*body, "period", period); !st)
    return respondError(w, base::Wrap(st.error(), kBadReconcile));
  std::optional<taxes::Pdt0621Resumen> posted;
  if (auto it = body->find("declaration"); it != body->end() && !it->is_null()) {
    // A declaration that is present must convert, or the request fails, even though its figures
    // are not compared.
    auto d = taxes::Pdt0621Resumen::FromJSON(*it, "declaration");
    if (!d) return respondError(w, base::Wrap(d.error(), base::ErrorKind::kInvalidInput, kBadReconcile));
    posted = std::move(*d);
  }
  const base::Json* payments = nullptr;
  // The member is checked for being an array, but its entries are not used; the payments compared
  // are the stored ones.
  if (auto st = base::MemberReader(*body).Array("payments", payments).status(); !st)
    return respondError(w, base::Wrap(st.error(), kBadReconcile));
  companySession session;
  if (!RequireActiveCompany(s, w, session, "La declaración no pertenece a la empresa activa")) return;
  period = base::Trim(period);
  // A period given by the page wins. With a blank one and a declaration for 202601, the month
  // reconciled is 202601. Trimming comes first so that blanks count as empty.
  if (period.empty() && posted) period = posted->PeriodoRaw;

  auto recs = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, period);
  if (!recs) return respondError(w, recs.error());
  auto rec = taxes::ReconcileRecords(*recs, session.RUC, period);
  if (!rec) return respondError(w, rec.error());

  base::Json out = okAnswer();
  out["reconciliation"] = rec->ToJSON();
  // Filing is part of the request: if the archive fails, the page gets an error and not the
  // reconciliation already worked out. The time comes from taxClock, so a clock set in the company
  // options also dates the evidence.
  auto filed =
      taxes::FileReconciliation(r.ctx, *t.files, *t.rer, session.CompanyID, session.RUC, *rec, taxClock(s).Now());
  if (!filed) return respondError(w, filed.error(), "No se pudo archivar la conciliación");
  out["closure"] = filed->Closure.ToJSON();
  out["evidence_path"] = filed->EvidencePath;
  respondJSON(w, 200, out);
}

// Ties a payment to a declaration by hand. The company is taken from the session and the rest of
// the link from the body.
void HandleTaxPaymentLink(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto lock = s.Workspace().LockTaxes();
  constexpr std::string_view kNoStores = "Empresa o persistencia no disponible";
  companySession session;
  // Tested before the body is decoded, so a request without an active company gets this refusal
  // even when its JSON is also bad.
  if (!RequireActiveCompany(s, w, session, kNoStores)) return;
  auto body = decodeJSONPrefix(r.body, kPaymentLinkLimit);
  std::string period, order, tax, declOrder, reason;
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
  base::MemberReader in(*body);
  in.Text("period", period).Text("order_number", order).Text("tax_code", tax).Text("declaration_order", declOrder);
  // The reader is checked once, after the last member, so nothing is linked unless all five were
  // read without error.
  if (!in.Text("reason", reason).ok()) return respondError(w, base::Wrap(in.status().error(), "Solicitud inválida"));
  // The values go on as posted, without the trimming that the reconciliation gives its period.
  if (auto st = t.taxes->LinkPayment(r.ctx, session.CompanyID, period, order, tax, declOrder, reason); !st)
    return respondError(w, st.error());
  respondJSON(w, 200, okAnswer());
}

}  // namespace qv::taxes
