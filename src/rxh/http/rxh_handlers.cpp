/*
 * Serves the fee-receipt pages: it searches receipts in SOL, looks up and zips the filed ones,
 * finds their concepts, imports lists and builds workbooks. Handlers check the method, then the
 * company and the input, and answer the first failure at once. Rows pass through completeRow
 * before rowFileable decides whether the file store may be asked about them, and rowKey names them
 * in the answer. Search and concepts take their session from resolveActiveSOLCredentials, the
 * other company routes from RequireActiveCompany. The import differs in that its answer is
 * streamed by a callback that owns all it needs.
 */
#include <fmt/format.h>

#include <re2/re2.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/clock.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "company/store.h"
#include "engine/download_engine.h"
#include "filemanager/archive_folders.h"
#include "filemanager/file_manager.h"
#include "net/multipart.h"
#include "rxh/concepts.h"
#include "rxh/http/routes.h"
#include "rxh/import.h"
#include "rxh/record.h"
#include "rxh/report.h"
#include "rxh/sol_client.h"
#include "sunat/voucher_format.h"

namespace qv::rxh {

using namespace api::kit;
using api::sanitizeHeaderFilename;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::Json;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSearchBody = 1 * kMiB;
constexpr std::size_t kCheckBody = 8 * kMiB;
// Measured against the uploaded file alone, so a file of exactly 16 MiB passes; the multipart text
// around it is allowed for in kImportRoute, which comes to 17 MiB.
constexpr std::size_t kImportFile = 16 * kMiB;
constexpr std::size_t kImportJSON = 4 * kMiB;
constexpr std::size_t kExportBody = 16 * kMiB;
// The period label as it goes into the report's file name.
constexpr std::size_t kFileLabelBytes = 64;
// Room for the multipart framing around a file of the largest size.
constexpr std::size_t kImportRoute = kImportFile + kMiB;
// Covers the login and the search together, not each of them.
constexpr auto kSearchLimit = 120s;
// Shared by the whole list of receipts, so a long list leaves less time for its last rows.
constexpr auto kConceptsLimit = 180s;
constexpr std::string_view kBadBody = "Cuerpo JSON inválido";
constexpr std::string_view kXLSXType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The day in Peru, not in UTC: at 02:00 UTC on 1 March it is still the last day of February there,
// and a search with no period must then cover February. The server's own clock is preferred when
// one is set, which lets a fixed date be used.
sys_days todayOf(Server& s) {
  const auto& clock = s.CompanyOptions().clock;
  const base::SysTime now = clock ? clock->Now() : system_clock::now();
  return sys_days(base::PeruDate(now));
}

// The month in Lima, as the report names its period.
std::string localMonth(Server& s) {
  const auto& clock = s.CompanyOptions().clock;
  return base::PeruPeriod(clock ? clock->Now() : system_clock::now());
}

// The headers must be set before WriteHeader sends them. The name is cleaned before it enters
// Content-Disposition, and nosniff keeps a browser from guessing another type than the one given.
// The body is taken over by value, so a workbook is moved in rather than copied.
void sendFile(net::ResponseWriter& w, std::string_view type, std::string_view name, std::string body) {
  w.SetHeader("Content-Type", type);
  w.SetHeader("Content-Disposition", net::ContentDisposition("attachment", sanitizeHeaderFilename(name)));
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.WriteOwned(std::move(body));
}

// The credentials belong to the company of the session beside them, which is why the two are
// resolved and passed on as one.
struct ActiveSOL {
  companySession session;
  records::SunatCredentials creds;
};

// Succeeds even when the user or password is still blank after both sources were tried, so a
// caller that signs in has to check them itself. It fails only when there is no active company to
// work for.
base::Result<ActiveSOL> resolveActiveSOLCredentials(Server& s, const RxhServices& svc, const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto session, ActiveCompany(s, "selecciona una empresa activa con RUC válido"));
  ActiveSOL out{session, {}};
  out.creds = svc.tokens->GetCredentials();
  // Credentials held for another RUC are dropped whole, leaving just the active RUC. Without this,
  // a change of company could sign in with the previous company's user and password.
  if (base::Trim(out.creds.RUC) != base::Trim(session.RUC))
    out.creds = records::SunatCredentials{base::Trim(session.RUC)};
  // The store is asked only when something is missing, and it fills blanks one by one: a user
  // already held stays even if the password comes from the store. A failed read is not an error
  // here; the blanks simply remain. The stored password is taken untrimmed, as spaces may be part
  // of it.
  if ((base::Trim(out.creds.UsuarioSOL).empty() || base::Trim(out.creds.ClaveSOL).empty()) && session.CompanyID > 0) {
    if (auto c = svc.companies->Get(ctx, session.CompanyID)) {
      if (base::Trim(out.creds.RUC).empty()) out.creds.RUC = base::Trim(c->RUC);
      if (base::Trim(out.creds.UsuarioSOL).empty()) out.creds.UsuarioSOL = base::Trim(c->SOLUsername);
      if (base::Trim(out.creds.ClaveSOL).empty()) out.creds.ClaveSOL = c->SOLPassword;
      if (base::Trim(out.session.BusinessName).empty()) out.session.BusinessName = base::Trim(c->BusinessName);
    }
  }
  return out;
}

// Rows the page sends are the active company's own: they are completed with
// its identity and only asked of the file store when every part of the
// path they name is well formed.
void completeRow(records::Comprobante& c, const companySession& session) {
  // Type and company are overwritten whatever the page sent, while the sheet name and the RUC are
  // filled only when blank. The RUC has to be in place before rowKey runs, because a row without
  // an ID is keyed by it.
  c.Tipo = std::string(rxh::kTipoRxH);
  if (c.SheetName.empty()) c.SheetName = std::string(rxh::kSheetRxH);
  c.EmpresaRUC = base::Trim(session.RUC);
  c.EmpresaRazon = base::Trim(session.BusinessName);
  if (c.Libro == "1" && c.RUC.empty()) c.RUC = base::Trim(session.RUC);
}

// The period may be six digits, "VARIOS" or empty, so "202403" passes while "2024-03" and "../x"
// do not. Callers still answer for a refused row; they just leave the store unasked. The pattern
// is compiled once and shared between requests.
bool rowFileable(const records::Comprobante& c) {
  static const re2::RE2 period(R"(^(\d{6}|VARIOS)?$)");
  return sunat::ValidateVoucherForQuery(c).has_value() && re2::RE2::FullMatch(c.Periodo, period);
}

// A row that brings an ID keeps it, so the page finds its own key again in the answer. Otherwise
// the key is built from RUC, series and number, starting for example "10445566778-02-E001-". Two
// rows with the same key share one entry in the answer.
std::string rowKey(const records::Comprobante& c) {
  if (!c.ID.empty()) return c.ID;
  return fmt::format("{}-02-{}-{}", c.RUC, c.Serie, records::NormalizeNumero(c.Numero));
}

// An empty path means that no file was found. The has_ flags are written in either case, but a
// path member appears only when there is a path, so readers should test the flag first.
struct Existing {
  std::string xml, pdf;
  Json ToJSON() const {
    Json j = Json::object();
    j["has_xml"] = !xml.empty();
    if (!xml.empty()) j["xml_path"] = xml;
    j["has_pdf"] = !pdf.empty();
    if (!pdf.empty()) j["pdf_path"] = pdf;
    return j;
  }
};

// Takes the rows by value because completing them changes them, and the caller's list must stay as
// it was. A row that may not be filed still gets an entry, with both flags false. When two rows
// share a key, the later one replaces the earlier.
std::map<std::string, Existing> collectRxhExisting(const std::shared_ptr<filemanager::FileManager>& fm,
                                                   std::vector<records::Comprobante> rows,
                                                   const companySession& session) {
  std::map<std::string, Existing> out;
  for (auto& c : rows) {
    completeRow(c, session);
    Existing e;
    if (rowFileable(c)) {
      e.xml = fm->FindExistingFile(c, std::string(records::kTipoDescargaXML)).value_or("");
      e.pdf = fm->FindExistingFile(c, std::string(records::kTipoDescargaPDF)).value_or("");
    }
    out[rowKey(c)] = std::move(e);
  }
  return out;
}

Json existingJSON(const std::map<std::string, Existing>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v.ToJSON();
  return j;
}

// The "items" array of a body as voucher rows; nothing when it is no array
// or a row does not read.
std::optional<std::vector<records::Comprobante>> readItems(const Json& body) {
  std::vector<records::Comprobante> out;
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("items");
  // A missing or null list counts as an empty one, which is different from the nullopt of an
  // unreadable body: each caller decides for itself whether an empty list is an error.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    auto c = records::Comprobante::FromJSON(e);
    // One unreadable row refuses the whole list, so no receipt drops out of the answer unnoticed.
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

std::string textMember(const Json& j, const char* key) {
  std::string v;
  (void)base::ReadMember(j, key, v);  // a missing or non-text member reads as ""
  return v;
}

}  // namespace

base::Result<RxHDateRange> resolveRxHDateRange(std::string_view periodo, std::string_view inicio, std::string_view fin,
                                               sys_days today) {
  const std::string a = base::Trim(inicio), b = base::Trim(fin);
  // Dates count only as a pair. With just one of them given, it is ignored and the period decides.
  if (!a.empty() && !b.empty()) {
    auto parse = [](const std::string& t) { return base::ParseCivilDate(t, base::kDateISO); };
    auto from = parse(a), to = parse(b);
    if (!from || !to) return base::Fail(base::ErrorKind::kInvalidInput, "formato de fecha inválido (usa AAAA-MM-DD)");
    if (*from > *to)
      return base::Fail(base::ErrorKind::kInvalidInput, "la fecha inicial no puede ser mayor a la final");
    // From 2024-01-01 the last accepted end is 2025-01-05, exactly 370 days later; 2025-01-06 is
    // refused. A range given by dates is not cut at today.
    if (*to - *from > days{370})
      return base::Fail(base::ErrorKind::kInvalidInput, "el rango máximo por consulta es de 12 meses");
    return RxHDateRange{*from, *to};
  }
  // A period that normalizes to nothing means the month of today; one that leaves digits must
  // parse as a real period or the request is refused.
  const std::string digits = base::NormalizePeriod(periodo, base::PeriodInput::kDigits);
  year_month ym = year_month_day{today}.year() / year_month_day{today}.month();
  if (!digits.empty()) {
    const auto p = base::Period::Parse(digits);
    if (!p) return base::Fail(base::ErrorKind::kInvalidInput, "período inválido (usa AAAAMM)");
    ym = p->YearMonth();
  }
  const sys_days first{ym / 1}, last{ym / std::chrono::last};
  RxHDateRange r{first, last};
  // Only the current month is cut short: on 15 March, period 202403 gives 1 to 15 March. A past
  // month stays whole, and so does a future one, since today lies outside it. On the last day of
  // the month there is nothing to cut.
  if (today >= first && today < last) r.to = today;
  return r;
}

// The group carries a function that builds the routes once the server and its services exist. The
// SOL addresses and client values are read from the settings at that moment, not at each request.
RouteGroup RxhRoutes() {
  return {
      "rxh", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        const api::Settings& set = svc.Shared.settings;
        rxh::SOLSettings sol;
        sol.securityURL = set.hosts.URL(net::Host::kSunatSolLogin);
        sol.menuURL = set.hosts.URL(net::Host::kSunatSolMenu);
        sol.reciboURL = set.hosts.URL(net::Host::kSunatSolRXH);
        sol.clientID = set.solClientID;
        sol.state = set.solState;
        sol.resolve = set.solResolve;
        const RxhServices d{svc.tokenService, svc.companyStore, svc.fileManager, svc.downloadEngine, std::move(sol)};
        // The handlers use these four services without testing them, so they are required here,
        // before any route is made.
        QV_TRY(api::Require({{"tokenService", d.tokens},
                             {"companyStore", d.companies},
                             {"fileManager", d.files},
                             {"downloadEngine", d.engine}}));
        return std::vector<Route>{
            {"/api/rxh/search", Bind(s, d, HandleRxhSearch), Guard::kSession, kSearchBody},
            {"/api/rxh/check-existing", Bind(s, d, HandleRxhCheckExisting), Guard::kSession, kCheckBody},
            {"/api/rxh/zip", Bind(s, d, HandleRxhDownloadZip), Guard::kSession, kCheckBody},
            {"/api/rxh/concepts", Bind(s, d, HandleRxhConcepts), Guard::kSession, 0},
            {"/api/rxh/import", Bind(s, d, HandleRxhImport), Guard::kSession, kImportRoute, std::nullopt, true},
            {"/api/rxh/template", Bind(s, HandleRxhTemplate), Guard::kSession, 0},
            {"/api/rxh/export-excel", Bind(s, HandleRxhExportExcel), Guard::kSession, kExportBody + kMiB},
        };
      }};
}

// Everything that can be refused locally, from the body to the date range, is checked before the
// login, so a bad request never reaches SUNAT. Failures of login or search go through
// respondPeerFailure, apart from errors in the request itself.
void HandleRxhSearch(Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kSearchBody);
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto active = resolveActiveSOLCredentials(s, d, r.ctx);
  if (!active) return respondError(w, active.error());
  const auto& creds = active->creds;
  if (base::Trim(creds.UsuarioSOL).empty() || base::Trim(creds.ClaveSOL).empty())
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "Configura Usuario SOL y Clave SOL en la empresa activa para consultar RxH en SUNAT");
  auto range = resolveRxHDateRange(textMember(*body, "periodo"), textMember(*body, "fecha_inicio"),
                                   textMember(*body, "fecha_fin"), todayOf(s));
  if (!range) return respondError(w, range.error());
  auto [ctx, cancel] = r.ctx.WithTimeout(kSearchLimit);
  // Cancels the derived context on every way out of the handler, including the early returns
  // below.
  base::CancelOnExit done(cancel);
  rxh::SOLClient client(d.sol);
  if (auto st = client.Login(ctx, creds.RUC, creds.UsuarioSOL, creds.ClaveSOL); !st)
    return respondPeerFailure(w, st.error());
  const std::string modo = rxh::NormalizeModo(textMember(*body, "modo"));
  auto res =
      client.Search(ctx, {modo, range->from, range->to, true, base::Trim(creds.RUC), active->session.BusinessName});
  if (!res) return respondPeerFailure(w, res.error());
  std::vector<records::Comprobante> rows;
  rows.reserve(res->Items.size());
  for (const auto& it : res->Items) rows.push_back(it.Comprobante);
  // Asked once for all the rows; the same map then leads to the files for the concepts and is sent
  // to the page as existing_files.
  const auto existing = collectRxhExisting(d.files, rows, active->session);
  for (auto& it : res->Items) {
    auto e = existing.find(it.ID);
    // Only receipts whose XML is already filed get their concept here; nothing is downloaded
    // during a search. An XML that cannot be read leaves the item as the search returned it and
    // does not fail the answer.
    if (e == existing.end() || e->second.xml.empty()) continue;
    if (auto c = rxh::ExtractConceptFromFile(e->second.xml, it.Comprobante.RUC, it.Numero)) {
      it.Descripcion = c->Descripcion;
      it.Observacion = c->Observacion;
    }
  }
  Json out = Json::object();
  out["success"] = true;
  out["modo"] = res->Modo;
  out["periodo"] = res->Periodo;
  out["fecha_inicio"] = res->FechaInicio;
  out["fecha_fin"] = res->FechaFin;
  out["total"] = res->Total;
  out["items"] = rxh::RecordsJSON(res->Items);
  out["totales"] = rxh::TotalsJSON(res->Totales);
  out["existing_files"] = existingJSON(existing);
  // Receipts whose listed amounts did not read, named; absent when none.
  if (auto bad = rxh::UnreadableAmounts(res->Items); !bad.empty()) out["advertencias"] = bad;
  respondJSON(w, 200, out);
}

// Looks only at the file store, with no login and no download. An empty list is a valid question
// and gets an empty existing_files.
void HandleRxhCheckExisting(Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  auto body = decodeJSONPrefix(r.body, kCheckBody);
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto items = readItems(*body);
  if (!items) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  Json out = Json::object();
  out["success"] = true;
  out["existing_files"] = existingJSON(collectRxhExisting(d.files, std::move(*items), session));
  respondJSON(w, 200, out);
}

void HandleRxhDownloadZip(Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, NoCompanyMessage(" para exportar RxH"))) return;
  const std::string periodo = base::Trim(r.Query("periodo"));
  // The period becomes a folder name below, so only six digits are let through. The month itself
  // is not checked: "202413" passes and ends as not found, because no such folder is there.
  if (!periodo.empty() && (periodo.size() != 6 || !base::IsDigits(periodo)))
    return respondError(w, base::ErrorKind::kInvalidInput, "Período inválido (usa AAAAMM)");
  const auto& fm = d.files;
  // The RUC's folder that holds the receipts asked for (not its evidence folder).
  const fs::path receipts = periodo.empty() ? fs::path("RxH") : fs::path("RxH") / periodo;
  auto company =
      filemanager::FindActiveArchiveFolder(fm->BaseDir() / "APP DESCARGAS" / "CPE", base::Trim(session.RUC), receipts);
  if (!company)
    return respondError(w, base::ErrorKind::kNotFound,
                        "Todavía no existen archivos descargados para la empresa activa");
  fs::path target = *company / "RxH";
  // With an error code the file system calls report trouble through their result instead of
  // throwing, so a folder that cannot be read is answered like one that does not exist.
  std::error_code ec;
  if (!periodo.empty()) {
    target /= periodo;
    if (!fs::is_directory(target, ec))
      return respondError(w, base::ErrorKind::kNotFound,
                          fmt::format("No existen archivos RxH descargados para el período {}", periodo));
  } else if (!fs::is_directory(target, ec)) {
    return respondError(w, base::ErrorKind::kNotFound, "Todavía no existen archivos RxH descargados");
  }
  // A folder reached through a link out of the downloads tree is not ours.
  if (!fm->EnsureWithinBase(target))
    return respondError(w, base::ErrorKind::kNotFound, "Todavía no existen archivos RxH descargados");
  // A tree of empty folders counts as no files and gets an error rather than an empty ZIP. The
  // walk stops at the first entry that is not a folder, so a large archive is not read through
  // just for this test.
  bool hasFiles = false;
  for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) {
      hasFiles = true;
      break;
    }
  }
  if (!hasFiles) return respondError(w, base::ErrorKind::kNotFound, "La carpeta RxH aún no contiene archivos");
  const std::string ruc = filemanager::CleanFileName(session.RUC);
  const std::string name =
      periodo.empty() ? fmt::format("RxH_{}.zip", ruc) : fmt::format("RxH_{}_{}.zip", ruc, periodo);
  // The folder path is captured by value, so the writer does not depend on this handler's
  // variables.
  api::streamZip(w, sanitizeHeaderFilename(name),
                 [target](const archive::Sink& sink) { return filemanager::WriteFolderZip(target, sink); });
}

// Tries three sources for each receipt, cheapest first: the filed XML, the XML downloaded now,
// then the description asked of the engine. A receipt with no concept gets an error inside its own
// entry, and the answer as a whole still reports success.
void HandleRxhConcepts(Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto active = resolveActiveSOLCredentials(s, d, r.ctx);
  if (!active) return respondError(w, active.error());
  auto body = decodeJSONPrefix(r.body, kCheckBody);
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto items = readItems(*body);
  if (!items) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  if (items->empty())
    return respondError(w, base::ErrorKind::kInvalidInput, "No se enviaron recibos para consultar conceptos");
  auto [ctx, cancel] = r.ctx.WithTimeout(kConceptsLimit);
  base::CancelOnExit done(cancel);
  const auto& fm = d.files;
  const auto& eng = d.engine;
  Json concepts = Json::object();
  int64_t okXML = 0, okAPI = 0, errors = 0;
  for (auto& c : *items) {
    // The business name used here may come from the company store, which is why this handler
    // resolves the session through the credentials.
    completeRow(c, active->session);
    const std::string key = rowKey(c);
    Json res = Json::object();
    std::string desc, notes, origen, path;
    if (rowFileable(c)) {
      path = fm->FindExistingFile(c, std::string(records::kTipoDescargaXML)).value_or("");
      if (path.empty()) {
        auto [item, err] = eng->DownloadItem(ctx, c, std::string(records::kTipoDescargaXML));
        if (err.ok() && item.Exito) path = item.RutaLocal;
      }
      if (!path.empty()) {
        // An XML without a usable description counts as no answer, so origen stays empty and the
        // next source is tried. The path is kept all the same, and the page receives xml_path even
        // when the text came from the API.
        if (auto cc = rxh::ExtractConceptFromFile(path, c.RUC, c.Numero); cc && !cc->Descripcion.empty()) {
          desc = cc->Descripcion;
          notes = cc->Observacion;
          origen = "XML";
        }
      }
      if (origen.empty()) {
        auto [item, err] = eng->DownloadItem(ctx, c, std::string(records::kTipoDescargaDESC));
        if (err.ok() && !base::TrimSpace(item.Descripcion).empty()) {
          desc = item.Descripcion;
          origen = "API";
        }
      }
    }
    res["descripcion"] = desc;
    if (!notes.empty()) res["observacion"] = notes;
    if (!origen.empty()) res["origen"] = origen;
    if (!path.empty()) res["xml_path"] = path;
    // Each row raises exactly one counter, so ok_xml, ok_api and errors add up to the rows sent.
    // Rows with the same key are counted apart but leave one entry: three rows with one repeat
    // give a sum of 3 and two concepts.
    if (origen == "XML")
      ++okXML;
    else if (origen == "API")
      ++okAPI;
    else {
      res["error"] = "Sin concepto disponible en XML ni API";
      ++errors;
    }
    concepts[key] = std::move(res);
  }
  Json out = Json::object();
  out["success"] = true;
  out["concepts"] = std::move(concepts);
  out["ok_xml"] = okXML;
  out["ok_api"] = okAPI;
  out["errors"] = errors;
  respondJSON(w, 200, out);
}

// Accepts a list as an uploaded file or as JSON text and turns both into the same walk function,
// so the rest of the handler need not know which it was. Problems in the list surface in the first
// walk, while an ordinary error can still be answered.
void HandleRxhImport(Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, "Selecciona una empresa activa con RUC válido antes de importar RxH"))
    return;
  const std::string ct = r.Header("Content-Type");
  const std::string ruc = base::Trim(session.RUC), razon = base::Trim(session.BusinessName);
  // The list is walked twice, never held: once here to check it all, count
  // it and look for its files, once as the answer is written. walk runs
  // either on what the request sent.
  std::function<base::Result<rxh::ParseSummary>(const rxh::ItemFn&, rxh::IdSet*)> walk;
  if (base::ToLowerASCII(base::TrimSpace(ct)).starts_with("multipart/form-data")) {
    auto form = net::ParseMultipartForm(ct, r.body);
    if (!form)
      return respondError(
          w, base::Wrap(form.error(), base::ErrorKind::kInvalidInput, "Error procesando el archivo subido"));
    auto file = form->files.find("file");
    if (file == form->files.end())
      return respondError(w, base::ErrorKind::kInvalidInput, "No se encontró el archivo en la solicitud");
    if (file->second.data.size() > kImportFile)
      return respondError(w, base::ErrorKind::kTooLarge, "El archivo supera el límite permitido de 16 MB");
    // A form field wins over the query parameter of the same name, even when the field is empty.
    auto field = [&](const char* name) {
      auto it = form->values.find(name);
      return it != form->values.end() ? it->second : r.Query(name);
    };
    // The data sits behind a shared pointer because a std::function may be copied: the copies then
    // share one buffer instead of repeating up to 16 MiB. It also has to outlive this block, where
    // the parsed form ends.
    walk = [name = file->second.filename, data = std::make_shared<const std::string>(std::move(file->second.data)),
            modo = field("modo"), periodo = field("periodo"), ruc, razon](const rxh::ItemFn& fn, rxh::IdSet* ids) {
      return rxh::WalkFile(name, *data, modo, ruc, razon, periodo, fn, ids);
    };
  } else {
    auto body = decodeJSONPrefix(r.body, kImportJSON);
    if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
    std::string texto, modo, periodo;
    base::MemberReader in(*body);
    // Read more strictly than with textMember: a member that does not read refuses the request
    // instead of passing as "".
    if (!in.Text("texto", texto).Text("modo", modo).Text("periodo", periodo).ok())
      return respondError(w, base::Wrap(in.status().error(), kBadBody));
    walk = [texto = std::make_shared<const std::string>(std::move(texto)), modo, periodo, ruc, razon](
               const rxh::ItemFn& fn, rxh::IdSet* ids) {
      return rxh::WalkText(*texto, modo, ruc, razon, periodo, fn, ids);
    };
  }
  // Frees the request's memory before the walks; clear() could keep the capacity. walk owns its
  // data by now, and nothing after this line may read r.body.
  std::string().swap(r.body);

  // The files found of each receipt, by its place in ids; most have none.
  auto ids = std::make_shared<rxh::IdSet>();
  auto found = std::make_shared<std::map<uint32_t, Existing>>();
  const auto& fm = d.files;
  auto parsed = walk(
      [&](rxh::ReciboImportado& c) {
        completeRow(c, session);
        if (!rowFileable(c)) return;
        Existing e;
        e.xml = fm->FindExistingFile(c, std::string(records::kTipoDescargaXML)).value_or("");
        e.pdf = fm->FindExistingFile(c, std::string(records::kTipoDescargaPDF)).value_or("");
        // Relies on walk adding the receipt's id to ids before calling back, so that the id is the
        // last one: after the third id Size() is 3 and the place is 2. Only receipts with a file
        // are stored, which keeps the map small for long lists.
        if (!e.xml.empty() || !e.pdf.empty()) found->emplace(static_cast<uint32_t>(ids->Size() - 1), std::move(e));
      },
      ids.get());
  if (!parsed) return respondError(w, parsed.error());
  const bool withFiles = static_cast<bool>(fm);

  api::streamJSON(w,
                  [walk = std::move(walk), summary = std::move(*parsed), ids, found,
                   withFiles](api::JSONStream& out) mutable -> base::Status {
                    // Keys in byte order, as respondJSON writes a map.
                    base::JSONWriter j(out.Buffer());
                    // JSONWriter writes keys in the order given, so a new member has to be put at
                    // its sorted place here.
                    j.BeginObject().Key("advertencias");
                    if (summary.Advertencias.empty()) {
                      j.Null();
                    } else {
                      j.Value(Json(summary.Advertencias));
                    }
                    j.Key("descartados").Int(summary.Descartados).Key("existing_files").BeginObject();
                    if (withFiles) {
                      // By id, as a map lists them.
                      std::vector<uint32_t> order(ids->Size());
                      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
                      // Sorts places rather than ids, because found is keyed by place: ids "B",
                      // "A" give the order 1, 0, and the lookup below still meets the right files.
                      std::sort(order.begin(), order.end(),
                                [&](uint32_t a, uint32_t b) { return ids->At(a) < ids->At(b); });
                      static const Existing none;
                      for (size_t k = 0; k < order.size(); ++k) {
                        auto hit = found->find(order[k]);
                        // A receipt without files is listed too, with both flags false, as in the
                        // answers of the other routes.
                        j.Key(ids->At(order[k])).Value((hit == found->end() ? none : hit->second).ToJSON());
                        // Flushing after each entry keeps the buffer small and shows early that
                        // the client has left.
                        if (!out.Flush()) return base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
                      }
                    }
                    *ids = rxh::IdSet();
                    // Both tables are done with, so their memory is given back before the second
                    // walk.
                    found->clear();
                    j.EndObject().Key("formato_origen").String(summary.FormatoOrigen).Key("items").BeginArray();
                    bool gone = false;
                    int64_t given = 0;
                    auto again = walk(
                        [&](rxh::ReciboImportado& c) {
                          // The callback has no way to stop the walk, so once the client is gone
                          // the remaining rows pass without being written.
                          if (gone) return;
                          ++given;
                          if (!j.Value(c.ToJSON()).ok() || !out.Flush()) gone = true;
                        },
                        nullptr);
                    if (!again) return base::Fail(again.error());
                    if (gone) return base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
                    // The total comes from the first walk and the rows from the second. If they
                    // differ, say 120 counted and 119 written, the stream ends in an error instead
                    // of closing an answer whose total is wrong.
                    if (given != summary.Total)
                      return base::Fail(base::ErrorKind::kConflict, "la lista cambió entre lecturas");
                    j.EndArray().Key("modo").String(summary.Modo).Key("periodo").String(summary.Periodo);
                    j.Key("success").Bool(true).Key("total").Int(summary.Total).EndObject();
                    return base::Ok();
                  });
}

// Needs no active company, as the template depends on the mode alone. The mode is normalized
// first, so the file name carries the normalized value and not the raw query text.
void HandleRxhTemplate(Server&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  const std::string modo = rxh::NormalizeModo(r.Query("modo"));
  auto bytes = rxh::BuildTemplateXLSX(modo);
  if (!bytes) return respondError(w, bytes.error(), "No se pudo generar la plantilla de recibos");
  sendFile(w, kXLSXType, fmt::format("plantilla_rxh_{}.xlsx", base::ToLowerASCII(modo)), std::move(*bytes));
}

// Builds the workbook from the rows the page sends, not from a new search. The checks run from the
// cheapest to the fullest, and the workbook is built only when the list is not empty and all its
// amounts were readable.
void HandleRxhExportExcel(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, "Selecciona una empresa activa para exportar RxH")) return;
  auto body = decodeJSONPrefix(r.body, kExportBody);
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  std::vector<rxh::ReciboRecord> records;
  // Missing or null items leave the list empty and so end in the message about no receipts, while
  // an item that does not read makes the body invalid.
  if (auto it = body->find("items"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
    for (const auto& e : *it) {
      auto rec = rxh::ReciboRecord::FromJSON(e);
      if (!rec) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
      records.push_back(std::move(*rec));
    }
  }
  if (records.empty()) return respondError(w, base::ErrorKind::kInvalidInput, "No hay recibos cargados para exportar");
  // A workbook never prints an amount that did not read as 0.
  if (auto bad = rxh::UnreadableAmounts(records); !bad.empty())
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "Corrige los importes ilegibles antes de exportar: " + base::Join(bad, " "));
  const std::string modo = rxh::NormalizeModo(textMember(*body, "modo"));
  // Labelled with the receipts' own period: the page sends the month its
  // selectors show, which need not be theirs.
  std::string label = rxh::RecordsPeriod(records);
  // Falls back in steps: the receipts' own period, then the one the page sent, then the current
  // month in Lima, so that a blank period in the request does not leave the report without a
  // label.
  if (label.empty()) label = base::Trim(textMember(*body, "periodo"));
  if (label.empty()) label = localMonth(s);
  const auto& clock = s.CompanyOptions().clock;
  rxh::ReportInfo info{base::Trim(session.RUC), base::Trim(session.BusinessName), modo, label,
                       clock ? clock->Now() : system_clock::now()};
  auto bytes = rxh::BuildReportXLSX(info, records);
  if (!bytes) return respondError(w, bytes.error(), "No se pudo generar el reporte de recibos");
  // The label is cut to 64 bytes only for the file name, on a character boundary so that no
  // accented letter is split; the report itself receives it in full. RUC and label are cleaned
  // because they become part of a file name.
  sendFile(w, kXLSXType,
           fmt::format("RECIBOS_HONORARIOS_{}_{}_{}.xlsx", filemanager::CleanFileName(session.RUC),
                       base::ToLowerASCII(modo), filemanager::CleanFileName(base::CutUTF8(label, kFileLabelBytes))),
           std::move(*bytes));
}

}  // namespace qv::rxh
