/*
 * Reads the archive of downloaded documents from disk and turns it into JSON, either as a tree of
 * companies, books and periods or as pages of files and vouchers. It also picks the folder to open
 * or to pack for a RUC. Both listings take the ArchiveRoot that OpenArchiveRoot resolves and share
 * one walk, which leaves out folders and files whose links lead elsewhere. Nothing is kept between
 * calls, so each answer shows the disk as it was during that call.
 */
#include "filemanager/http/archive_listing.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timeutil.h"
#include "filemanager/archive_folders.h"
#include "filemanager/file_manager.h"
#include "filemanager/http/internal.h"
#include "filemanager/http/routes.h"

namespace qv::filemanager {

namespace fs = std::filesystem;

namespace {

using Entry = FolderEntry;

// Accepts text that is exactly one path component, so joining it to a folder goes down one level
// and no further. "202401" passes, while "a/b", ".." and an empty text do not.
bool isBareName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." && name != "..";
}

// The company folders of the RUC (all of them) under the CPE root, in name
// order; false when the root cannot be read.
std::vector<std::string> companyFolders(const fs::path& cpe, std::string_view ruc, std::string_view filter) {
  std::vector<std::string> folders, out;
  // A root that can't be read looks the same to the caller as a RUC without folders: an empty
  // list.
  if (!ListFolder(cpe, &folders, nullptr)) return out;
  const std::string low = base::ToLowerASCII(filter);
  for (auto& f : folders) {
    // The RUC must match exactly before the filter is looked at, so the filter can only narrow
    // down folders of that RUC.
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
// An empty field lets everything through. The views borrow their text, so the strings behind them
// must outlive the walk.
struct WalkFilter {
  std::string_view company;  // contained in the folder name, ignoring case
  std::string_view book;     // equal, ignoring case
  std::string_view period;   // equal, ignoring case
};

// A folder whose links lead out of the downloads folder (realBase,
// resolved) is not part of the tree.
bool folderWithin(const fs::path& realBase, const fs::path& dir) {
  std::error_code ec;
  // Links are resolved first and the comparison then goes component by component. With a base of
  // /d, a folder that resolves to /x/y gives "../x/y" and is refused, while /d/p gives "p" and
  // stays. The test for an empty result must come before begin() is read.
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
    // The link check comes before the listing, so a folder outside the tree is not even read.
    if (!folderWithin(realBase, cpe / folder) || !ListFolder(cpe / folder, &books, nullptr)) continue;
    // Takes the name out of folder, so the code below has to use company.folder.
    CompanyDir company{std::move(folder), {}};
    for (std::string& book : books) {
      if (!f.book.empty() && !base::EqualFoldASCII(book, f.book)) continue;
      std::vector<std::string> periods;
      // Must be built before book is moved into b.
      const fs::path bookDir = cpe / company.folder / book;
      if (!folderWithin(realBase, bookDir) || !ListFolder(bookDir, &periods, nullptr)) continue;
      BookDir b{std::move(book), {}};
      for (std::string& period : periods) {
        if (!f.period.empty() && !base::EqualFoldASCII(period, f.period)) continue;
        PeriodDir p{std::move(period), {}, {}};
        p.dir = bookDir / p.name;
        if (!folderWithin(realBase, p.dir) || !ListFolder(p.dir, nullptr, &p.files)) continue;
        // The folder checks say nothing about a file that is itself a link, so each file is tested
        // too, against both the tree and the RUC.
        std::erase_if(p.files, [&](const Entry& e) { return !ConfineTreeFile(realBase, &ruc, p.dir / e.name); });
        b.periods.push_back(std::move(p));
      }
      // A book is kept even when no period passed, so callers have to expect empty ones.
      company.books.push_back(std::move(b));
    }
    out.push_back(std::move(company));
  }
  return out;
}

struct CompanyName {
  std::string ruc, name;
};
CompanyName splitCompany(std::string_view folder) {
  CompanyName c;
  c.ruc = ArchiveFolderRUC(folder);
  const std::string_view t = base::TrimSpace(folder);
  auto blank = t.find(' ');
  // "20512345678 MI EMPRESA" gives the name "MI EMPRESA". A folder without a blank, or without a
  // RUC in front, keeps its whole text as the name, so for a bare-RUC folder name and RUC are
  // equal.
  c.name = !c.ruc.empty() && blank != std::string_view::npos ? std::string(t.substr(blank + 1)) : std::string(folder);
  return c;
}

// Uses forward slashes on every platform. When no relative path can be formed, the file name alone
// is returned.
std::string relativeToBase(const fs::path& base, const fs::path& p) {
  fs::path rel = p.lexically_relative(base);
  return rel.empty() ? p.filename().string() : rel.generic_string();
}

struct ArchiveItem {
  ArchiveName n;
  std::string name, path, rel, company, book, period;
  int64_t size = 0;
  base::SysTime modified{};
};

// Borrows its items from the vector given to groupVouchers. That vector must stay alive and
// unchanged for as long as the vouchers are used.
struct ArchiveVoucher {
  std::string key;
  const ArchiveItem* first = nullptr;
  base::SysTime modified{};
  const ArchiveItem* xml = nullptr;
  const ArchiveItem* cdr = nullptr;
  const ArchiveItem* pdf = nullptr;
};

// Adds up all the files that pass the filters, not just those on the page shown.
struct ArchiveSums {
  int64_t bytes = 0, xml = 0, cdr = 0, pdf = 0;
};

// The files of the archive that pass the query's format and search, newest
// first.
std::vector<ArchiveItem> collectArchiveItems(const ArchiveRoot& root, const std::string& ruc,
                                             const ArchiveFilesQuery& q, ArchiveSums& sums) {
  std::vector<ArchiveItem> items;
  for (const CompanyDir& cd : readArchive(root.cpe, root.realBase, ruc, {q.company, q.book, q.period})) {
    for (const BookDir& bd : cd.books) {
      for (const PeriodDir& pd : bd.periods) {
        for (const Entry& f : pd.files) {
          ArchiveItem it;
          it.n = parseArchiveFileName(f.name);
          if (!q.format.empty() && q.format != "TODOS" && it.n.format != q.format) continue;
          // Only the file's side is lowered here, so the search text must arrive in lower case or
          // it would miss names it should match. One matching field is enough.
          if (!q.search.empty()) {
            bool hit = false;
            for (const std::string* t : std::initializer_list<const std::string*>{&f.name, &it.n.ruc, &it.n.serie,
                                                                                  &it.n.numero, &it.n.tipo_nombre})
              hit = hit || base::ToLowerASCII(*t).find(q.search) != std::string::npos;
            if (!hit) continue;
          }
          it.name = f.name;
          it.path = (pd.dir / f.name).string();
          it.rel = relativeToBase(root.base, pd.dir / f.name);
          it.company = cd.folder;
          it.book = bd.name;
          it.period = pd.name;
          it.size = f.size;
          it.modified = f.modified;
          // Reached only after both filters, so the sums and the list describe the same files.
          // Each format comparison adds 0 or 1.
          sums.bytes += f.size;
          sums.xml += it.n.format == "XML";
          sums.cdr += it.n.format == "CDR";
          sums.pdf += it.n.format == "PDF";
          items.push_back(std::move(it));
        }
      }
    }
  }
  // Files with equal times keep the order of the walk, so a page does not reshuffle them from one
  // call to the next.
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
    // A file with a series or a number gets a key such as "20100070970|01|F001|123", which its
    // XML, PDF and CDR share. One with neither stands alone under its file name.
    std::string key = it.n.serie.empty() && it.n.numero.empty()
                          ? it.name
                          : it.n.ruc + "|" + it.n.tipo + "|" + it.n.serie + "|" + it.n.numero;
    // The map stores a position and not a pointer, because push_back may move the vouchers. For a
    // known key try_emplace changes nothing and returns the position stored earlier.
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

}  // namespace

std::string ArchiveExtension(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  // A dot before the last separator belongs to a folder name: "a.b/c" has no extension. Otherwise
  // the result keeps its dot and is in lower case, so "X.XML" gives ".xml".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return base::ToLowerASCII(name.substr(dot));
}

base::Result<ArchiveRoot> OpenArchiveRoot(const FileManager& fm) {
  ArchiveRoot root;
  root.base = fm.BaseDir();
  root.cpe = root.base / kRootFolder / kCPEFolder;
  std::error_code ec;
  // Works for a base that does not exist yet, so an archive without downloads lists as empty and
  // is no error. The unresolved base is kept beside it for building the paths that are shown.
  root.realBase = fs::weakly_canonical(root.base, ec);
  if (ec) return base::Refuse(base::ErrorKind::kInternal, "No se pudo resolver la carpeta de descargas");
  return root;
}

// Totals grow from the inside out: each period adds to its book, each book to its company and each
// company to the whole. The same pass fills the flat list of periods, so both views rest on one
// reading of the disk.
ArchiveTree ReadArchiveTree(const ArchiveRoot& root, const std::string& ruc) {
  base::Json companies = base::Json::array();
  base::Json periods = base::Json::array();
  int64_t totalFiles = 0, totalBytes = 0;
  std::vector<std::pair<std::string, base::Json>> sortedCompanies;
  for (const CompanyDir& cd : readArchive(root.cpe, root.realBase, ruc, {})) {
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
          const std::string ext = ArchiveExtension(f.name);
          // The first match wins, so "R-x.pdf" counts as a CDR and so does any .zip. Files with
          // other extensions count only in total_files, which can therefore exceed the sum of the
          // three counts.
          if (base::ToUpperASCII(f.name).starts_with("R-") || ext == ".zip")
            ++cdr;
          else if (ext == ".xml")
            ++xml;
          else if (ext == ".pdf")
            ++pdf;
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
        // The flat list gives the path from the base folder, while the nested period above carries
        // the full one.
        item["path"] = relativeToBase(root.base, pd.dir);
        periods.push_back(std::move(item));
        bFiles += count;
        bBytes += bytes;
      }
      // Compares the folder names as text in descending order, which puts 202402 before 202401.
      std::stable_sort(bookPeriods.begin(), bookPeriods.end(), [](const base::Json& a, const base::Json& b) {
        return a["period"].get<std::string>() > b["period"].get<std::string>();
      });
      // A book whose periods hold no documents is left out of the tree.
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
    // The bare-RUC folder may hold only the RER dossier (under its periods,
    // no book): that is no company of the archive.
    if (bookList.empty() && cd.folder == cn.ruc) continue;
    // A folder with a name after its RUC gets here even without books and is listed with zero
    // totals. A skipped one has added nothing to the flat list either, since an empty book list
    // means that no period had files.
    company["books"] = std::move(bookList);
    company["total_files"] = cFiles;
    company["total_bytes"] = cBytes;
    totalFiles += cFiles;
    totalBytes += cBytes;
    // The name travels beside the JSON as a sort key, so the sort need not look it up in each
    // object.
    sortedCompanies.emplace_back(cn.name, std::move(company));
  }
  std::stable_sort(sortedCompanies.begin(), sortedCompanies.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, c] : sortedCompanies) companies.push_back(std::move(c));
  std::vector<base::Json> flat(periods.begin(), periods.end());
  // Latest period first, and by company name within one period.
  std::stable_sort(flat.begin(), flat.end(), [](const base::Json& a, const base::Json& b) {
    const auto pa = a["period"].get<std::string>(), pb = b["period"].get<std::string>();
    if (pa != pb) return pa > pb;
    return a["company_name"].get<std::string>() < b["company_name"].get<std::string>();
  });

  return {std::move(companies), flat.empty() ? base::Json::array() : base::Json(flat), totalFiles, totalBytes};
}

// The archive's files filtered, grouped and cut to the query's page.
ArchiveFilesPage ListArchiveFiles(const ArchiveRoot& root, const std::string& ruc, const ArchiveFilesQuery& q) {
  // Both must be at least 1 on arrival: the window below divides by pageSize, and a page of 0
  // would give a negative start.
  const int64_t page = q.page;
  const int64_t pageSize = q.pageSize;
  ArchiveSums sums;
  const std::vector<ArchiveItem> items = collectArchiveItems(root, ruc, q, sums);
  // The vouchers point into items, so items has to stay in place until the JSON is built.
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
    // Pages past the end are answered before the multiplication, which a huge page number could
    // overflow. With 45 entries and pages of 20, page 3 covers 40 to 45, and page 4 is empty
    // because 3 is more than 45 / 20.
    if (page - 1 > count / pageSize) return {count, count};
    const int64_t start = std::min(count, (page - 1) * pageSize);
    return {start, std::min(count, start + pageSize)};
  };
  // Stays null when no file passes the filters. A page past the end of a non-empty list gives an
  // empty array instead, and the voucher list is an array in both cases.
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
    // The same page number is applied to the voucher count, which can't be larger than the file
    // count, so the vouchers may run out pages earlier than the files.
    auto [a, b] = window(totalVouchers);
    for (int64_t i = a; i < b; ++i) {
      const ArchiveVoucher& v = vouchers[static_cast<size_t>(i)];
      // The items arrive newest first, so company, book and period are those of the voucher's
      // newest file, even if its other files lie elsewhere.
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
      // These three objects are present only when the matching has_ flag is true.
      if (v.xml) j["xml_file"] = fileInfo(*v.xml);
      if (v.cdr) j["cdr_file"] = fileInfo(*v.cdr);
      if (v.pdf) j["pdf_file"] = fileInfo(*v.pdf);
      j["modified_at"] = when(v.modified);
      vlist.push_back(std::move(j));
    }
  }
  // Describes the whole filtered set, so it stays the same from page to page.
  base::Json summary = base::Json::object();
  summary["total_files"] = total;
  summary["xml_count"] = sums.xml;
  summary["cdr_count"] = sums.cdr;
  summary["pdf_count"] = sums.pdf;
  summary["total_bytes"] = sums.bytes;
  return {std::move(files), std::move(vlist), std::move(summary), total, totalVouchers};
}

base::Result<fs::path> ArchiveFolderToOpen(const FileManager& fm, const std::string& ruc,
                                           const std::string& requested) {
  const fs::path cpe = fm.BaseDir() / filemanager::kRootFolder / filemanager::kCPEFolder;
  // The RUC needs a folder of its own even when a path is requested. Without one the call ends
  // here.
  auto folder = FindActiveArchiveFolder(cpe, ruc);
  if (!folder) return base::Refuse(folder.error());
  fs::path target = *folder;
  if (!requested.empty()) {
    // A std::string can carry a null character, but system calls stop reading at it, so the path
    // checked and the path used could differ.
    if (requested.find('\0') != std::string::npos) return base::Refuse(base::ErrorKind::kInvalidInput, "Ruta inválida");
    fs::path p(requested);
    // Relative paths count from the base folder, as relative_path in the listings does, so a
    // listed path can be sent back unchanged.
    if (p.is_relative()) p = fm.BaseDir() / p;
    std::error_code ec;
    const fs::path realCpe = fs::weakly_canonical(cpe, ec);
    if (ec) return base::Refuse(base::ErrorKind::kInternal, "Error obteniendo ruta base");
    target = fs::weakly_canonical(p.lexically_normal(), ec);
    if (ec) return base::Refuse(base::ErrorKind::kInvalidInput, "Ruta inválida");
    const fs::path rel = target.lexically_relative(realCpe);
    // The first component below the CPE folder must be a company folder of this RUC. The test runs
    // on the resolved path, so neither ".." nor a link can lead into another company's folder.
    if (rel.empty() || *rel.begin() == ".." || ArchiveFolderRUC(rel.begin()->string()) != ruc)
      return base::Refuse(base::ErrorKind::kForbidden, "El archivo no pertenece a la empresa activa");
    // For a file the folder that holds it is returned. A path that does not exist passes through
    // as it is.
    auto st = fs::status(target, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) target = target.parent_path();
  }
  return target;
}

base::Result<ArchiveZipFolder> FindArchiveZipFolder(const FileManager& fm, const std::string& ruc,
                                                    const std::string& company, const std::string& book,
                                                    const std::string& period) {
  std::error_code ec;
  const fs::path cpe = fm.BaseDir() / kRootFolder / kCPEFolder;
  // Without a company, the RUC's folder that has the book and period asked
  // for: evidence and downloads live in different folders of one RUC.
  fs::path inside;
  // Names that don't qualify are only left out of the search here. They are refused further down,
  // where the message can say which one is wrong.
  if (isBareName(book)) {
    inside = book;
    if (isBareName(period)) inside /= period;
  }
  auto found = FindActiveArchiveFolder(cpe, ruc, inside);
  if (!found) return base::Fail(found.error());
  fs::path folder = *found;
  std::string label = found->filename().string();
  if (!company.empty()) {
    // Checked before the name is joined to a path, so a request can't reach another RUC's folder.
    if (!isBareName(company) || ArchiveFolderRUC(company) != ruc)
      return base::Fail(base::ErrorKind::kForbidden, "La carpeta solicitada no pertenece a la empresa activa");
    // A company without a folder on disk is no error: the folder found above stays, and label with
    // it, so the zip is named after what it holds.
    if (fs::is_directory(cpe / company, ec)) {
      folder = cpe / company;
      label = company;
    }
  }
  // The period counts only together with a book. Without a book the whole company folder is
  // chosen.
  if (!book.empty()) {
    if (!isBareName(book)) return base::Fail(base::ErrorKind::kInvalidInput, "Libro inválido");
    folder /= book;
    if (!period.empty()) {
      if (!isBareName(period)) return base::Fail(base::ErrorKind::kInvalidInput, "Período inválido");
      folder /= period;
    }
  }
  // A folder reached through a link out of the tree is not there for us.
  if (!fs::is_directory(folder, ec) || !fm.EnsureWithinBase(folder))
    return base::Fail(base::ErrorKind::kNotFound, "La carpeta solicitada no existe");
  // The label comes from a folder name and the other two parts from the request, so each is
  // cleaned before it becomes part of a file name.
  return ArchiveZipFolder{
      folder, "Archivador_" + CleanFileName(label) + "_" + CleanFileName(book) + "_" + CleanFileName(period) + ".zip"};
}

}  // namespace qv::filemanager
