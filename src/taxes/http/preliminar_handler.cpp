// The month's preliminary liquidation: computed from the proposals the
// workspace recorded for both register books, stored as a new version with
// its sources archived in the dossier, or the stored one recovered.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "audit/actor.h"
#include "base/log.h"
#include "base/strings.h"
#include "company/store.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "sire/row/proposal_item.h"
#include "taxcalendar/calendar.h"
#include "taxes/calculator.h"
#include "taxes/http/internal.h"
#include "taxes/http/routes.h"
#include "taxes/pdt.h"
#include "taxes/store.h"

namespace qv::taxes {

using namespace api::kit;

namespace {

struct PreliminarRequest {
  bool regenerate = false;
  std::int64_t expected_version = 0;
  std::string reason;
  std::string period;
  std::vector<sirepreview::ProposalItem> rvie, rce;
};

base::Result<PreliminarRequest> decodeRequest(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::Json j, decodeJSONPrefix(body, kPreliminarLimit));
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  PreliminarRequest req;
  std::int64_t company_id = 0;
  std::string ruc;
  if (!base::ReadOptionalBool(j, "regenerate", req.regenerate) ||
      !base::ReadOptionalInt64(j, "expected_version", req.expected_version) ||
      !base::ReadOptionalText(j, "reason", req.reason) || !base::ReadOptionalInt64(j, "company_id", company_id) ||
      !base::ReadOptionalText(j, "ruc", ruc) || !base::ReadOptionalText(j, "period", req.period))
    return base::Fail(base::ErrorKind::kInvalidInput, "un campo tiene un tipo inválido");
  for (auto [key, out] : {std::pair{"rvie_items", &req.rvie}, std::pair{"rce_items", &req.rce}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    QV_ASSIGN_OR_RETURN(*out, sirepreview::ItemsFromJSON(*it));
  }
  return req;
}

// "dd/mm/aaaa"
std::string dueDate(const taxcalendar::Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// The compact source document of a liquidation: period, purchases, RUC,
// sales.
std::string sourceDocument(std::string_view period, const std::vector<sirepreview::ProposalItem>& rce,
                           std::string_view ruc, const std::vector<sirepreview::ProposalItem>& rvie) {
  std::string out = "{\"period\":";
  base::AppendJSONString(out, period);
  out += ",\"rce\":";
  out += sirepreview::EncodeItems(rce);
  out += ",\"ruc\":";
  base::AppendJSONString(out, ruc);
  out += ",\"rvie\":";
  out += sirepreview::EncodeItems(rvie);
  out += "}";
  return out;
}

// The company record of the active session, while its RUC still matches.
std::optional<company::Company> activeCompany(Server& s, net::ServerRequest& r, const api::companySession& session) {
  std::optional<company::Company> company;
  if (const auto& companies = s.services().companyStore) {
    if (auto c = companies->Get(r.ctx, session.CompanyID); c && base::Trim(c->RUC) == session.RUC) company = std::move(*c);
  }
  return company;
}

// Told apart from a failure: the page shows it in place of the boxes.
void respondNoPresenta(net::ResponseWriter& w) {
  base::Json out = base::Json::object();
  out["success"] = false;
  out["error"] = std::string(taxes::kNoPresenta0621);
  out["regimen"] = "NRUS";
  return respondJSON(w, 409, out);
}

struct boundProposals {
  std::vector<taxes::SourceEvidence> noted;
  bool rce = false, rvie = false;
};

// The rows of a book whose proposal the workspace recorded for this RUC
// and month are that proposal's, whatever the page posted.
boundProposals bindRecordedProposals(Server& s, const api::companySession& session, const std::string& period,
                                     PreliminarRequest& req) {
  boundProposals bound;
  for (auto [book, rows, isBound] : {std::tuple{"RCE", &req.rce, &bound.rce}, std::tuple{"RVIE", &req.rvie, &bound.rvie}}) {
    auto b = s.proposal(book);
    if (!b || b->RUC != session.RUC || b->Period != period || b->EvidenceHash.empty()) continue;
    *rows = std::move(b->Items);
    bound.noted.push_back({b->EvidencePath, b->EvidenceHash});
    *isBound = true;
  }
  return bound;
}

// The version a new liquidation follows, into expected. Without
// regenerating, the stored one is answered instead; false when it answered
// (that or an error).
bool readLatestVersion(const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w,
                       const api::companySession& session, const PreliminarRequest& req,
                       const taxes::PreliminarImpuestos& p, std::int64_t& expected) {
  auto recs = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, p.PeriodoRaw);
  if (!recs) {
    // A tampered snapshot is told as such: the accountant must know why the period is unreadable.
    if (recs.error().Is(taxes::ErrTampered())) {
      respondError(w, base::ErrorKind::kInternal, std::string(taxes::ErrTampered().message()));
      return false;
    }
    respondError(w, recs.error(), "No se pudo consultar el historial de liquidaciones");
    return false;
  }
  if (!recs->Versions.empty()) {
    if (!req.regenerate) {
      taxes::PreliminarImpuestos stored = recs->Versions.front().Preliminar;
      stored.ContextVersion = session.Version;
      base::Json out = okAnswer();
      out["preliminar"] = stored.ToJSON();
      out["message"] = "Liquidación persistida recuperada";
      respondJSON(w, 200, out);
      return false;
    }
    expected = recs->Versions.front().Number;
  }
  return true;
}

void applyDueDates(const TaxServices& t, net::ServerRequest& r, const company::Company& company,
                   taxes::PreliminarImpuestos& p) {
  if (const auto& cal = t.calendar) {
    if (auto d = cal->Resolve(r.ctx, company.RUC, p.PeriodoRaw)) {
      p.Vencimiento = dueDate(d->PDT);
      p.VencimientoSIRE = dueDate(d->SIRE);
      p.VencimientoFuente = d->SourceURL;
      p.VencimientoClasificacion = d->Classification;
    } else {
      // The cause (a refused connection, a page that changed) is for the
      // log; the accountant reads what to do.
      base::LogError("vencimiento de la liquidación", d.error());
      p.VencimientoAdvertencia = std::string(kDueDateUnavailable);
    }
  } else {
    p.VencimientoAdvertencia = "cronograma oficial SUNAT no inicializado";
  }
}

void applyPreviousBalances(const TaxServices& t, net::ServerRequest& r, const filemanager::FileManager* fm,
                           const api::companySession& session, const company::Company& company,
                           taxes::PreliminarImpuestos& p) {
  if (t.taxes) {
    auto prev = t.taxes->Records(r.ctx, session.CompanyID, session.RUC, taxes::PreviousPeriod(p.PeriodoRaw));
    if (prev && prev->CurrentDeclaration) taxes::AplicarSaldosPrevios(p, &*prev->CurrentDeclaration);
  } else {
    // Only the workspace's own downloads folder is looked at.
    // Without last month's declaration the figures start from zero, as for
    // a first declaration; the reason is logged.
    base::LogIfFailed(
        taxes::CargarSaldosDelPeriodoPrevio(fm ? fm->BaseDir() : std::filesystem::path(), company.RUC, p.PeriodoRaw, p),
        "Saldos del período anterior");
  }
}

// Archives the proposals the liquidation comes from, records them and the
// recorded proposals as its sources, and stores it as a new version; false
// when it answered an error.
bool saveLiquidation(const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w,
                     const filemanager::FileManager* fm, const api::companySession& session, const std::string& period,
                     const PreliminarRequest& req, const std::vector<taxes::SourceEvidence>& noted,
                     taxes::PreliminarImpuestos& p, std::int64_t expected) {
  const std::string doc = sourceDocument(period, req.rce, session.RUC, req.rvie);
  const std::string sourceHash = rer::Sha256Hex(doc);
  if (t.rer) {
    if (auto c = t.rer->Ensure(r.ctx, session.CompanyID, session.RUC, p.PeriodoRaw); !c) {
      respondError(w, AsKind(base::ErrorKind::kConflict, c.error()));
      return false;
    }
  }
  auto archived = rer::ArchiveTaxEvidence(fm, session.RUC, p.PeriodoRaw, "FUENTES_621", "propuestas.json", doc);
  if (!archived) {
    respondError(w, archived.error(), "No se pudieron archivar las propuestas de la liquidación");
    return false;
  }
  if (auto st = t.taxes->SaveSource(r.ctx, session.CompanyID, p.PeriodoRaw, archived->Path, archived->Sha256); !st) {
    respondError(w, AsKind(base::ErrorKind::kConflict, st.error()));
    return false;
  }
  for (const auto& src : noted) {
    if (auto st = rer::VerifyEvidence(session.RUC, p.PeriodoRaw, src.Path, src.Hash); !st) {
      respondError(w, AsKind(base::ErrorKind::kConflict, st.error()));
      return false;
    }
    if (auto st = t.taxes->SaveSource(r.ctx, session.CompanyID, p.PeriodoRaw, src.Path, src.Hash); !st) {
      respondError(w, AsKind(base::ErrorKind::kConflict, st.error()));
      return false;
    }
  }
  const std::string reason = req.regenerate ? "Regeneración desde propuestas: " + req.reason
                                            : "Cálculo inicial desde propuestas; pendiente de revisión";
  auto v = t.taxes->SaveVersion(r.ctx, p, expected, false, reason, audit::Actor(r.ctx), sourceHash);
  if (!v) {
    respondError(w, AsKind(base::ErrorKind::kConflict, v.error()));
    return false;
  }
  return true;
}

}  // namespace

void HandleTaxPreliminar(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto req = decodeRequest(r.body);
  if (!req) return respondError(w, base::Wrap(req.error(), base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido"));
  companySession session;
  if (!RequireActiveCompany(s, w, session,
                            NoCompanyMessage("; seleccione y conecte una empresa antes de liquidar impuestos")))
    return;
  const std::optional<company::Company> company = activeCompany(s, r, session);
  if (!company)
    return respondError(w, base::ErrorKind::kConflict,
                        "La empresa activa ya no coincide con el registro local; vuelva a seleccionarla");
  if (taxes::IsNRUS(company->Regimen)) return respondNoPresenta(w);
  std::string period = base::Trim(req->period);
  if (period.empty()) period = taxes::CurrentPeriod(taxClock(s));

  const bool sire = static_cast<bool>(s.services().proposalClient);
  boundProposals bound;
  if (sire) bound = bindRecordedProposals(s, session, period, *req);

  taxes::PreliminarImpuestos p = taxes::CalculateFromProposals(req->rvie, req->rce, period, *company);
  p.CompanyID = session.CompanyID;
  p.ContextVersion = session.Version;
  if (auto st = taxes::ValidatePreliminar(&p); !st)
    return respondError(w, AsKind(base::ErrorKind::kInvalidInput, st.error()));

  std::unique_lock<std::mutex> lock;
  std::int64_t expected = 0;
  if (t.taxes) {
    lock = s.lockTaxes();
    if (!readLatestVersion(t, r, w, session, *req, p, expected)) return;
  }
  if (req->regenerate && (req->expected_version != expected || base::TrimSpace(req->reason).empty()))
    return respondError(w, base::ErrorKind::kConflict,
                        "Versión y motivo requeridos para regenerar sin sobrescribir el historial");
  if (sire && (!bound.rce || !bound.rvie))
    return respondError(w, base::ErrorKind::kConflict,
                        "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación");
  for (const auto* rows : {&req->rce, &req->rvie}) {
    if (auto st = taxes::ValidateProposalAmounts(*rows); !st)
      return respondError(w, AsKind(base::ErrorKind::kInvalidInput, st.error()));
  }

  applyDueDates(t, r, *company, p);
  const auto& fm = s.services().fileManager;
  applyPreviousBalances(t, r, fm.get(), session, *company, p);
  if (t.taxes && !saveLiquidation(t, r, w, fm.get(), session, period, *req, bound.noted, p, expected)) return;
  base::Json out = okAnswer();
  out["preliminar"] = p.ToJSON();
  respondJSON(w, 200, out);
}

}  // namespace qv::taxes
