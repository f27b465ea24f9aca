/*
 * Files voucher documents, SIRE proposals and batch records under one base folder, answers which
 * voucher documents are already filed, and packs files into ZIPs. Documents and proposals pass
 * EnsureWithinBase before anything is written. Questions about filed documents go through an
 * in-memory index: ensureDirectoryIndexed lists a folder on its first question, lookup reads the
 * result, and rememberFile adds each document saved later. The index is keyed by the folder text
 * that BuildDirectoryPath gives, so saving and finding must use that same text. indexMu_ guards
 * the index but is not held while a folder is listed or waited for; manifestMu_ covers the whole
 * of each batch write.
 */
#include "filemanager/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "platform/desktop.h"
#include "records/records.h"

namespace qv::filemanager {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFileMode = 0644;
constexpr std::string_view kForbiddenChars = "<>:\"/\\|?*";
constexpr std::string_view kOtherPeriod = "VARIOS";

// SanitizeFolderName lets dots through, so these two names survive cleaning; as a path element
// they would stand for the folder itself or its parent. Callers test for them after cleaning.
bool isDotName(std::string_view s) { return s == "." || s == ".."; }

// A name SUNAT (or another outside party) gave to a file: its last path
// element without control characters, then cleaned as every name of the
// tree; "" when nothing usable is left.
std::string outsideFileName(std::string_view name) {
  std::string n = SanitizeFolderName(base::SafeBaseName(name));
  return isDotName(n) ? std::string() : n;
}

// The extension of a bare name: from its last ".", "" when none.
std::string_view extensionOf(std::string_view name) {
  // The dot belongs to the extension, so cutting ext.size() characters off a name leaves its stem.
  // "a.b.xml" gives ".xml", and a name without a dot is all stem.
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isIdentityNumber(std::string_view s) {
  s = base::TrimSpace(s);
  return (s.size() == 8 && base::IsDigits(s)) || base::Ruc::Valid(s);
}

// Which document a file name holds, by its name alone: kind ("xml", "pdf",
// "cdr") and priority, under the index key; false when it holds none.
bool indexKeyOf(std::string_view name, std::string& key, int& priority) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string_view ext = extensionOf(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::vector<std::string> parts = base::Split(stem, "-");
  std::string doc;
  // The document starts at the first identity number with three more parts after it. In
  // "R-20100000001-01-F001-123" part 0 is "R", so the key is built from parts 1 to 4; parts after
  // the fourth, such as a trailing "cdr", are ignored. Writing i + 3 < size also avoids the
  // unsigned wrap that size - 3 would give for short names.
  for (size_t i = 0; i + 3 < parts.size(); ++i) {
    if (isIdentityNumber(parts[i])) {
      doc = DocumentKey(parts[i], parts[i + 1], parts[i + 2], parts[i + 3]);
      break;
    }
  }
  if (doc.empty()) return false;
  const std::string lowStem = base::ToLowerASCII(base::TrimSpace(stem));
  const std::string lowExt = base::ToLowerASCII(ext);
  std::string kind;
  priority = 0;
  // The CDR marks are tested before the plain extensions: "R-20100000001-01-F001-123.zip" would
  // otherwise be taken for a zipped XML.
  if (lowStem.starts_with("r-") || lowStem.ends_with("-cdr")) {
    if (lowExt != ".zip" && lowExt != ".xml") return false;
    kind = "cdr";
  } else if (lowExt == ".pdf") {
    kind = "pdf";
  } else if (lowExt == ".xml") {
    kind = "xml";
  } else if (lowExt == ".zip") {
    kind = "xml";
    // A ZIP without CDR marks stands for the XML, but at a worse priority, so a plain .xml of the
    // same document wins over it.
    priority = 1;
  } else {
    return false;
  }
  key = kind + "|" + doc;
  return true;
}

// The key of a voucher's document of a kind; "" for kinds never indexed.
std::string voucherIndexKey(const records::Comprobante& c, std::string_view kind) {
  if (kind != records::kTipoDescargaXML && kind != records::kTipoDescargaPDF && kind != records::kTipoDescargaCDR)
    return {};
  // This must give exactly the text that indexKeyOf builds from a file name: lower-case kind, "|",
  // then DocumentKey. A change to either form has to be made in both, or filed documents are no
  // longer found. The RUC is the issuer's (c.RUC), not the company's (c.EmpresaRUC).
  return base::ToLowerASCII(kind) + "|" + DocumentKey(c.RUC, c.Tipo, c.Serie, c.Numero);
}

// A folder's entries that are not folders, in byte order of their names.
std::vector<std::pair<std::string, int64_t>> listFiles(const fs::path& folder, std::error_code& ec) {
  // ec tells of a folder that could not be opened. An entry whose type or size cannot be read, for
  // example because it was deleted meanwhile, is left out without failing the rest.
  std::vector<std::pair<std::string, int64_t>> out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code eec;
    if (e.is_directory(eec) || eec) continue;
    auto size = e.file_size(eec);
    if (eec) continue;
    out.emplace_back(e.path().filename().string(), static_cast<int64_t>(size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sub-folders of a folder, in byte order of their names.
std::vector<std::string> listFolders(const fs::path& folder, std::error_code& ec) {
  std::vector<std::string> out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code eec;
    if (e.is_directory(eec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The batch's file stem: the identifier's last path element, cleaned.
base::Result<std::string> batchStem(std::string_view batch_id) {
  // The last element is cut out before cleaning, because SanitizeFolderName only drops slashes:
  // "x/lote7" must give "lote7", not "xlote7". The result is one plain path element, which is what
  // the batch writers rely on when they append it to their folder.
  auto slash = batch_id.find_last_of("/\\");
  if (slash != std::string_view::npos) batch_id = batch_id.substr(slash + 1);
  std::string stem = SanitizeFolderName(batch_id);
  if (stem.empty() || isDotName(stem))
    return base::Fail(base::ErrorKind::kInvalidInput, "identificador de lote inválido");
  return stem;
}

// A source reading an open file descriptor.
archive::Source fdSource(int fd, const std::string& path) {
  // The source borrows the descriptor: the caller keeps it open until the copy is over and closes
  // it. A read interrupted by a signal is tried again, and the 0 that read gives at the end of the
  // file is passed on as it is.
  return [fd, path](char* buf, size_t size) -> base::Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return base::Fail(base::ErrorKind::kInternal, "leyendo " + path + ": " + base::ErrnoText(errno));
    }
  };
}

std::optional<base::SysTime> modifiedTime(const fs::path& p) {
  std::error_code ec;
  auto ft = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::file_clock::to_sys(ft));
}

// Copies one file into a new entry. A failure leaves the writer failed, so
// the archive is never finished.
base::Status addFileEntry(archive::Writer& w, const std::string& name, const fs::path& path,
                          std::optional<base::SysTime> modified) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::ErrorKind::kInternal, "abriendo " + path.string() + ": " + base::ErrnoText(errno));
  // The entry keeps the file's permission bits, as a Unix zip tool does.
  struct stat info {};
  // Asked of the open descriptor, so the mode belongs to the very file being read even if the path
  // is replaced meanwhile. The mask drops the file type bits: 0100644 gives 0644.
  const uint32_t mode = ::fstat(fd, &info) == 0 ? static_cast<uint32_t>(info.st_mode & 07777) : 0644;
  // The result is looked at only after the descriptor is closed, so a failed copy does not leak
  // it.
  auto st = w.AddFromSource(name, fdSource(fd, path.string()), modified, mode);
  ::close(fd);
  if (!st) return base::Fail(base::Wrap(st.error(), "copiando " + path.string() + " al ZIP"));
  return base::Ok();
}

// Adds every file under folder (names relative to root), each folder's
// entries in name order. Symbolic links are not followed: a link could
// point anywhere outside the tree.
base::Status addFolder(archive::Writer& w, const fs::path& root, const fs::path& folder, bool dated) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The whole folder is read before anything is packed: the names can then be sorted, and the
  // directory handle is closed before the recursion goes deeper. A failing increment also ends the
  // loop, which is why ec is checked after it; a partial listing must not pass for a complete one.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(base::ErrorKind::kInternal, "listando " + folder.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code eec;
    // Links are tested first because is_directory and is_regular_file follow them and would answer
    // for the target.
    if (e.is_symlink(eec)) continue;
    if (e.is_directory(eec)) {
      if (auto st = addFolder(w, root, e.path(), dated); !st) return st;
      continue;
    }
    // Leaves out pipes, sockets and devices; opening a pipe for reading could block until somebody
    // writes to it.
    if (!e.is_regular_file(eec)) continue;
    // root stays the same through the recursion, so names keep their full path below it: with root
    // "/d", the file "/d/202501/a.xml" becomes "202501/a.xml". A folder gets no entry of its own,
    // so an empty one leaves no trace in the ZIP.
    const std::string name = e.path().lexically_relative(root).generic_string();
    if (auto st = addFileEntry(w, name, e.path(), dated ? modifiedTime(e.path()) : std::nullopt); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Error FolderFailure(std::string_view what, const std::error_code& ec) {
  return base::Error::New(base::KindOfWriteErrno(ec.value()), std::string(what) + ": " + ec.message());
}

std::string SanitizeFolderName(std::string_view name) {
  std::string out;
  for (char ch : base::TrimSpace(name)) {
    // Forbidden characters are dropped and nothing takes their place: "F/001" becomes "F001".
    // Without slashes the result cannot span several path elements, but it can still be empty, "."
    // or "..", which callers have to handle.
    if (ch == '\0' || kForbiddenChars.find(ch) != std::string_view::npos) continue;
    out.push_back(ch);
  }
  return out;
}

std::string BookFolder(const records::Comprobante& c) {
  // Type 02 is tested before the book, so such a voucher goes to "RxH" even when its Libro is "2".
  if (records::NormalizeTipo(c.Tipo) == "02" || base::EqualFoldASCII(c.SheetName, "rxh")) return "RxH";
  if (c.Libro == "2" || base::EqualFoldASCII(c.SheetName, "cpe")) return "Compras";
  return "Ventas";
}

std::string PeriodFolder(std::string_view periodo) {
  std::string p = SanitizeFolderName(periodo);
  // An empty, "." or ".." element would make the path lose a level or climb one; the fallback
  // keeps documents at the same depth for each voucher.
  return p.empty() || isDotName(p) ? std::string(kOtherPeriod) : p;
}

std::string DocumentKey(std::string_view ruc, std::string_view tipo, std::string_view serie, std::string_view numero) {
  std::string key = base::Trim(ruc);
  // The separators keep fields apart that would otherwise run together, such as series "F1" with
  // number "23" and series "F12" with number "3". Lower-casing comes last and covers the whole
  // key, so "F001" and "f001" meet.
  key += '|';
  key += base::Trim(records::NormalizeTipo(tipo));
  key += '|';
  key += base::Trim(serie);
  key += '|';
  key += records::NormalizeNumero(numero);
  return base::ToLowerASCII(key);
}

const base::Error& ErrFolderOpeningUnavailable() {
  // One static object built on the first call, so the returned reference stays valid after the
  // function ends.
  static const base::Error err =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "abrir carpetas no está disponible en este modo");
  return err;
}

FileManager::FolderOpener FileManager::NoFolderOpener() {
  return [](const std::string&) -> base::Status { return base::Fail(ErrFolderOpeningUnavailable()); };
}

// One folder listing under way. The thread that puts it into indexLoads_ does the listing and
// calls Complete once; threads that find it there call Wait. It is shared by pointer so that
// waiters can still use it after it has been erased from the map. done never goes back to false,
// so a Wait that comes late returns at once.
struct FileManager::Listing {
  base::Mutex mu;
  base::CondVar cv;
  bool done QV_GUARDED_BY(mu) = false;

  void Wait() QV_EXCLUDES(mu) {
    base::MutexLock lk(mu);
    cv.Wait(mu, [&]() QV_REQUIRES(mu) { return done; });
  }
  void Complete() QV_EXCLUDES(mu) {
    {
      base::MutexLock lk(mu);
      done = true;
    }
    // Several threads may be waiting for the same folder, so all are woken, and only after mu is
    // released, which they need to read done.
    cv.NotifyAll();
  }
};

std::shared_ptr<FileManager> FileManager::New(const fs::path& downloads_dir, FolderOpener opener) {
  auto fm = std::make_shared<FileManager>();
  fs::path dir = downloads_dir.empty() ? fs::path("./downloads") : downloads_dir;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  // The absolute form keeps the tree in place if the working directory changes later:
  // "./downloads" started from "/work" becomes "/work/downloads". If it cannot be worked out, the
  // path is used as given.
  fm->base_ = ec ? dir : abs.lexically_normal();
  // Only a folder made here gets the default mode: an existing one keeps
  // the mode its owner chose (a server-mode account's folder stays 0700).
  if (fs::create_directories(fm->base_, ec)) ::chmod(fm->base_.c_str(), 0755);
  if (!opener) {
    // The openers' reapers end with the file manager that started them.
    opener = [reapers = std::make_shared<base::TaskGroup>()](const std::string& folder) {
      return platform::OpenFolderInFileBrowser(folder, *reapers);
    };
  }
  fm->opener_ = std::move(opener);
  return fm;
}

std::string FileManager::BuildDirectoryPath(const records::Comprobante& c) const {
  // The company's own RUC and name come first, the issuer's stand in when they are empty, and with
  // neither the folder is "SIN_RUC EMPRESA". The resulting text is also the index key of the
  // folder, so a change in how it is spelled must reach FindExistingResults, which builds the same
  // kind of path itself.
  const std::string ruc = SanitizeFolderName(c.EmpresaRUC.empty() ? c.RUC : c.EmpresaRUC);
  const std::string name = SanitizeFolderName(c.EmpresaRazon.empty() ? c.RazonSocial : c.EmpresaRazon);
  const std::string company =
      base::Trim((ruc.empty() ? std::string("SIN_RUC") : ruc) + " " + (name.empty() ? std::string("EMPRESA") : name));
  return (base_ / kRootFolder / kCPEFolder / company / BookFolder(c) / PeriodFolder(c.Periodo))
      .lexically_normal()
      .string();
}

base::Result<fs::path> FileManager::EnsureWithinBase(const fs::path& path) const {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, ec.message());
  abs = abs.lexically_normal();
  // Resolved as far as the path exists: a link inside the tree that points
  // out of it is caught here, and names compare as the file system stores
  // them (case-sensitively).
  fs::path realBase = fs::weakly_canonical(base_, ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, ec.message());
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, ec.message());
  // With base "/d", the path "/d/CPE/a" gives "CPE/a" and passes; "/d" itself gives "." and
  // "/d2/a" gives "../d2/a", both refused. A plain text prefix test would have let "/d2/a"
  // through. The empty case is tested first because an empty path has no first element to read.
  const fs::path rel = real.lexically_relative(realBase);
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(kOutsideBaseMessage));
  // The answer is the normalised path, not the resolved one, so links inside the tree stay visible
  // in the paths that are reported.
  return abs;
}

base::Result<std::string> FileManager::SaveDownloadedFile(const records::Comprobante& c,
                                                          const records::DownloadedFile& file,
                                                          const records::TipoDescarga& kind) {
  const std::string folderText = BuildDirectoryPath(c);
  // Checked before create_directories, so that no folder is ever made for a path that is then
  // refused. folderText is kept beside the checked path because the index goes by that text.
  auto folder = EnsureWithinBase(folderText);
  if (!folder) return base::Fail(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return base::Fail(FolderFailure("error creando directorio de destino " + folder->string(), ec));

  std::string name = outsideFileName(file.FileName);
  auto field = [](const std::string& s) { return SanitizeFolderName(s); };
  // Fields are cleaned but not normalised here, so the file name shows the number as the voucher
  // writes it. indexKeyOf normalises when it reads the name, so "F001-00000123" is still found
  // when asked for "123".
  const std::string stem = field(c.RUC) + "-" + field(c.Tipo) + "-" + field(c.Serie) + "-" + field(c.Numero);
  if (kind == records::kTipoDescargaCDR) {
    if (name.empty()) {
      name = "R-" + stem + ".zip";
    } else {
      const std::string low = base::ToLowerASCII(name);
      // The mark is what tells indexKeyOf that this is a CDR. Left as
      // "20100000001-01-F001-123.zip", the file would be indexed as the voucher's XML.
      if (!low.starts_with("r-") && !low.ends_with("-cdr.zip") && !low.ends_with("-cdr.xml")) name = "R-" + name;
    }
  } else if (name.empty()) {
    std::string ext = ".bin";
    if (kind == records::kTipoDescargaPDF) ext = ".pdf";
    if (kind == records::kTipoDescargaXML) ext = file.IsZip ? ".zip" : ".xml";
    name = stem + ext;
  }

  // The folder passed already, but the file is checked on its own: an existing link of that name
  // could lead out of the tree.
  auto target = EnsureWithinBase(*folder / name);
  if (!target) return base::Fail(target.error());
  if (auto st = base::WriteFileAtomic(*target, file.Content, kFileMode); !st)
    return base::Fail(base::Wrap(st.error(), "error escribiendo archivo en " + target->string()));
  // Called only after the write has succeeded, so the index does not name a file that failed to be
  // written. rememberFile relies on this order too when a listing is under way.
  rememberFile(folderText, name, static_cast<int64_t>(file.Content.size()));

  if (kind != records::kTipoDescargaXML && !file.OriginalZip.empty()) {
    std::string zipName = outsideFileName(file.OriginalZipName);
    // Without a usable name the ZIP takes the document's, with the extension exchanged: "doc.pdf"
    // gives "doc.zip".
    if (zipName.empty()) zipName = name.substr(0, name.size() - extensionOf(name).size()) + ".zip";
    auto zipPath = EnsureWithinBase(*folder / zipName);
    if (!zipPath) return base::Fail(zipPath.error());
    if (auto st = base::WriteFileAtomic(*zipPath, file.OriginalZip, kFileMode); !st)
      return base::Fail(base::Wrap(st.error(), "error conservando ZIP original en " + zipPath->string()));
    rememberFile(folderText, zipName, static_cast<int64_t>(file.OriginalZip.size()));
  }
  return target->string();
}

base::Result<std::string> FileManager::SaveSireProposal(std::string_view ruc, std::string_view period,
                                                        std::string_view book, std::string_view file_name,
                                                        std::string_view content, bool* replaced) {
  const std::string cleanRuc = SanitizeFolderName(ruc);
  const std::string cleanPeriod = SanitizeFolderName(period);
  std::string name = base::SafeBaseName(file_name);
  if (name.empty()) name = "Propuesta_" + std::string(book) + "_" + cleanPeriod + ".zip";
  fs::path folder = base_ / kRootFolder / kSIREFolder / (cleanRuc.empty() ? std::string("SIN_RUC") : cleanRuc) /
                    SanitizeFolderName(book);
  // Unlike the voucher tree, a missing period gets no substitute folder; the proposal then lies
  // directly in the book's folder.
  if (!cleanPeriod.empty() && !isDotName(cleanPeriod)) folder /= cleanPeriod;
  auto target = EnsureWithinBase(folder / name);
  if (!target) return base::Fail(target.error());
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return base::Fail(FolderFailure("creando carpeta de propuesta SIRE", ec));
  // Must be asked before the write, since afterwards the file exists in either case. It is set
  // even when the write then fails.
  if (replaced) *replaced = fs::exists(*target, ec);
  if (auto st = base::WriteFileAtomic(*target, content, kFileMode); !st)
    return base::Fail(base::Wrap(st.error(), "guardando propuesta SIRE"));
  return target->string();
}

base::Status FileManager::OpenInExplorer(const std::string& path) const {
  return opener_(path.empty() ? base_.string() : path);
}

// ---- index ----

bool FileManager::ensureDirectoryIndexed(const std::string& folder) {
  std::shared_ptr<Listing> mine;
  std::shared_ptr<Listing> other;
  {
    // A writer lock from the start: looking for the folder and registering the listing must be one
    // step, or two threads could both find nothing and both list it.
    base::WriterLock lk(indexMu_);
    if (directoryIndex_.contains(folder)) return true;
    if (auto it = indexLoads_.find(folder); it != indexLoads_.end()) {
      other = it->second;
    } else {
      mine = std::make_shared<Listing>();
      indexLoads_.emplace(folder, mine);
      ++listings_;
    }
  }
  if (other) {
    // Waiting happens with indexMu_ released, because the listing thread needs that lock to
    // publish; holding it here would deadlock. The map is asked afterwards since the listing may
    // have failed and left nothing.
    other->Wait();
    base::ReaderLock rl(indexMu_);
    return directoryIndex_.contains(folder);
  }
  // Listed without the lock: other folders' lookups go on meanwhile.
  std::error_code ec;
  auto files = listFiles(folder, ec);
  FolderIndex index;
  for (const auto& [name, size] : files) {
    std::string key;
    int priority = 0;
    if (!indexKeyOf(name, key, priority)) continue;
    auto [it, added] = index.try_emplace(key, IndexedFile{name, size, priority});
    // On equal priority the first name in byte order stays. A ZIP ending in "-00000123.zip" sorts
    // before "-123.xml" and enters with priority 1; the XML has the same key and priority 0 and
    // takes its place.
    if (!added && priority < it->second.priority) it->second = IndexedFile{name, size, priority};
  }
  base::WriterLock lk(indexMu_);
  // The listing is withdrawn and its result stored under one lock, so no other thread can see the
  // folder as neither under way nor indexed and start a second listing.
  indexLoads_.erase(folder);
  bool indexed = true;
  // A folder that does not exist is recorded as empty. Later questions about it need no disk, and
  // rememberFile finds an entry to add to once the first document is saved.
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    directoryIndex_[folder] = ec ? FolderIndex{} : std::move(index);
  } else {
    indexed = false;  // listed again on the next question
  }
  // lk is still held, so woken threads read the index only after this function returns.
  // Listing::mu is taken inside indexMu_ here; taking them in the other order elsewhere could
  // deadlock.
  mine->Complete();
  return indexed;
}

void FileManager::rememberFile(const std::string& folder, const std::string& name, int64_t size) {
  std::shared_ptr<Listing> inFlight;
  {
    base::ReaderLock rl(indexMu_);
    if (auto it = indexLoads_.find(folder); it != indexLoads_.end()) inFlight = it->second;
  }
  // A listing under way may have read the folder before this file appeared, and publishing it
  // would lose an entry added now; so the entry goes in after it. A listing that starts after this
  // check sees the file, which is already on disk.
  if (inFlight) inFlight->Wait();
  std::string key;
  int priority = 0;
  if (!indexKeyOf(name, key, priority)) return;
  base::WriterLock lk(indexMu_);
  auto dir = directoryIndex_.find(folder);
  if (dir == directoryIndex_.end()) return;  // listed from disk when first asked about
  auto [it, added] = dir->second.try_emplace(key, IndexedFile{name, size, priority});
  if (added) return;
  if (it->second.name == name) {
    it->second.size = size;  // the same file written again
  } else if (priority < it->second.priority) {
    it->second = IndexedFile{name, size, priority};
  }
}

std::optional<FileManager::IndexedFile> FileManager::lookup(const std::string& folder, const std::string& key) const {
  base::ReaderLock rl(indexMu_);
  auto dir = directoryIndex_.find(folder);
  if (dir == directoryIndex_.end()) return std::nullopt;
  auto it = dir->second.find(key);
  // An empty file counts as not filed. The entry is returned as a copy, so the caller can use it
  // after the lock is gone.
  if (it == dir->second.end() || it->second.size <= 0) return std::nullopt;
  return it->second;
}

std::optional<std::string> FileManager::FindExistingFile(const records::Comprobante& c,
                                                         const records::TipoDescarga& kind) {
  const std::string key = voucherIndexKey(c, kind);
  if (key.empty()) return std::nullopt;
  const std::string folder = BuildDirectoryPath(c);
  // The index must be filled before lookup, which never reads the disk. A folder that cannot be
  // listed gives the same answer as a document that is not there.
  if (!ensureDirectoryIndexed(folder)) return std::nullopt;
  auto f = lookup(folder, key);
  if (!f) return std::nullopt;
  return (fs::path(folder) / f->name).string();
}

std::vector<records::ItemResult> FileManager::FindExistingResults(std::string_view owner_ruc,
                                                                  const std::vector<records::Comprobante>& vouchers,
                                                                  const std::vector<records::TipoDescarga>& kinds) {
  std::vector<records::ItemResult> out;
  const std::string owner = SanitizeFolderName(owner_ruc);
  if (owner.empty() || vouchers.empty() || kinds.empty()) return out;
  // Company folders are found by RUC and not through BuildDirectoryPath, so documents filed under
  // another spelling of the company's name are found as well.
  const fs::path cpeRoot = base_ / kRootFolder / kCPEFolder;
  std::error_code ec;
  std::vector<std::string> companies;
  for (const std::string& name : listFolders(cpeRoot, ec)) {
    const std::string_view trimmed = base::TrimSpace(name);
    const std::string prefix = owner + " ";
    // The blank in the prefix keeps a longer number that merely starts with the owner's digits
    // from matching. Trimmed text is compared, but the name is kept as it is on disk, because the
    // path needs it.
    if (base::EqualFoldASCII(trimmed, owner) ||
        (trimmed.size() > prefix.size() && base::EqualFoldASCII(trimmed.substr(0, prefix.size()), prefix))) {
      companies.push_back(name);
    }
  }
  if (companies.empty()) return out;

  // The folders of each book and period; a register's vouchers mostly
  // share one, so the last one found is tried first.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> scopes;
  // Points into scopes; pointers to a std::map's values stay valid when further scopes are
  // inserted.
  const std::vector<std::string>* last = nullptr;
  std::pair<std::string, std::string> lastScope;
  for (const records::Comprobante& c : vouchers) {
    auto scope = std::make_pair(BookFolder(c), PeriodFolder(c.Periodo));
    if (!last || scope != lastScope) {
      auto [sit, fresh] = scopes.try_emplace(scope);
      if (fresh) {
        for (const std::string& company : companies) {
          // Normalised the same way as in BuildDirectoryPath, so both ways of asking share one
          // index entry for a folder. A missing folder stays in the list with an empty index; one
          // that cannot be read is left out.
          std::string folder = (cpeRoot / company / scope.first / scope.second).lexically_normal().string();
          if (ensureDirectoryIndexed(folder)) sit->second.push_back(std::move(folder));
        }
      }
      last = &sit->second;
      lastScope = std::move(scope);
    }
    if (last->empty()) continue;
    const bool eSeries = base::ToUpperASCII(base::TrimSpace(c.Serie)).starts_with("E");
    for (const records::TipoDescarga& kind : kinds) {
      if (kind == records::kTipoDescargaCDR && eSeries) continue;
      const std::string key = voucherIndexKey(c, kind);
      if (key.empty()) continue;
      // Folders are tried in company name order and the first hit ends the search, so a document
      // filed under two company folders is reported once.
      for (const std::string& folder : *last) {
        auto f = lookup(folder, key);
        if (!f) continue;
        records::ItemResult r;
        r.Comprobante = c;
        r.Tipo = kind;
        r.Exito = true;
        r.NomArchivo = f->name;
        r.RutaLocal = (fs::path(folder) / f->name).string();
        r.TamanoBytes = f->size;
        r.Origen = "archivo existente";
        r.Categoria = "ya_existente";
        out.push_back(std::move(r));
        break;
      }
    }
  }
  return out;
}

// ---- batch files ----

base::Result<fs::path> FileManager::batchFolder(std::string_view what) {
  fs::path folder = base_ / kRootFolder / kBatchFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(FolderFailure(what, ec));
  return folder;
}

base::Result<std::string> FileManager::SaveBatchManifest(std::string_view batch_id, int64_t processed,
                                                         const ManifestRenderer& render) {
  // Held from the comparison to the record of progress, so an older snapshot cannot slip in
  // between and overwrite a newer one. render runs under this lock and must not call either batch
  // writer of the same manager.
  base::MutexLock lk(manifestMu_);
  auto stem = batchStem(batch_id);
  if (!stem) return base::Fail(stem.error());
  auto folder = batchFolder("creando carpeta de manifiestos");
  if (!folder) return base::Fail(folder.error());
  const fs::path path = *folder / (*stem + ".json");
  // Only a smaller count is skipped: after 40 was written, 30 is ignored but another 40 is written
  // again, so changes without new progress still arrive. The counts live in memory, so a new
  // manager writes the first snapshot whatever its count.
  if (auto it = manifestProgress_.find(*stem); it != manifestProgress_.end() && processed < it->second)
    return path.string();
  auto text = render(path.string());
  if (!text) return base::Fail(text.error());
  if (auto st = base::WriteFileAtomic(path, *text, kFileMode); !st)
    return base::Fail(base::Wrap(st.error(), "guardando manifiesto"));
  // Recorded only after the file is in place; a failed write does not block a later attempt with
  // the same or a smaller count.
  manifestProgress_[*stem] = processed;
  return path.string();
}

base::Result<std::string> FileManager::SaveBatchTrafficLog(std::string_view batch_id,
                                                           const std::vector<std::string>& lines) {
  base::MutexLock lk(manifestMu_);
  auto stem = batchStem(batch_id);
  if (!stem) return base::Fail(stem.error());
  auto folder = batchFolder("creando carpeta de trazas");
  if (!folder) return base::Fail(folder.error());
  const fs::path path = *folder / (*stem + ".traffic.log");
  std::string text = base::Join(lines, "\r\n");
  // Join puts CR LF only between lines, so the last one gets its own here. Each call writes the
  // whole log anew, so lines must hold all that is to be kept.
  if (!text.empty()) text += "\r\n";
  if (auto st = base::WriteFileAtomic(path, text, kFileMode); !st)
    return base::Fail(base::Wrap(st.error(), "guardando traza técnica"));
  return path.string();
}

// ---- packages ----

base::Result<std::vector<PackageFile>> FileManager::PrepareZipFiles(const std::vector<std::string>& paths) const {
  std::error_code ec;
  const fs::path realBase = fs::weakly_canonical(base_, ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, "resolviendo carpeta de descargas: " + ec.message());
  std::vector<PackageFile> files;
  std::set<std::string> seen;
  for (const std::string& requested : paths) {
    fs::path abs = fs::absolute(base::Trim(requested), ec);
    // The second step runs only if the first succeeded; otherwise ec keeps the first failure and
    // the check below reports it.
    fs::path real = ec ? fs::path() : fs::weakly_canonical(abs, ec);
    if (ec) return base::Fail(base::ErrorKind::kInternal, "resolviendo archivo del lote: " + ec.message());
    const fs::path rel = real.lexically_relative(realBase);
    if (rel.empty() || rel == "." || *rel.begin() == "..")
      return base::Fail(base::ErrorKind::kInternal, "el archivo no pertenece a la carpeta de descargas: " + requested);
    // weakly_canonical accepts paths that do not exist, so existence and file type are settled
    // here. The first bad path rejects the whole package.
    auto st = fs::status(real, ec);
    if (ec)
      return base::Fail(base::ErrorKind::kInternal, "abriendo archivo del lote " + real.string() + ": " + ec.message());
    if (!fs::is_regular_file(st))
      return base::Fail(base::ErrorKind::kInternal, "la ruta del lote no es un archivo regular: " + real.string());
    // Compared by resolved path, so a file asked for by two spellings, or by a link and by its own
    // name, is packed once, at its first position.
    if (!seen.insert(real.string()).second) continue;
    files.push_back(PackageFile{real.string(), rel.generic_string()});
  }
  if (files.empty()) return base::Fail(base::ErrorKind::kInternal, "el lote no contiene archivos descargados");
  return files;
}

base::Status WriteZipFiles(const std::vector<PackageFile>& files, const archive::Sink& sink) {
  archive::Writer w(sink);
  for (const PackageFile& f : files) {
    // Returning here skips Close, which is what leaves a failed archive unfinished; Close must
    // stay the last step after all entries.
    if (auto st = addFileEntry(w, f.name, f.path, std::nullopt); !st) return st;
  }
  if (auto st = w.Close(); !st) return base::Fail(base::Wrap(st.error(), "cerrando ZIP del lote"));
  return base::Ok();
}

base::Status WriteFolderZip(const fs::path& folder, const archive::Sink& sink) {
  archive::Writer w(sink);
  // The folder is passed twice, as the root that names are cut from and as the place where the
  // walk starts; only the second changes as addFolder goes deeper.
  if (auto st = addFolder(w, folder, folder, true); !st) return st;
  return w.Close();
}

}  // namespace qv::filemanager
