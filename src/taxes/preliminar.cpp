#include "taxes/preliminar.h"

#include <cstdio>
#include <tuple>

#include "audit/actor.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "sire/rowformat/row_format.h"
#include "taxcalendar/calendar.h"
#include "taxes/calculator.h"
#include "taxes/pdt.h"
#include "taxes/store.h"

namespace qv::taxes {

namespace {

// "dd/mm/aaaa"
std::string dueDate(const taxcalendar::Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// The compact source document of a liquidation: period, purchases, RUC,
// sales.
std::string sourceDocument(std::string_view period, const std::vector<sirerow::ProposalItem>& rce, std::string_view ruc,
                           const std::vector<sirerow::ProposalItem>& rvie) {
  std::string out;
  base::JSONWriter j(out);
  j.BeginObject().Key("period").String(period).Key("rce").Encoded(sirerow::EncodeItems(rce));
  j.Key("ruc").String(ruc).Key("rvie").Encoded(sirerow::EncodeItems(rvie)).EndObject();
  return out;
}

// The company record of the active session, while its RUC still matches.
std::optional<company::Company> activeCompany(const base::Context& ctx, const PreliminarWorkspace& ws) {
  std::optional<company::Company> company;
  if (ws.companies) {
    if (auto c = ws.companies->Get(ctx, ws.companyID); c && base::Trim(c->RUC) == ws.ruc) company = std::move(*c);
  }
  return company;
}

struct BoundProposals {
  std::vector<SourceEvidence> noted;
  bool rce = false, rvie = false;
};

// The rows of a book whose proposal the workspace recorded for this RUC
// and month are that proposal's, whatever the page posted.
base::Result<BoundProposals> bindRecordedProposals(const base::Context& ctx, const PreliminarWorkspace& ws,
                                                   const std::string& period, PreliminarRequest& req) {
  BoundProposals bound;
  for (auto [recorded, rows, isBound] :
       {std::tuple{&ws.recordedRCE, &req.rce, &bound.rce}, std::tuple{&ws.recordedRVIE, &req.rvie, &bound.rvie}}) {
    const auto& b = *recorded;
    if (!b || b->RUC != ws.ruc || b->Period != period || b->EvidenceHash.empty()) continue;
    QV_ASSIGN_OR_RETURN(*rows, b->ReadItems(ctx));
    bound.noted.push_back({b->EvidencePath, b->EvidenceHash});
    *isBound = true;
  }
  return bound;
}

// The stored versions of the month: the latest, or none.
base::Result<std::optional<Version>> latestVersion(const base::Context& ctx, const PreliminarWorkspace& ws,
                                                   std::string_view period) {
  auto recs = ws.taxes->Records(ctx, ws.companyID, ws.ruc, period);
  if (!recs) {
    // A tampered snapshot is told as such: the accountant must know why the period is unreadable.
    if (recs.error().Is(ErrTampered())) return base::Refuse(base::ErrorKind::kInternal, ErrTampered().message());
    return base::Refuse(recs.error(), "No se pudo consultar el historial de liquidaciones");
  }
  if (recs->Versions.empty()) return std::nullopt;
  return std::move(recs->Versions.front());
}

void applyDueDates(const base::Context& ctx, const PreliminarWorkspace& ws, const company::Company& company,
                   PreliminarImpuestos& p) {
  if (ws.calendar) {
    if (auto d = ws.calendar->Resolve(ctx, company.RUC, p.PeriodoRaw)) {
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

void applyPreviousBalances(const base::Context& ctx, const PreliminarWorkspace& ws, const company::Company& company,
                           PreliminarImpuestos& p) {
  if (ws.taxes) {
    auto prev = ws.taxes->Records(ctx, ws.companyID, ws.ruc, PreviousPeriod(p.PeriodoRaw));
    if (prev && prev->CurrentDeclaration) AplicarSaldosPrevios(p, &*prev->CurrentDeclaration);
  } else {
    // Only the workspace's own downloads folder is looked at.
    // Without last month's declaration the figures start from zero, as for
    // a first declaration; the reason is logged.
    base::LogIfFailed(CargarSaldosDelPeriodoPrevio(ws.files ? ws.files->BaseDir() : std::filesystem::path(),
                                                   company.RUC, p.PeriodoRaw, p),
                      "Saldos del período anterior");
  }
}

// Archives the proposals the liquidation comes from, records them and the
// recorded proposals as its sources, and stores it as a new version.
base::Result<void> saveLiquidation(const base::Context& ctx, const PreliminarWorkspace& ws, const std::string& period,
                                   const PreliminarRequest& req, const std::vector<SourceEvidence>& noted,
                                   PreliminarImpuestos& p, std::int64_t expected) {
  const std::string doc = sourceDocument(period, req.rce, ws.ruc, req.rvie);
  const std::string sourceHash = rer::Sha256Hex(doc);
  if (ws.rer) {
    if (auto c = ws.rer->Ensure(ctx, ws.companyID, ws.ruc, p.PeriodoRaw); !c) return base::Refuse(c.error());
  }
  auto archived = rer::ArchiveTaxEvidence(ws.files, ws.ruc, p.PeriodoRaw, "FUENTES_621", "propuestas.json", doc);
  if (!archived) return base::Refuse(archived.error(), "No se pudieron archivar las propuestas de la liquidación");
  if (auto st = ws.taxes->SaveSource(ctx, ws.companyID, p.PeriodoRaw, archived->Path, archived->Sha256); !st)
    return base::Refuse(st.error());
  for (const auto& src : noted) {
    if (auto st = VerifyStoredEvidence(ws.ruc, p.PeriodoRaw, src.Path, src.Hash); !st) return base::Refuse(st.error());
    if (auto st = ws.taxes->SaveSource(ctx, ws.companyID, p.PeriodoRaw, src.Path, src.Hash); !st)
      return base::Refuse(st.error());
  }
  const std::string reason = req.regenerate ? "Regeneración desde propuestas: " + req.reason
                                            : "Cálculo inicial desde propuestas; pendiente de revisión";
  if (auto v = ws.taxes->SaveVersion(ctx, p, expected, false, reason, audit::Actor(ctx), sourceHash); !v)
    return base::Refuse(v.error());
  return {};
}

}  // namespace

const base::Error& ErrNoPresenta() {
  static const base::Error err = base::Error::Sentinel(base::ErrorKind::kConflict, std::string(kNoPresenta0621));
  return err;
}

base::Result<PreliminarResult> MakePreliminar(const base::Context& ctx, const PreliminarWorkspace& ws,
                                              PreliminarRequest req) {
  const std::optional<company::Company> company = activeCompany(ctx, ws);
  if (!company)
    return base::Refuse(base::ErrorKind::kConflict,
                        "La empresa activa ya no coincide con el registro local; vuelva a seleccionarla");
  if (IsNRUS(company->Regimen)) return base::Refuse(ErrNoPresenta());
  std::string period = base::Trim(req.period);
  if (period.empty()) period = CurrentPeriod(*ws.clock);

  BoundProposals bound;
  if (ws.sire) {
    auto recorded = bindRecordedProposals(ctx, ws, period, req);
    if (!recorded) return base::Refuse(recorded.error(), "No se pudo leer la propuesta registrada del periodo");
    bound = std::move(*recorded);
  }

  PreliminarResult out;
  PreliminarImpuestos& p = out.preliminar;
  // Rows whose amounts do not read are refused below, after a saved
  // version is recovered (which does not read them).
  auto calculated = CalculateFromProposals(req.rvie, req.rce, period, *company);
  if (calculated) {
    p = std::move(*calculated);
    p.CompanyID = ws.companyID;
    p.ContextVersion = ws.contextVersion;
    if (auto st = ValidatePreliminar(&p); !st) return base::Refuse(st.error());
  } else {
    p.PeriodoRaw = sanitizeDigits(period).substr(0, 6);  // the saved version's month
  }

  std::int64_t expected = 0;
  if (ws.taxes) {
    auto latest = latestVersion(ctx, ws, p.PeriodoRaw);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (*latest) {
      if (!req.regenerate) {
        out.preliminar = (*latest)->Preliminar;
        out.preliminar.ContextVersion = ws.contextVersion;
        out.recovered = true;
        return out;
      }
      expected = (*latest)->Number;
    }
  }
  if (req.regenerate && (req.expected_version != expected || base::TrimSpace(req.reason).empty()))
    return base::Refuse(base::ErrorKind::kConflict,
                        "Versión y motivo requeridos para regenerar sin sobrescribir el historial");
  if (ws.sire && (!bound.rce || !bound.rvie))
    return base::Refuse(base::ErrorKind::kConflict,
                        "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación");
  if (!calculated) return base::Refuse(calculated.error());

  applyDueDates(ctx, ws, *company, p);
  applyPreviousBalances(ctx, ws, *company, p);
  if (ws.taxes) {
    if (auto saved = saveLiquidation(ctx, ws, period, req, bound.noted, p, expected); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  return out;
}

}  // namespace qv::taxes
