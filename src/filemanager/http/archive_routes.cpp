/*
 * Answers the HTTP requests for the active company's archive: its tree, its file listing, opening
 * a folder on the desktop and downloading a ZIP. The handlers take the RUC from the server's
 * session, read filters from the query, and leave the disk work to the archive listing functions.
 * The tree and file handlers check the session again after reading, because a company switch in
 * between would show one company's files under another. The helpers that label periods and
 * classify file names stand apart from the requests and work on the text alone.
 */
#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/months.h"
#include "base/strings.h"
#include "filemanager/file_manager.h"
#include "filemanager/http/archive_listing.h"
#include "filemanager/http/internal.h"
#include "filemanager/http/routes.h"
#include "records/records.h"

namespace qv::filemanager {

using namespace api::kit;
using api::isLocalDesktopRequest;
using api::parseInt64;
using api::respondRecord;
using api::rxAltDoc;
using api::rxCdrDoc;
using api::rxStandardDoc;

namespace {

// Shared by the archive routes, whose handlers take their input from the query and read no body.
constexpr size_t kNoBody = 1024;
constexpr std::string_view kSwitched = "La empresa activa cambió mientras se consultaba el archivador";
constexpr std::string_view kOpenDesktopOnly =
    "Abrir carpeta en el administrador de archivos del sistema solo aplica en el aplicativo de escritorio. En "
    "Quorvane Web utiliza «Descargar ZIP» o visualiza cada comprobante en pantalla.";

// Gives the display name of a document type code. The transparent comparator lets the map be
// searched with a string_view without building a string. An unlisted code is still shown: "03"
// gives "Boleta", "12" gives "Tipo 12".
std::string tipoNombre(std::string_view tipo) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"01", "Factura"},      {"02", "Recibo por Honorarios"}, {"03", "Boleta"},
      {"07", "Nota Crédito"}, {"08", "Nota Débito"},           {"09", "Guía Remisión"},
      {"20", "Retención"},    {"30", "Comprobante Esp."},      {"40", "Percepción"}};
  auto it = names.find(tipo);
  return it != names.end() ? it->second : "Tipo " + std::string(tipo);
}

// What every archive route starts with: its method, the file manager and
// the active company (answered with the given text when there is none).
struct ArchiveCall {
  // Borrowed from the services' pointer, so it must not be kept beyond the request.
  filemanager::FileManager* fm = nullptr;
  // The company as it was at the start; sameSession compares it with the current one before the
  // answer goes out.
  companySession session;
  ArchiveRoot root;
};
// An empty result means the response has already been written, so the caller must return without
// touching it. The method is checked first and the downloads folder opened last, so a refused
// request costs no disk access.
std::optional<ArchiveCall> beginArchiveCall(Server& s, const FileServices& d, const net::ServerRequest& r,
                                            net::ResponseWriter& w, std::string_view method,
                                            std::string_view no_company) {
  if (!RequireMethod(r, w, method)) return std::nullopt;
  ArchiveCall c;
  c.fm = d.files.get();
  if (!RequireActiveCompany(s, w, c.session, no_company)) return std::nullopt;
  auto root = OpenArchiveRoot(*c.fm);
  if (!root) {
    respondError(w, root.error());
    return std::nullopt;
  }
  c.root = std::move(*root);
  return c;
}

// The answer is given only when the active company is still the one read
// at the start.
bool sameSession(Server& s, const companySession& start) {
  // The version counts as well as the RUC: a start at version 4 and a present version 5 differ
  // even when the RUC is equal.
  auto [now, active] = s.Workspace().activeCompanySession();
  return active && now.RUC == start.RUC && now.Version == start.Version;
}

// Reads a number from 1 to max. A value outside that range falls back to def and is not clamped: a
// page size of 5000 with a maximum of 1000 and a default of 200 gives 200.
int64_t readPositive(const std::string& text, int64_t def, int64_t max) {
  int64_t v = 0;
  if (parseInt64(text, v)) return v >= 1 && v <= max ? v : def;
  // A count too large to hold is a page past the last.
  if (max == std::numeric_limits<int64_t>::max() && base::IsDigits(text)) return max;
  return def;
}

}  // namespace

// Turns "202402" into "Feb-2024". Text that is not six characters long, or whose last two are not
// a month from 01 to 12, comes back unchanged, so a folder with another kind of name still has a
// label: "202413" stays "202413".
std::string formatPeriodLabel(std::string_view period) {
  if (period.size() != 6) return std::string(period);
  const std::string_view mm = period.substr(4);
  // The arithmetic below holds only for digits, and the month name is asked for only once the
  // number is known to lie between 1 and 12.
  if (!base::IsDigits(mm)) return std::string(period);
  const int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  if (m < 1 || m > 12) return std::string(period);
  return std::string(base::MonthShortName(m)) + "-" + std::string(period.substr(0, 4));
}

// Sorts a file name into issuer, type, series, number and format by trying the patterns in turn;
// the first full match decides. A name that fits none still gets a general label, so the file can
// be listed.
ArchiveName parseArchiveFileName(std::string_view name) {
  ArchiveName a;
  const std::string ext = ArchiveExtension(name);
  std::string g1, g2, g3, g4, g5;
  // Only a view of the name, which must outlive the matches below.
  const re2::StringPiece in(name.data(), name.size());
  if (RE2::FullMatch(in, rxCdrDoc(), &g1, &g2, &g3, &g4, &g5)) {
    g2 = records::NormalizeTipo(g2);  // an old note's F7 is 07
    a = {g1, g2, tipoNombre(g2), g3, g4, "CDR"};
  } else if (RE2::FullMatch(in, rxStandardDoc(), &g1, &g2, &g3, &g4, &g5)) {
    g2 = records::NormalizeTipo(g2);
    // The standard pattern covers several kinds of file, so the extension settles the format: PDF,
    // CDR for a ZIP, XML for the rest.
    a = {g1, g2, tipoNombre(g2), g3, g4, ext == ".pdf" ? "PDF" : ext == ".zip" ? "CDR" : "XML"};
  } else if (RE2::FullMatch(in, rxAltDoc(), &g1, &g2, &g3, &g4, &g5)) {
    const std::string word = base::ToUpperASCII(g1);
    // Debit note is the starting value, kept when the word is none of the three tested below.
    std::string tipo = "08", nombre = "Nota de Débito";
    if (word == "FACTURA") tipo = "01", nombre = "Factura";
    if (word == "BOLETA") tipo = "03", nombre = "Boleta";
    if (word == "NOTA_CREDITO") tipo = "07", nombre = "Nota de Crédito";
    // Here the groups come in another order: the first is the document word, and the value for the
    // leading field is the fourth.
    a = {g4, tipo, nombre, g2, g3, ext == ".pdf" ? "PDF" : "XML"};
  } else {
    // Nothing can be read from the name itself, so only the extension gives a format; with another
    // extension the format is left as it was.
    a.tipo_nombre = "Comprobante";
    if (ext == ".xml") a.format = "XML";
    if (ext == ".pdf") a.format = "PDF";
    if (ext == ".zip") a.format = "CDR";
  }
  return a;
}

RouteGroup ArchiveRoutes() {
  return {
      "archivador", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        // Only the file manager is filled in, so the handlers bound here can rely on no other
        // member of the services.
        const FileServices d{.files = svc.fileManager};
        // The handlers use the file manager without a null check, so registration has to fail here
        // when it is missing.
        QV_TRY(api::Require({{"fileManager", d.files}}));
        return std::vector<Route>{
            {"/api/archive/tree", Bind(s, d, HandleArchiveTree), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/archive/files", Bind(s, d, HandleArchiveFiles), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/archive/open", Bind(s, d, HandleArchiveOpen), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/archive/zip", Bind(s, d, HandleArchiveDownloadZip), Guard::kSession, kNoBody, std::nullopt, true},
        };
      }};
}

void HandleArchiveTree(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, d, r, w, "GET", NoCompanyMessage(" para consultar el archivador"));
  if (!call) return;
  // The same address gives different answers as the active company changes, so a stored copy could
  // show the wrong archive.
  w.SetHeader("Cache-Control", "no-store");
  ArchiveTree tree = ReadArchiveTree(call->root, call->session.RUC);
  // Must come after the folders are read, since the switch to catch is one that happens during
  // that read.
  if (!sameSession(s, call->session)) return respondError(w, base::ErrorKind::kConflict, kSwitched);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["active_ruc"] = call->session.RUC;
  // Lets the client tell which session the answer belongs to.
  out["context_version"] = call->session.Version;
  out["base_dir"] = call->root.base.string();
  out["companies"] = std::move(tree.companies);
  out["periods"] = std::move(tree.periods);
  out["total_files"] = tree.totalFiles;
  out["total_bytes"] = tree.totalBytes;
  respondRecord(w, 200, out);
}

void HandleArchiveFiles(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, d, r, w, "GET", NoCompanyMessage(" para consultar el archivador"));
  if (!call) return;
  w.SetHeader("Cache-Control", "no-store");
  ArchiveFilesQuery q;
  // Each filter is checked as a folder name and stored through the pointer to its field; the first
  // one refused ends the request before any folder is read.
  for (auto [name, to] : {std::pair{"company", &q.company}, {"book", &q.book}, {"period", &q.period}}) {
    auto v = net::QueryFolderName(r, name);
    if (!v) return respondError(w, v.error());
    *to = std::move(*v);
  }
  // The listing expects the format in upper case and the search text in lower case, so both are
  // converted here.
  q.format = base::ToUpperASCII(base::Trim(r.Query("format")));
  q.search = base::ToLowerASCII(base::Trim(r.Query("search")));
  q.page = readPositive(r.Query("page"), 1, std::numeric_limits<int64_t>::max());
  // The lower limit of 1 also keeps the page count below from dividing by zero.
  q.pageSize = readPositive(r.Query("page_size"), 200, 1000);

  ArchiveFilesPage pg = ListArchiveFiles(call->root, call->session.RUC, q);
  if (!sameSession(s, call->session)) return respondError(w, base::ErrorKind::kConflict, kSwitched);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["active_ruc"] = call->session.RUC;
  out["context_version"] = call->session.Version;
  out["company"] = q.company;
  out["book"] = q.book;
  out["period"] = q.period;
  out["total"] = pg.total;
  out["total_vouchers"] = pg.totalVouchers;
  // Echoed as asked for, even when it lies past the last page and the listing is empty.
  out["page"] = q.page;
  out["page_size"] = q.pageSize;
  // Rounds up over vouchers, not files: 4 vouchers at 3 to a page give (4 + 2) / 3 = 2. With no
  // vouchers the division gives 0, which is raised to one empty page.
  out["total_pages"] = std::max<int64_t>(1, (pg.totalVouchers + q.pageSize - 1) / q.pageSize);
  out["files"] = std::move(pg.files);
  out["vouchers"] = std::move(pg.vouchers);
  out["summary"] = std::move(pg.summary);
  respondRecord(w, 200, out);
}

// Does not use the shared start, because it takes two methods and must turn away callers outside
// the desktop before looking at the company.
void HandleArchiveOpen(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"POST", "GET"})) return;
  if (!isLocalDesktopRequest(&r)) return respondError(w, base::ErrorKind::kInvalidInput, kOpenDesktopOnly);
  filemanager::FileManager* fm = d.files.get();
  companySession session;
  if (!RequireActiveCompany(s, w, session, NoCompanyMessage(" para abrir el archivador"))) return;
  // The path comes from the client, so it is resolved against the session's RUC; an empty one
  // means the active company folder.
  auto target = ArchiveFolderToOpen(*fm, session.RUC, base::Trim(r.Query("path")));
  if (!target) return respondError(w, target.error());
  OpenFolderAnswer(*fm, w, *target, kOpenDesktopOnly, "Carpeta abierta");
}

// Company, book and period are optional and narrow the folder to pack. RxH and 202402 give a file
// named like Archivador_20512345678_RxH_202402.zip.
void HandleArchiveDownloadZip(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, d, r, w, "GET", NoCompanyMessage(" para exportar el archivador"));
  if (!call) return;
  auto found = FindArchiveZipFolder(*call->fm, call->session.RUC, base::Trim(r.Query("company")),
                                    base::Trim(r.Query("book")), base::Trim(r.Query("period")));
  // Has to be answered before streaming starts, while the response can still be an error.
  if (!found) return respondError(w, found.error());
  api::streamZip(w, found->name,
                 [folder = found->folder](const archive::Sink& sink) { return WriteFolderZip(folder, sink); });
}

}  // namespace qv::filemanager
