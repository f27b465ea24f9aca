// Support reports: the account's list, and new error reports and feedback,
// stored locally and passed on as usage events.

#include <limits>

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "central/central_client.h"
#include "company/mvp_accounts.h"
#include "company/store.h"
#include "company/support_reports.h"

namespace qv::accountstate {

using namespace api::kit;
using api::parseInt64;

namespace {

constexpr int kDefaultListLimit = 20;

// Members missing from the body keep these defaults: empty text, a zero rating, no diagnostics.
// Whether such a report is acceptable is decided by company::CreateSupportReport, not here.
struct supportReportPayload {
  std::string report_type, company_ruc, company_name, module_id, category, severity;
  int rating = 0;
  std::string title, description, screenshot_data;
  bool include_diagnostics = false;
  base::Json diagnostics;  // an object or null
};

// The route's words, followed by the member at fault when there is one.
constexpr std::string_view kBadReport = "Formato de solicitud inválido o archivo demasiado grande";

// Refusals come in two forms. A body that can't be read within kSupportBodyLimit, or isn't an
// object, gets kBadReport alone. A member of the wrong type gets kBadReport followed by the
// reader's own words, so a rating of 2.5 ends in: "rating" debe ser un número entero.
base::Result<supportReportPayload> decodePayload(std::string_view body) {
  auto j = decodeJSONPrefix(body, kSupportBodyLimit);
  if (!j) return base::Fail(base::InputError(std::string(kBadReport)));
  supportReportPayload p;
  // A literal null body counts as a report with nothing filled in, and is left for the store to
  // judge.
  if (j->is_null()) return p;
  if (!j->is_object()) return base::Fail(base::InputError(std::string(kBadReport)));
  base::MemberReader in(*j);
  const base::Json* diagnostics = nullptr;
  in.Text("report_type", p.report_type).Text("company_ruc", p.company_ruc).Text("company_name", p.company_name);
  in.Text("module_id", p.module_id).Text("category", p.category).Text("severity", p.severity);
  in.Text("title", p.title).Text("description", p.description).Text("screenshot_data", p.screenshot_data);
  in.Int("rating", p.rating).Bool("include_diagnostics", p.include_diagnostics).Object("diagnostics", diagnostics);
  // The reads above are chained without checks between them, so this one test must come before the
  // payload is used.
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), kBadReport));
  if (diagnostics) p.diagnostics = *diagnostics;
  return p;
}

// A limit outside 1 to 100 falls back to the default and is not clamped: 101 gives 20, not 100.
// Surrounding spaces are trimmed first, so " 3 " gives 3.
int listLimit(std::string_view text) {
  std::int64_t v = 0;
  if (!parseInt64(base::TrimSpace(text), v) || v < 1 || v > 100) return kDefaultListLimit;
  return static_cast<int>(v);
}

}  // namespace

void HandleSupportReports(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string account = s.currentAccountUsername();

  if (r.method == "GET") {
    auto list = company::ListSupportReports(r.ctx, d.store.get(), account, listLimit(r.Query("limit")));
    if (!list) return respondError(w, base::ErrorKind::kInternal, "No se pudieron cargar los reportes enviados");
    base::Json reports = base::Json::array();
    for (const auto& rep : *list) reports.push_back(rep.ToJSON());
    return respondJSON(w, 200, base::Json{{"success", true}, {"reports", std::move(reports)}});
  }
  // RequireMethod has already written the refusal when it returns false, so nothing more may be
  // sent.
  if (!RequireMethod(r, w, "POST")) return;

  auto p = decodePayload(r.body);
  if (!p) return respondError(w, p.error());

  // Copied out of the block because the company fallbacks below still need them after the session
  // has gone out of scope.
  std::string active_ruc, active_name;
  {
    [[maybe_unused]] auto [session, found] = s.Workspace().activeCompanySession();
    active_ruc = session.RUC;
    active_name = session.BusinessName;
  }

  company::CreateSupportReportInput in;
  in.AccountUsername = account;
  in.ReportType = p->report_type;
  // A blank or missing RUC takes the active company's, and the name does the same on its own.
  // Spaces alone count as blank.
  in.CompanyRUC = base::TrimSpace(p->company_ruc).empty() ? active_ruc : std::string(base::TrimSpace(p->company_ruc));
  in.CompanyName =
      base::TrimSpace(p->company_name).empty() ? active_name : std::string(base::TrimSpace(p->company_name));
  in.ModuleID = p->module_id;
  in.Category = p->category;
  in.Severity = p->severity;
  in.Rating = p->rating;
  in.Title = p->title;
  in.Description = p->description;
  in.ScreenshotData = p->screenshot_data;
  // Diagnostics sent without the flag are dropped. The build's values are written after the page's
  // object is copied, so they win: a page claiming app_version "falsa" is stored with the server's
  // version.
  if (p->include_diagnostics) {
    base::Json diag = p->diagnostics.is_object() ? p->diagnostics : base::Json::object();
    diag["app_version"] = s.buildInfo().version;
    diag["built_at"] = s.buildInfo().built_at;
    in.DiagnosticsJSON = base::EncodeJSON(diag);
  }

  // The input is moved away here. What follows reads the stored report instead, whose values may
  // differ from those posted: " BUG " comes back as "bug", and both the event name and the thanks
  // depend on that spelling.
  auto stored = company::CreateSupportReport(r.ctx, d.store.get(), std::move(in));
  if (!stored) return respondError(w, stored.error(), "No se pudo registrar el reporte");

  const company::SupportReport& rep = *stored;
  const std::string machine = d.accounts->GetMachineID();
  // Carries has_screenshot in place of the image and leaves diagnostics out, so neither goes into
  // usage events.
  base::Json meta = {{"report_id", rep.ID},
                     {"report_type", rep.ReportType},
                     {"company_ruc", rep.CompanyRUC},
                     {"company_name", rep.CompanyName},
                     {"category", rep.Category},
                     {"severity", rep.Severity},
                     {"rating", rep.Rating},
                     {"title", rep.Title},
                     {"description", rep.Description},
                     {"has_screenshot", rep.HasScreenshot},
                     {"app_version", s.buildInfo().version}};
  const std::string event = "support_" + rep.ReportType;
  // A usage record beside the stored report, never a reason to refuse it.
  base::LogIfFailed(
      company::RecordTelemetryEvent(r.ctx, *d.store, account, machine, event, rep.ModuleID, rep.Title, meta),
      "Registrando evento de uso");
  // Sent whether or not the local usage record above succeeded. The report itself is already
  // stored by now.
  central::SendTelemetryOnline(d.telemetry, d.accounts, account, event, rep.ModuleID, rep.Title, meta);

  const char* message = rep.ReportType == "bug"
                            ? "Gracias por reportar este problema. Hemos registrado el incidente para revisarlo."
                            : "¡Gracias por tus comentarios! Tu feedback ha sido enviado al equipo de Quorvane.";
  respondJSON(w, 201, base::Json{{"success", true}, {"message", message}, {"report", rep.ToJSON()}});
}

}  // namespace qv::accountstate
