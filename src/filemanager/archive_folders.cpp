/*
 * Lists folders on disk and picks the company folder that belongs to a RUC.
 * FindActiveArchiveFolder takes the sorted sub-folders from ListFolder, keeps those whose leading
 * word ArchiveFolderRUC accepts as the wanted RUC, and chooses among them. CleanFileName stands
 * apart and touches no disk.
 */
#include "filemanager/archive_folders.h"

#include <algorithm>
#include <chrono>

#include "base/ruc.h"
#include "base/strings.h"

namespace qv::filemanager {

namespace fs = std::filesystem;

bool ListFolder(const fs::path& dir, std::vector<std::string>* folders, std::vector<FolderEntry>* files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code eec;
    const bool isDir = it->is_directory(eec);
    if (isDir && folders) folders->push_back(it->path().filename().string());
    if (isDir || !files) continue;
    auto size = it->file_size(eec);
    if (eec) continue;
    auto mtime = it->last_write_time(eec);
    if (eec) continue;
    files->push_back({it->path().filename().string(), static_cast<int64_t>(size),
                      std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::file_clock::to_sys(mtime))});
  }
  if (folders) std::sort(folders->begin(), folders->end());
  if (files)
    std::sort(files->begin(), files->end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

std::string ArchiveFolderRUC(std::string_view folder_name) {
  std::string_view t = base::TrimSpace(folder_name);
  // Without a blank, find gives npos and substr takes the whole name, so a folder named by the
  // bare RUC is recognised too.
  std::string_view first = t.substr(0, t.find(' '));
  return base::Ruc::Valid(first) ? std::string(first) : std::string();
}

base::Result<fs::path> FindActiveArchiveFolder(const fs::path& cpe_root, std::string_view ruc, const fs::path& inside) {
  std::vector<std::string> folders;
  if (!ListFolder(cpe_root, &folders, nullptr))
    return base::Fail(base::ErrorKind::kNotFound, "el archivador de la empresa activa todavía no existe");
  const std::string want = base::Trim(ruc);
  std::vector<std::string> mine;
  for (const auto& f : folders) {
    if (ArchiveFolderRUC(f) == want) mine.push_back(f);
  }
  if (mine.empty())
    return base::Fail(base::ErrorKind::kNotFound, "no se encontró una carpeta de descargas para la empresa activa");
  if (!inside.empty()) {
    for (const auto& f : mine) {
      std::error_code ec;
      if (fs::is_directory(cpe_root / f / inside, ec)) return cpe_root / f;
    }
  }
  // The bare "<RUC>" folder is a prefix of "<RUC> <NAME>" and so sorts before it; taking the front
  // at once would prefer the bare one. It is left for the last return.
  for (const auto& f : mine) {
    if (base::TrimSpace(f) != want) return cpe_root / f;
  }
  return cpe_root / mine.front();
}

std::string CleanFileName(std::string_view text) {
  std::string out(base::TrimSpace(text));
  for (char& c : out) {
    // Each forbidden character is replaced, not dropped, so "a/b" becomes "a_b" and the length
    // stays.
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace qv::filemanager
