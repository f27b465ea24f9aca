#pragma once
// The owner of a workspace's downloads folder tree: where every downloaded
// or rendered voucher document, SIRE proposal, batch manifest and traffic
// log is filed, under fixed folder and file names, always written
// atomically (base::WriteFileAtomic) and always confined to the tree; the in-memory index of the
// documents already filed; and the ZIP packages of filed documents.
//
// Layout under BaseDir():
//   "APP DESCARGAS"/"CPE"/<RUC name>/<"Compras"|"Ventas"|"RxH">/<period>/<documents>
//   "APP DESCARGAS"/"SIRE"/<RUC>/<book>/<period>/<proposal ZIP>
//   "APP DESCARGAS"/"LOTES"/<batch>.json and <batch>.traffic.log

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/zip.h"
#include "base/error.h"
#include "base/mutex.h"
#include "records/records.h"

namespace qv::filemanager {

inline constexpr std::string_view kRootFolder = "APP DESCARGAS";
inline constexpr std::string_view kCPEFolder = "CPE";
inline constexpr std::string_view kSIREFolder = "SIRE";
inline constexpr std::string_view kBatchFolder = "LOTES";

// The refusal of every path that would leave the tree.
inline constexpr std::string_view kOutsideBaseMessage = "ruta de archivo fuera del directorio base permitido";

// A text made fit as one folder or file name of the tree: trimmed, without
// the characters < > : " / \ | ? * and NUL; nothing else changes and the
// result may be empty.
std::string SanitizeFolderName(std::string_view name);

// "RxH" (type 02 or sheet "rxh"), "Compras" (book "2" or sheet "cpe") or
// "Ventas".
std::string BookFolder(const records::Comprobante& c);

// The period folder: the cleaned period, "VARIOS" when that is empty, "."
// or "..".
std::string PeriodFolder(std::string_view periodo);

// The key under which one voucher's documents are matched, whatever way
// its type, series and number were written ("1" and "01", "f001" and
// "F001", "00000123" and "123" give the same key).
std::string DocumentKey(std::string_view ruc, std::string_view tipo, std::string_view serie, std::string_view numero);

// One file of a batch package: its resolved path and its entry name.
struct PackageFile {
  std::string path;
  std::string name;
};

// Streams the ZIP of checked package files into sink (entries undated).
// A file that fails while being packed fails the whole archive: it is never
// finished, so the receiver cannot mistake it for a complete one.
base::Status WriteZipFiles(const std::vector<PackageFile>& files, const archive::Sink& sink);

// Streams one ZIP of every regular file under folder: entries named by
// their path below it with "/", dated by their modification time, each
// folder's entries in name order. Symbolic links are not followed. The
// first failure leaves the archive unfinished.
base::Status WriteFolderZip(const std::filesystem::path& folder, const archive::Sink& sink);

// A folder that could not be made, as an error that keeps what the system
// said: a full disk or quota stays storage full, so the answer tells so.
base::Error FolderFailure(std::string_view what, const std::error_code& ec);

// The refusal of an opener that may not show folders on this computer's
// desktop (a server-mode workspace: its users sit elsewhere).
const base::Error& ErrFolderOpeningUnavailable();

class FileManager {
 public:
  // Starts the desktop's file browser on a folder without waiting for it;
  // only a failure to start is reported.
  using FolderOpener = std::function<base::Status(const std::string& path)>;

  // The folder ("./downloads" when empty) made absolute and, when missing,
  // created with mode 0755 (an existing folder keeps its mode); a failure to
  // create it is ignored here and surfaces when a file is written. The
  // opener defaults to the platform's file browser.
  static std::shared_ptr<FileManager> New(const std::filesystem::path& downloads_dir, FolderOpener opener = nullptr);
  // An opener that always refuses with ErrFolderOpeningUnavailable.
  static FolderOpener NoFolderOpener();
  const std::filesystem::path& BaseDir() const { return base_; }

  // ---- the tree ----

  // BaseDir/"APP DESCARGAS"/"CPE"/company/book/period of the voucher, as
  // text; pure.
  std::string BuildDirectoryPath(const records::Comprobante& c) const;

  // Files one document of a voucher under its folder and answers its
  // absolute path. Names given by SUNAT keep only their last element and
  // lose control characters; without one the name is built from the
  // voucher ("R-" + RUC-type-series-number.zip for a CDR,
  // RUC-type-series-number + .pdf/.xml/.zip/.bin otherwise). A CDR name
  // gets "R-" in front unless it already starts with "R-" or ends in
  // "-cdr.zip"/"-cdr.xml". For kinds other than "XML" a non-empty
  // OriginalZip is kept beside the document; a failure to keep it is
  // reported ("error conservando ZIP original en ...") although the
  // document stays filed.
  base::Result<std::string> SaveDownloadedFile(const records::Comprobante& c, const records::DownloadedFile& file,
                                               const records::TipoDescarga& kind);

  // Stores a SIRE proposal ZIP under "APP DESCARGAS"/"SIRE"/RUC/book/period
  // and answers its path; not indexed. replaced, when given, tells whether
  // a file of that name was there before (a caller that takes a failed
  // download back removes only a file it added).
  base::Result<std::string> SaveSireProposal(std::string_view ruc, std::string_view period, std::string_view book,
                                             std::string_view file_name, std::string_view content,
                                             bool* replaced = nullptr);

  // Starts the file browser on path (BaseDir when empty). The path is not
  // confined here: callers confine it first.
  base::Status OpenInExplorer(const std::string& path) const;

  // The path made absolute and resolved (symbolic links followed, as far
  // as it exists); refused with kOutsideBaseMessage unless it lies strictly
  // inside BaseDir, compared case-sensitively.
  base::Result<std::filesystem::path> EnsureWithinBase(const std::filesystem::path& path) const;

  // ---- the index of filed documents ----

  // The filed document of the voucher's issuer RUC, type, series and
  // number of that kind ("XML", "PDF" or "CDR") in the voucher's folder,
  // when present with a size above zero. Each folder is listed from disk
  // once; the manager's own writes are added as they happen.
  std::optional<std::string> FindExistingFile(const records::Comprobante& c, const records::TipoDescarga& kind);

  // The documents of the given kinds already filed for the vouchers in any
  // company folder of the owner RUC: one result per voucher and kind
  // (origin "archivo existente", category "ya_existente"), in voucher and
  // kind order. No CDR is reported for a series starting with "E".
  std::vector<records::ItemResult> FindExistingResults(std::string_view owner_ruc,
                                                       const std::vector<records::Comprobante>& vouchers,
                                                       const std::vector<records::TipoDescarga>& kinds);

  // ---- batch files and packages ----

  // Writes the batch's manifest ("LOTES"/<batch>.json) as `render` gives it
  // for the manifest's own path, and answers that path. A snapshot with
  // fewer processed items than the last one written for the batch is
  // skipped (the path is answered, no error, nothing rendered).
  using ManifestRenderer = std::function<base::Result<std::string>(const std::string& manifest_path)>;
  base::Result<std::string> SaveBatchManifest(std::string_view batch_id, int64_t processed,
                                              const ManifestRenderer& render);

  // Writes the batch's traffic log ("LOTES"/<batch>.traffic.log): the lines
  // each ended by CR LF; an empty list (or one empty line) gives an empty
  // file.
  base::Result<std::string> SaveBatchTrafficLog(std::string_view batch_id, const std::vector<std::string>& lines);

  // Checks the documents of a batch package before any byte is written:
  // each must lie inside the tree (links resolved) and be a regular file;
  // repeats are taken once. Entries are named by their path below BaseDir
  // with "/".
  base::Result<std::vector<PackageFile>> PrepareZipFiles(const std::vector<std::string>& paths) const;

 private:
  friend class FileManagerTestPeer;  // reads listings_ in the tests
  struct IndexedFile {
    std::string name;
    int64_t size = 0;
    int priority = 0;  // lower wins among files of one document and kind
  };
  using FolderIndex = std::map<std::string, IndexedFile, std::less<>>;
  struct Listing;  // a folder listing in flight

  bool ensureDirectoryIndexed(const std::string& folder);
  void rememberFile(const std::string& folder, const std::string& name, int64_t size);
  std::optional<IndexedFile> lookup(const std::string& folder, const std::string& key) const;
  base::Result<std::filesystem::path> batchFolder(std::string_view what);

  std::filesystem::path base_;
  FolderOpener opener_;

  mutable base::SharedMutex indexMu_;
  std::map<std::string, FolderIndex, std::less<>> directoryIndex_ QV_GUARDED_BY(indexMu_);
  std::map<std::string, std::shared_ptr<Listing>, std::less<>> indexLoads_ QV_GUARDED_BY(indexMu_);
  int64_t listings_ QV_GUARDED_BY(indexMu_) = 0;

  // Also serialises the writes of the batch manifests and traffic logs.
  base::Mutex manifestMu_;
  std::map<std::string, int64_t, std::less<>> manifestProgress_ QV_GUARDED_BY(manifestMu_);
};

}  // namespace qv::filemanager
