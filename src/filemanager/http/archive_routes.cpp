#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "filemanager/archive_folders.h"
#include "filemanager/file_manager.h"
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

namespace fs = std::filesystem;

namespace {

constexpr size_t kNoBody = 1024;
constexpr std::string_view kSwitched = "La empresa activa cambió mientras se consultaba el archivador";
constexpr std::string_view kOpenDesktopOnly =
    "Abrir carpeta en Windows solo aplica en el aplicativo de escritorio. En Quorvane Web utiliza «Descargar ZIP» o "
    "visualiza cada comprobante en pantalla.";

using Entry = filemanager::FolderEntry;
using filemanager::ArchiveFolderRUC;
using filemanager::CleanFileName;
using filemanager::FindActiveArchiveFolder;
using filemanager::ListFolder;

std::string tipoNombre(std::string_view tipo) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"01", "Factura"},      {"02", "Recibo por Honorarios"}, {"03", "Boleta"},
      {"07", "Nota Crédito"}, {"08", "Nota Débito"},           {"09", "Guía Remisión"},
      {"20", "Retención"},    {"30", "Comprobante Esp."},      {"40", "Percepción"}};
  auto it = names.find(tipo);
  return it != names.end() ? it->second : "Tipo " + std::string(tipo);
}

std::string lowerExt(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return base::ToLowerASCII(name.substr(dot));
}

bool isBareName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." && name != "..";
}

// The company folders of the RUC (all of them) under the CPE root, in name
// order; false when the root cannot be read.
std::vector<std::string> companyFolders(const fs::path& cpe, std::string_view ruc, std::string_view filter) {
  std::vector<std::string> folders, out;
  if (!ListFolder(cpe, &folders, nullptr)) return out;
  const std::string low = base::ToLowerASCII(filter);
  for (auto& f : folders) {
    if (ArchiveFolderRUC(f) != ruc) continue;
    if (!low.empty() && base::ToLowerASCII(f).find(low) == std::string::npos) continue;
    out.push_back(std::move(f));
  }
  return out;
}

struct PeriodDir {
  std::string name;
  fs::path dir;
  std::vector<Entry> files;
};
struct BookDir {
  std::string name;
  std::vector<PeriodDir> periods;
};
struct CompanyDir {
  std::string folder;
  std::vector<BookDir> books;
};
struct WalkFilter {
  std::string company;  // contained in the folder name, ignoring case
  std::string book;     // equal, ignoring case
  std::string period;   // equal, ignoring case
};

// A folder whose links lead out of the downloads folder (realBase,
// resolved) is not part of the tree.
bool folderWithin(const fs::path& realBase, const fs::path& dir) {
  std::error_code ec;
  const fs::path rel = fs::weakly_canonical(dir, ec).lexically_relative(realBase);
  return !ec && !rel.empty() && *rel.begin() != "..";
}

// The three folder levels of the RUC's company folders and the files of
// their periods, as they are on disk now; folders that cannot be read are
// left out with everything under them, and so is whatever the file routes
// would refuse to serve (links leading out of the tree or of the company).
std::vector<CompanyDir> readArchive(const fs::path& cpe, const fs::path& realBase, const std::string& ruc,
                                    const WalkFilter& f) {
  std::vector<CompanyDir> out;
  for (std::string& folder : companyFolders(cpe, ruc, f.company)) {
    std::vector<std::string> books;
    if (!folderWithin(realBase, cpe / folder) || !ListFolder(cpe / folder, &books, nullptr)) continue;
    CompanyDir company{std::move(folder), {}};
    for (std::string& book : books) {
      if (!f.book.empty() && !base::EqualFoldASCII(book, f.book)) continue;
      std::vector<std::string> periods;
      const fs::path bookDir = cpe / company.folder / book;
      if (!folderWithin(realBase, bookDir) || !ListFolder(bookDir, &periods, nullptr)) continue;
      BookDir b{std::move(book), {}};
      for (std::string& period : periods) {
        if (!f.period.empty() && !base::EqualFoldASCII(period, f.period)) continue;
        PeriodDir p{std::move(period), {}, {}};
        p.dir = bookDir / p.name;
        if (!folderWithin(realBase, p.dir) || !ListFolder(p.dir, nullptr, &p.files)) continue;
        std::erase_if(p.files, [&](const Entry& e) { return !confineTreeFile(realBase, &ruc, p.dir / e.name); });
        b.periods.push_back(std::move(p));
      }
      company.books.push_back(std::move(b));
    }
    out.push_back(std::move(company));
  }
  return out;
}

// What every archive route starts with: its method, the file manager and
// the active company (answered with the given text when there is none).
struct ArchiveCall {
  filemanager::FileManager* fm = nullptr;
  companySession session;
  fs::path cpe;
  fs::path realBase;  // the downloads folder, links resolved
};
std::optional<ArchiveCall> beginArchiveCall(Server& s, const net::ServerRequest& r, net::ResponseWriter& w,
                                            std::string_view method, std::string_view no_company) {
  if (!RequireMethod(r, w, method)) return std::nullopt;
  ArchiveCall c;
  c.fm = fileManagerOr503(s, w);
  if (!c.fm) return std::nullopt;
  if (!RequireActiveCompany(s, w, c.session, no_company)) return std::nullopt;
  c.cpe = c.fm->BaseDir() / filemanager::kRootFolder / filemanager::kCPEFolder;
  std::error_code ec;
  c.realBase = fs::weakly_canonical(c.fm->BaseDir(), ec);
  if (ec) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo resolver la carpeta de descargas");
    return std::nullopt;
  }
  return c;
}

struct CompanyName {
  std::string ruc, name;
};
CompanyName splitCompany(std::string_view folder) {
  CompanyName c;
  c.ruc = ArchiveFolderRUC(folder);
  const std::string_view t = base::TrimSpace(folder);
  auto blank = t.find(' ');
  c.name = !c.ruc.empty() && blank != std::string_view::npos ? std::string(t.substr(blank + 1)) : std::string(folder);
  return c;
}

std::string relativeToBase(const fs::path& base, const fs::path& p) {
  fs::path rel = p.lexically_relative(base);
  return rel.empty() ? p.filename().string() : rel.generic_string();
}

// The answer is given only when the active company is still the one read
// at the start.
bool sameSession(Server& s, const companySession& start) {
  auto [now, active] = s.activeCompanySession();
  return active && now.RUC == start.RUC && now.Version == start.Version;
}

int64_t readPositive(const std::string& text, int64_t def, int64_t max) {
  int64_t v = 0;
  if (parseInt64(text, v)) return v >= 1 && v <= max ? v : def;
  // A count too large to hold is a page past the last.
  if (max == std::numeric_limits<int64_t>::max() && base::IsDigits(text)) return max;
  return def;
}

}  // namespace

std::string formatPeriodLabel(std::string_view period) {
  static constexpr const char* kMonths[] = {"Ene", "Feb", "Mar", "Abr", "May", "Jun",
                                            "Jul", "Ago", "Set", "Oct", "Nov", "Dic"};
  if (period.size() != 6) return std::string(period);
  const std::string_view mm = period.substr(4);
  if (!base::IsDigits(mm)) return std::string(period);
  const int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  if (m < 1 || m > 12) return std::string(period);
  return std::string(kMonths[m - 1]) + "-" + std::string(period.substr(0, 4));
}

ArchiveName parseArchiveFileName(std::string_view name) {
  ArchiveName a;
  const std::string ext = lowerExt(name);
  std::string g1, g2, g3, g4, g5;
  const re2::StringPiece in(name.data(), name.size());
  if (RE2::FullMatch(in, rxCdrDoc(), &g1, &g2, &g3, &g4, &g5)) {
    g2 = records::NormalizeTipo(g2);  // an old note's F7 is 07
    a = {g1, g2, tipoNombre(g2), g3, g4, "CDR"};
  } else if (RE2::FullMatch(in, rxStandardDoc(), &g1, &g2, &g3, &g4, &g5)) {
    g2 = records::NormalizeTipo(g2);
    a = {g1, g2, tipoNombre(g2), g3, g4, ext == ".pdf" ? "PDF" : ext == ".zip" ? "CDR" : "XML"};
  } else if (RE2::FullMatch(in, rxAltDoc(), &g1, &g2, &g3, &g4, &g5)) {
    const std::string word = base::ToUpperASCII(g1);
    std::string tipo = "08", nombre = "Nota de Débito";
    if (word == "FACTURA") tipo = "01", nombre = "Factura";
    if (word == "BOLETA") tipo = "03", nombre = "Boleta";
    if (word == "NOTA_CREDITO") tipo = "07", nombre = "Nota de Crédito";
    a = {g4, tipo, nombre, g2, g3, ext == ".pdf" ? "PDF" : "XML"};
  } else {
    a.tipo_nombre = "Comprobante";
    if (ext == ".xml") a.format = "XML";
    if (ext == ".pdf") a.format = "PDF";
    if (ext == ".zip") a.format = "CDR";
  }
  return a;
}

RouteGroup ArchiveRoutes() {
  return {"archivador", [](Server& s) {
            return std::vector<Route>{
                {"/api/archive/tree", Bind(s, HandleArchiveTree), Guard::kSession, kNoBody},
                {"/api/archive/files", Bind(s, HandleArchiveFiles), Guard::kSession, kNoBody},
                {"/api/archive/open", Bind(s, HandleArchiveOpen), Guard::kSession, kNoBody},
                {"/api/archive/zip", Bind(s, HandleArchiveDownloadZip), Guard::kSession, kNoBody},
            };
          }};
}

void HandleArchiveTree(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, r, w, "GET", NoCompanyMessage(" para consultar el archivador"));
  if (!call) return;
  w.SetHeader("Cache-Control", "no-store");
  const fs::path base = call->fm->BaseDir();

  base::Json companies = base::Json::array();
  base::Json periods = base::Json::array();
  int64_t totalFiles = 0, totalBytes = 0;
  std::vector<std::pair<std::string, base::Json>> sortedCompanies;
  for (const CompanyDir& cd : readArchive(call->cpe, call->realBase, call->session.RUC, {})) {
    const CompanyName cn = splitCompany(cd.folder);
    base::Json company = base::Json::object();
    company["folder"] = cd.folder;
    company["ruc"] = cn.ruc;
    company["name"] = cn.name;
    base::Json bookList = base::Json::array();
    int64_t cFiles = 0, cBytes = 0;
    for (const BookDir& bd : cd.books) {
      std::vector<base::Json> bookPeriods;
      int64_t bFiles = 0, bBytes = 0;
      for (const PeriodDir& pd : bd.periods) {
        // Folders that hold no documents of their own (the RER dossier
        // keeps its files one level deeper) are no download period.
        if (pd.files.empty()) continue;
        int64_t xml = 0, cdr = 0, pdf = 0, bytes = 0;
        for (const Entry& f : pd.files) {
          bytes += f.size;
          const std::string ext = lowerExt(f.name);
          if (base::ToUpperASCII(f.name).starts_with("R-") || ext == ".zip") ++cdr;
          else if (ext == ".xml") ++xml;
          else if (ext == ".pdf") ++pdf;
        }
        const int64_t count = static_cast<int64_t>(pd.files.size());
        base::Json p = base::Json::object();
        p["period"] = pd.name;
        p["total_files"] = count;
        p["xml_count"] = xml;
        p["cdr_count"] = cdr;
        p["pdf_count"] = pdf;
        p["total_bytes"] = bytes;
        p["path"] = pd.dir.string();
        bookPeriods.push_back(std::move(p));
        base::Json item = base::Json::object();
        item["company_folder"] = cd.folder;
        item["company_ruc"] = cn.ruc;
        item["company_name"] = cn.name;
        item["book"] = bd.name;
        item["period"] = pd.name;
        item["period_label"] = formatPeriodLabel(pd.name);
        item["xml_count"] = xml;
        item["cdr_count"] = cdr;
        item["pdf_count"] = pdf;
        item["total_files"] = count;
        item["total_bytes"] = bytes;
        item["path"] = relativeToBase(base, pd.dir);
        periods.push_back(std::move(item));
        bFiles += count;
        bBytes += bytes;
      }
      std::stable_sort(bookPeriods.begin(), bookPeriods.end(), [](const base::Json& a, const base::Json& b) {
        return a["period"].get<std::string>() > b["period"].get<std::string>();
      });
      if (bookPeriods.empty()) continue;
      base::Json b = base::Json::object();
      b["name"] = bd.name;
      b["periods"] = bookPeriods.empty() ? base::Json::array() : base::Json(bookPeriods);
      b["total_files"] = bFiles;
      b["total_bytes"] = bBytes;
      bookList.push_back(std::move(b));
      cFiles += bFiles;
      cBytes += bBytes;
    }
    company["books"] = std::move(bookList);
    company["total_files"] = cFiles;
    company["total_bytes"] = cBytes;
    totalFiles += cFiles;
    totalBytes += cBytes;
    sortedCompanies.emplace_back(cn.name, std::move(company));
  }
  std::stable_sort(sortedCompanies.begin(), sortedCompanies.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, c] : sortedCompanies) companies.push_back(std::move(c));
  std::vector<base::Json> flat(periods.begin(), periods.end());
  std::stable_sort(flat.begin(), flat.end(), [](const base::Json& a, const base::Json& b) {
    const auto pa = a["period"].get<std::string>(), pb = b["period"].get<std::string>();
    if (pa != pb) return pa > pb;
    return a["company_name"].get<std::string>() < b["company_name"].get<std::string>();
  });

  if (!sameSession(s, call->session)) return respondError(w, base::ErrorKind::kConflict, kSwitched);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["active_ruc"] = call->session.RUC;
  out["context_version"] = call->session.Version;
  out["base_dir"] = base.string();
  out["companies"] = std::move(companies);
  out["periods"] = flat.empty() ? base::Json::array() : base::Json(flat);
  out["total_files"] = totalFiles;
  out["total_bytes"] = totalBytes;
  respondRecord(w, 200, out);
}

namespace {

// What the files listing was asked for, read from the query.
struct ArchiveFilesQuery {
  WalkFilter filter;
  std::string format;  // upper case; empty or "TODOS" for every format
  std::string search;  // lower case
  int64_t page = 1;
  int64_t pageSize = 200;
};

struct ArchiveItem {
  ArchiveName n;
  std::string name, path, rel, company, book, period;
  int64_t size = 0;
  base::SysTime modified{};
};

struct ArchiveVoucher {
  std::string key;
  const ArchiveItem* first = nullptr;
  base::SysTime modified{};
  const ArchiveItem* xml = nullptr;
  const ArchiveItem* cdr = nullptr;
  const ArchiveItem* pdf = nullptr;
};

// One page of the listing: files and vouchers already as their JSON.
struct ArchiveFilesPage {
  base::Json files;
  base::Json vouchers;
  base::Json summary;
  int64_t total = 0;
  int64_t totalVouchers = 0;
};

struct ArchiveSums {
  int64_t bytes = 0, xml = 0, cdr = 0, pdf = 0;
};

// The files of the archive that pass the query's format and search, newest
// first.
std::vector<ArchiveItem> collectArchiveItems(const ArchiveCall& call, const ArchiveFilesQuery& q, ArchiveSums& sums) {
  const fs::path base = call.fm->BaseDir();
  std::vector<ArchiveItem> items;
  for (const CompanyDir& cd : readArchive(call.cpe, call.realBase, call.session.RUC, q.filter)) {
    for (const BookDir& bd : cd.books) {
      for (const PeriodDir& pd : bd.periods) {
        for (const Entry& f : pd.files) {
          ArchiveItem it;
          it.n = parseArchiveFileName(f.name);
          if (!q.format.empty() && q.format != "TODOS" && it.n.format != q.format) continue;
          if (!q.search.empty()) {
            bool hit = false;
            for (const std::string* t : std::initializer_list<const std::string*>{
                     &f.name, &it.n.ruc, &it.n.serie, &it.n.numero, &it.n.tipo_nombre})
              hit = hit || base::ToLowerASCII(*t).find(q.search) != std::string::npos;
            if (!hit) continue;
          }
          it.name = f.name;
          it.path = (pd.dir / f.name).string();
          it.rel = relativeToBase(base, pd.dir / f.name);
          it.company = cd.folder;
          it.book = bd.name;
          it.period = pd.name;
          it.size = f.size;
          it.modified = f.modified;
          sums.bytes += f.size;
          sums.xml += it.n.format == "XML";
          sums.cdr += it.n.format == "CDR";
          sums.pdf += it.n.format == "PDF";
          items.push_back(std::move(it));
        }
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const ArchiveItem& a, const ArchiveItem& b) { return a.modified > b.modified; });
  return items;
}

// The items grouped by voucher (RUC, type, series and number; the file name
// when it has none), newest first. The vouchers point into items.
std::vector<ArchiveVoucher> groupVouchers(const std::vector<ArchiveItem>& items) {
  std::vector<ArchiveVoucher> vouchers;
  std::map<std::string, size_t> byKey;
  for (const ArchiveItem& it : items) {
    std::string key = it.n.serie.empty() && it.n.numero.empty()
                          ? it.name
                          : it.n.ruc + "|" + it.n.tipo + "|" + it.n.serie + "|" + it.n.numero;
    auto [pos, fresh] = byKey.try_emplace(key, vouchers.size());
    if (fresh) vouchers.push_back(ArchiveVoucher{key, &it, it.modified});
    ArchiveVoucher& v = vouchers[pos->second];
    v.modified = std::max(v.modified, it.modified);
    if (it.n.format == "XML") v.xml = &it;
    if (it.n.format == "CDR") v.cdr = &it;
    if (it.n.format == "PDF") v.pdf = &it;
  }
  std::stable_sort(vouchers.begin(), vouchers.end(),
                   [](const ArchiveVoucher& a, const ArchiveVoucher& b) { return a.modified > b.modified; });
  return vouchers;
}

// The archive's files filtered, grouped and cut to the query's page.
ArchiveFilesPage archiveFilesPage(const ArchiveCall& call, const ArchiveFilesQuery& q) {
  const int64_t page = q.page;
  const int64_t pageSize = q.pageSize;
  ArchiveSums sums;
  const std::vector<ArchiveItem> items = collectArchiveItems(call, q, sums);
  const std::vector<ArchiveVoucher> vouchers = groupVouchers(items);

  auto when = [](base::SysTime t) { return base::FormatRFC3339Nano(t); };
  auto fileInfo = [](const ArchiveItem& it) {
    base::Json j = base::Json::object();
    j["name"] = it.name;
    j["path"] = it.path;
    j["relative_path"] = it.rel;
    j["size"] = it.size;
    return j;
  };
  const int64_t total = static_cast<int64_t>(items.size());
  const int64_t totalVouchers = static_cast<int64_t>(vouchers.size());
  auto window = [&](int64_t count) -> std::pair<int64_t, int64_t> {
    if (page - 1 > count / pageSize) return {count, count};
    const int64_t start = std::min(count, (page - 1) * pageSize);
    return {start, std::min(count, start + pageSize)};
  };
  base::Json files = base::Json(nullptr);
  if (!items.empty()) {
    files = base::Json::array();
    auto [a, b] = window(total);
    for (int64_t i = a; i < b; ++i) {
      const ArchiveItem& it = items[static_cast<size_t>(i)];
      base::Json j = base::Json::object();
      j["name"] = it.name;
      j["path"] = it.path;
      j["relative_path"] = it.rel;
      j["company"] = it.company;
      j["book"] = it.book;
      j["period"] = it.period;
      j["ruc"] = it.n.ruc;
      j["tipo"] = it.n.tipo;
      j["tipo_nombre"] = it.n.tipo_nombre;
      j["serie"] = it.n.serie;
      j["numero"] = it.n.numero;
      j["format"] = it.n.format;
      j["size"] = it.size;
      j["modified_at"] = when(it.modified);
      files.push_back(std::move(j));
    }
  }
  base::Json vlist = base::Json::array();
  {
    auto [a, b] = window(totalVouchers);
    for (int64_t i = a; i < b; ++i) {
      const ArchiveVoucher& v = vouchers[static_cast<size_t>(i)];
      const ArchiveItem& f = *v.first;
      base::Json j = base::Json::object();
      j["key"] = v.key;
      j["ruc"] = f.n.ruc;
      j["tipo"] = f.n.tipo;
      j["tipo_nombre"] = f.n.tipo_nombre;
      j["serie"] = f.n.serie;
      j["numero"] = f.n.numero;
      j["company"] = f.company;
      j["book"] = f.book;
      j["period"] = f.period;
      j["has_xml"] = v.xml != nullptr;
      j["has_cdr"] = v.cdr != nullptr;
      j["has_pdf"] = v.pdf != nullptr;
      if (v.xml) j["xml_file"] = fileInfo(*v.xml);
      if (v.cdr) j["cdr_file"] = fileInfo(*v.cdr);
      if (v.pdf) j["pdf_file"] = fileInfo(*v.pdf);
      j["modified_at"] = when(v.modified);
      vlist.push_back(std::move(j));
    }
  }
  base::Json summary = base::Json::object();
  summary["total_files"] = total;
  summary["xml_count"] = sums.xml;
  summary["cdr_count"] = sums.cdr;
  summary["pdf_count"] = sums.pdf;
  summary["total_bytes"] = sums.bytes;
  return {std::move(files), std::move(vlist), std::move(summary), total, totalVouchers};
}

}  // namespace

void HandleArchiveFiles(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, r, w, "GET", NoCompanyMessage(" para consultar el archivador"));
  if (!call) return;
  w.SetHeader("Cache-Control", "no-store");
  ArchiveFilesQuery q;
  q.filter = {base::Trim(r.Query("company")), base::Trim(r.Query("book")), base::Trim(r.Query("period"))};
  q.format = base::ToUpperASCII(base::Trim(r.Query("format")));
  q.search = base::ToLowerASCII(base::Trim(r.Query("search")));
  q.page = readPositive(r.Query("page"), 1, std::numeric_limits<int64_t>::max());
  q.pageSize = readPositive(r.Query("page_size"), 200, 1000);

  ArchiveFilesPage pg = archiveFilesPage(*call, q);
  if (!sameSession(s, call->session)) return respondError(w, base::ErrorKind::kConflict, kSwitched);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["active_ruc"] = call->session.RUC;
  out["context_version"] = call->session.Version;
  out["company"] = q.filter.company;
  out["book"] = q.filter.book;
  out["period"] = q.filter.period;
  out["total"] = pg.total;
  out["total_vouchers"] = pg.totalVouchers;
  out["page"] = q.page;
  out["page_size"] = q.pageSize;
  out["total_pages"] = std::max<int64_t>(1, (pg.totalVouchers + q.pageSize - 1) / q.pageSize);
  out["files"] = std::move(pg.files);
  out["vouchers"] = std::move(pg.vouchers);
  out["summary"] = std::move(pg.summary);
  respondRecord(w, 200, out);
}

void HandleArchiveOpen(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"POST", "GET"})) return;
  if (!isLocalDesktopRequest(&r)) return respondError(w, base::ErrorKind::kInvalidInput, kOpenDesktopOnly);
  filemanager::FileManager* fm = fileManagerOr503(s, w);
  if (!fm) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session, NoCompanyMessage(" para abrir el archivador"))) return;
  const fs::path cpe = fm->BaseDir() / filemanager::kRootFolder / filemanager::kCPEFolder;
  auto folder = FindActiveArchiveFolder(cpe, session.RUC);
  if (!folder) return respondError(w, AsKind(base::ErrorKind::kNotFound, folder.error()));
  fs::path target = *folder;
  const std::string requested = base::Trim(r.Query("path"));
  if (!requested.empty()) {
    if (requested.find('\0') != std::string::npos)
      return respondError(w, base::ErrorKind::kInvalidInput, "Ruta inválida");
    fs::path p(requested);
    if (p.is_relative()) p = fm->BaseDir() / p;
    std::error_code ec;
    const fs::path realCpe = fs::weakly_canonical(cpe, ec);
    if (ec) return respondError(w, base::ErrorKind::kInternal, "Error obteniendo ruta base");
    target = fs::weakly_canonical(p.lexically_normal(), ec);
    if (ec) return respondError(w, base::ErrorKind::kInvalidInput, "Ruta inválida");
    const fs::path rel = target.lexically_relative(realCpe);
    if (rel.empty() || *rel.begin() == ".." || ArchiveFolderRUC(rel.begin()->string()) != session.RUC)
      return respondError(w, base::ErrorKind::kForbidden, "El archivo no pertenece a la empresa activa");
    auto st = fs::status(target, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) target = target.parent_path();
  }
  openFolderAnswer(*fm, w, target, kOpenDesktopOnly, "Carpeta abierta");
}

void HandleArchiveDownloadZip(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto call = beginArchiveCall(s, r, w, "GET", NoCompanyMessage(" para exportar el archivador"));
  if (!call) return;
  const companySession& session = call->session;
  const fs::path& cpe = call->cpe;
  const std::string company = base::Trim(r.Query("company"));
  const std::string book = base::Trim(r.Query("book"));
  const std::string period = base::Trim(r.Query("period"));
  // Without a company, the RUC's folder that has the book and period asked
  // for: evidence and downloads live in different folders of one RUC.
  fs::path inside;
  if (isBareName(book)) {
    inside = book;
    if (isBareName(period)) inside /= period;
  }
  auto found = FindActiveArchiveFolder(cpe, session.RUC, inside);
  if (!found) return respondError(w, AsKind(base::ErrorKind::kNotFound, found.error()));
  fs::path folder = *found;
  std::string label = found->filename().string();
  std::error_code ec;
  if (!company.empty()) {
    if (!isBareName(company) || ArchiveFolderRUC(company) != session.RUC)
      return respondError(w, base::ErrorKind::kForbidden, "La carpeta solicitada no pertenece a la empresa activa");
    if (fs::is_directory(cpe / company, ec)) {
      folder = cpe / company;
      label = company;
    }
  }
  if (!book.empty()) {
    if (!isBareName(book)) return respondError(w, base::ErrorKind::kInvalidInput, "Libro inválido");
    folder /= book;
    if (!period.empty()) {
      if (!isBareName(period)) return respondError(w, base::ErrorKind::kInvalidInput, "Período inválido");
      folder /= period;
    }
  }
  // A folder reached through a link out of the tree is not there for us.
  if (!fs::is_directory(folder, ec) || !call->fm->EnsureWithinBase(folder))
    return respondError(w, base::ErrorKind::kNotFound, "La carpeta solicitada no existe");
  const std::string name =
      "Archivador_" + CleanFileName(label) + "_" + CleanFileName(book) + "_" + CleanFileName(period) + ".zip";
  api::streamZip(w, name, [folder](const archive::Sink& sink) { return filemanager::WriteFolderZip(folder, sink); });
}

}  // namespace qv::filemanager
