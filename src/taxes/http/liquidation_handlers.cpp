// The liquidation the page edits: its recalculation, its Excel, PDF and
// WhatsApp outputs, and the check that ties a posted liquidation to the
// active company.

#include <limits>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "base/text.h"
#include "company/store.h"
#include "monthclose/monthclose.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "taxes/http/internal.h"
#include "taxes/http/routes.h"
#include "taxes/reports.h"
#include "taxes/store.h"

namespace qv::taxes {

using namespace api::kit;

namespace {

// Turns a liquidation posted by the page into one checked against the active company, then answers
// with its recalculated figures, a spreadsheet, a PDF or a WhatsApp summary. The handlers share
// one path: decode the "preliminar" member, run validateTaxPreliminar, call Recalculate, render.
// That order matters, because validation replaces the regime, the name and, in a closed month, the
// whole liquidation, so figures worked out before it could rest on other data. None of these
// handlers takes the tax lock. TaxRoutes checks the services once and binds the handlers of the
// whole group to their paths.
constexpr std::size_t kSlack = std::size_t{1} << 20;
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The "preliminar" member of a request body as a liquidation.
std::optional<taxes::PreliminarImpuestos> postedPreliminar(std::string_view body, std::size_t limit) {
  // Bad JSON, a body that is not an object, an absent or null member and a failed conversion all
  // end as nullopt. The cause is dropped, so each caller answers with one fixed message of its
  // own.
  auto j = decodeJSONPrefix(body, limit);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("preliminar");
  if (it == j->end() || it->is_null()) return std::nullopt;
  auto p = taxes::PreliminarImpuestos::FromJSON(*it);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The business name as part of a file name: trimmed, without the characters
// that file systems refuse and control characters, at most its first 30
// bytes cut on a character boundary.
std::string exportNamePart(std::string_view business_name) {
  const std::string_view name = base::TrimSpace(business_name);
  std::string clean;
  size_t i = 0;
  while (i < name.size()) {
    const size_t start = i;
    const char32_t c = base::NextUTF8(name, i);
    // Besides the ASCII control characters and DEL, this drops U+0080 to U+009F, the second block
    // of control characters.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    // The c < 0x80 test has to come before the cast: U+013A narrowed to a char would become 0x3A,
    // the colon, and a valid letter would be lost.
    if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) continue;
    clean.append(name.substr(start, i - start));
  }
  // Cutting comes after cleaning, so dropped characters do not use up the 30 bytes: "ACME/SUR:
  // SAC" becomes "ACMESUR SAC", 11 bytes, and is kept whole.
  return base::CutUTF8(clean, 30);
}

// The bytes are taken by value so that they can be moved into the response at the end. Their size
// has to be read before that move, and the headers set before WriteHeader.
void sendExport(net::ResponseWriter& w, std::string_view content_type, const std::string& name, std::string bytes) {
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Disposition", net::ContentDisposition("attachment", name));
  w.SetHeader("Content-Length", std::to_string(bytes.size()));
  // Keeps browsers to the declared type instead of guessing one from the content.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.WriteOwned(std::move(bytes));
}

void handleExport(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w, bool excel) {
  if (!RequireMethod(r, w, "POST")) return;
  // The handler sets no limit of its own here, unlike the recalculation.
  auto p = postedPreliminar(r.body, std::numeric_limits<std::size_t>::max());
  if (!p) return respondError(w, base::ErrorKind::kInvalidInput, "Datos incompletos para exportar");
  if (auto st = validateTaxPreliminar(s, t, r.ctx, *p); !st) return respondError(w, st.error());
  p->Recalculate(taxClock(s));
  auto bytes = excel ? taxes::ExportToExcel(*p) : taxes::ExportToPDF(*p);
  if (!bytes) return respondError(w, bytes.error(), excel ? "Error generando Excel" : "Error generando PDF");
  // Built after validation, so the name in it is the company's or the stored version's, not
  // whatever the page posted: "ACME SAC" gives a file ending in "_ACME SAC.xlsx".
  const std::string name =
      "PRELIMINAR_0621_" + p->PeriodoRaw + "_" + exportNamePart(p->Empresa) + (excel ? ".xlsx" : ".pdf");
  sendExport(w, excel ? kXlsxType : "application/pdf", name, std::move(*bytes));
}

}  // namespace

// Works on p in place and may already have changed it when a later step fails, so a caller must
// drop p on error. Regime and name are settled in layers: first the company's record, then the
// first stored version of the month if there is one.
base::Status validateTaxPreliminar(Server& s, const TaxServices& t, const base::Context& ctx,
                                   taxes::PreliminarImpuestos& p) {
  QV_TRY(taxes::ValidatePreliminar(&p, base::ErrorKind::kConflict));
  // The posted flag counts for nothing; only the closed-month branch below sets it again.
  p.ReadOnly = false;
  QV_ASSIGN_OR_RETURN(const auto session, ActiveCompany(s, "no hay una empresa activa"));
  // All three must match. A liquidation made under session version 4 is refused once the session
  // is at 5, even when the company is the same.
  if (p.CompanyID != session.CompanyID || base::Trim(p.RUC) != session.RUC || p.ContextVersion != session.Version)
    return base::Fail(base::ErrorKind::kConflict,
                      "la liquidación pertenece a otra empresa o a una sesión anterior; vuelva a calcularla");
  auto c = t.companies->Get(ctx, session.CompanyID);
  if (!c)
    return base::Fail(base::Wrap(c.error(), base::ErrorKind::kConflict, "no se puede verificar la empresa activa"));
  p.Regimen = c->Regimen;
  p.Empresa = c->BusinessName;
  // This looks at the regime in the company's record, so it must run before a stored version's
  // regime replaces that value below.
  if (taxes::IsNRUS(p.Regimen)) return base::Fail(base::ErrorKind::kConflict, std::string(taxes::kNoPresenta0621));
  QV_ASSIGN_OR_RETURN(auto recs, t.taxes->Records(ctx, session.CompanyID, session.RUC, p.PeriodoRaw));
  // The stored version's regime wins over the company's present one: a month saved as RER stays
  // RER after the company's record changes to another regime.
  if (!recs.Versions.empty()) {
    p.Regimen = recs.Versions.front().Preliminar.Regimen;
    p.Empresa = recs.Versions.front().Preliminar.Empresa;
    // Vouchers left out of the registers' sums stay named until the
    // liquidation is regenerated from corrected registers.
    p.MonedaAdvertencia = recs.Versions.front().Preliminar.MonedaAdvertencia;
  }
  QV_ASSIGN_OR_RETURN(const bool closed, monthclose::IsClosed(ctx, *t.rer, session.CompanyID, p.PeriodoRaw));
  if (closed && !recs.Versions.empty()) {
    // The copy discards every posted edit. The two lines after it must follow it, since it
    // overwrites both fields: the snapshot carries the context version it was saved with, which
    // would fail the session check if posted back.
    p = recs.Versions.front().Preliminar;
    p.ContextVersion = session.Version;
    p.ReadOnly = true;
  }
  return base::Ok();
}

// Saves nothing: the page gets the recalculated liquidation back and keeps it until it posts a
// version.
void HandleTaxRecalculate(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto p = postedPreliminar(r.body, kRecalculateLimit);
  if (!p) return respondError(w, base::ErrorKind::kInvalidInput, "Falta el objeto preliminar a recalcular");
  if (auto st = validateTaxPreliminar(s, t, r.ctx, *p); !st) return respondError(w, st.error());
  p->Recalculate(taxClock(s));
  base::Json out = okAnswer();
  out["preliminar"] = p->ToJSON();
  respondJSON(w, 200, out);
}

void HandleTaxExportExcel(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  handleExport(s, t, r, w, true);
}

void HandleTaxExportPDF(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  handleExport(s, t, r, w, false);
}

void HandleTaxWhatsApp(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  auto j = decodeJSONPrefix(r.body, kAny);
  std::optional<taxes::PreliminarImpuestos> p;
  std::string phone;
  // A body that is not an object leaves p empty and falls through to the shared refusal below. The
  // body is decoded a second time by postedPreliminar, which works from the raw text.
  if (j && j->is_object()) {
    if (auto st = base::ReadMember(*j, "telefono", phone); !st)
      return respondError(w, base::Wrap(st.error(), "Datos incompletos para WhatsApp"));
    p = postedPreliminar(r.body, kAny);
  }
  if (!p) return respondError(w, base::ErrorKind::kInvalidInput, "Datos incompletos para WhatsApp");
  if (auto st = validateTaxPreliminar(s, t, r.ctx, *p); !st) return respondError(w, st.error());
  // The summary shows the same figures as the exports.
  p->Recalculate(taxClock(s));
  phone = base::Trim(phone);
  // Trimming first makes a number of blanks count as missing. The company's own number is then
  // tried, and a failed lookup is not an error: the summary is built with an empty phone.
  if (phone.empty()) {
    if (auto c = t.companies->GetByRUC(r.ctx, p->RUC)) phone = c->Whatsapp;
  }
  base::Json out = okAnswer();
  out["summary"] = taxes::BuildWhatsAppMessage(*p, phone, t.whatsAppHost).ToJSON();
  respondJSON(w, 200, out);
}

RouteGroup TaxRoutes() {
  return {"liquidación tributaria", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const TaxServices t{.taxes = svc.Shared.taxes,
                                .rer = svc.Shared.rer,
                                .calendar = svc.Shared.taxCalendar,
                                .companies = svc.companyStore,
                                .files = svc.fileManager,
                                .proposals = svc.proposalClient,
                                .whatsAppHost = svc.Shared.settings.hosts.URL(net::Host::kWhatsApp)};
            // Checked when the group is composed, so that a missing service stops the composition
            // and the handlers can use these pointers without testing them.
            QV_TRY(api::Require({{"taxes", t.taxes},
                                 {"rer", t.rer},
                                 {"taxCalendar", t.calendar},
                                 {"companyStore", t.companies},
                                 {"fileManager", t.files},
                                 {"proposalClient", t.proposals}}));
            auto bind = [&s, t](auto fn) { return Bind(s, t, fn); };
            // Where a handler has its own limit, the route allows 1 MiB more, so a body slightly
            // too large still reaches the handler and gets its answer. For the recalculation that
            // is 2 + 1 = 3 MiB.
            return std::vector<Route>{
                {"/api/taxes/preliminar", bind(HandleTaxPreliminar), Guard::kSession, kPreliminarLimit + kSlack},
                {"/api/taxes/recalculate", bind(HandleTaxRecalculate), Guard::kSession, kRecalculateLimit + kSlack},
                {"/api/taxes/export/excel", bind(HandleTaxExportExcel), Guard::kSession},
                {"/api/taxes/export/pdf", bind(HandleTaxExportPDF), Guard::kSession},
                {"/api/taxes/whatsapp", bind(HandleTaxWhatsApp), Guard::kSession},
                {"/api/taxes/upload-pdt", bind(HandleTaxUploadPdt), Guard::kSession, kUploadPdtLimit + kSlack,
                 api::BodyRefusal(400, kUploadPdtTooLarge)},
                {"/api/taxes/upload-payment", bind(HandleTaxUploadPayment), Guard::kSession,
                 kUploadPaymentLimit + kSlack, api::BodyRefusal(400, kUploadPaymentTooLarge)},
                {"/api/taxes/records", bind(HandleTaxRecords), Guard::kSession, std::size_t{1} << 10},
                {"/api/taxes/version", bind(HandleTaxVersion), Guard::kSession, kVersionLimit + kSlack},
                {"/api/taxes/reconcile", bind(HandleTaxReconcile), Guard::kSession, kReconcileLimit + kSlack},
                {"/api/taxes/payment-link", bind(HandleTaxPaymentLink), Guard::kSession, kPaymentLinkLimit + kSlack},
            };
          }};
}

}  // namespace qv::taxes
