#pragma once
// The archive of the active company's downloads as its routes show it: the
// folder tree with its counts, the files page by page and grouped by
// voucher, the folder to open and the folder to pack. None of it knows of
// requests; the routes read the query and write these as their answers.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace qv::filemanager {

class FileManager;

// The downloads folder as the archive walks it.
struct ArchiveRoot {
  std::filesystem::path base;      // the downloads folder
  std::filesystem::path cpe;       // its voucher tree
  std::filesystem::path realBase;  // the downloads folder, links resolved
};
base::Result<ArchiveRoot> OpenArchiveRoot(const FileManager& fm);

// The company folders of ruc, their books and their periods with files,
// counted; companies by name, periods newest first.
struct ArchiveTree {
  base::Json companies;
  base::Json periods;
  std::int64_t totalFiles = 0, totalBytes = 0;
};
ArchiveTree ReadArchiveTree(const ArchiveRoot& root, const std::string& ruc);

// What the files listing is asked for.
struct ArchiveFilesQuery {
  std::string company;  // contained in the folder name, ignoring case
  std::string book;     // equal, ignoring case
  std::string period;   // equal, ignoring case
  std::string format;   // upper case; empty or "TODOS" for every format
  std::string search;   // lower case
  std::int64_t page = 1;
  std::int64_t pageSize = 200;
};

// One page of the listing: files and vouchers already as their JSON.
struct ArchiveFilesPage {
  base::Json files;
  base::Json vouchers;
  base::Json summary;
  std::int64_t total = 0;
  std::int64_t totalVouchers = 0;
};
ArchiveFilesPage ListArchiveFiles(const ArchiveRoot& root, const std::string& ruc, const ArchiveFilesQuery& q);

// The folder of ruc's archive to show in the file browser: its active
// company folder, or the folder of the requested path (a file's folder for
// a file) when it lies in a company folder of ruc.
base::Result<std::filesystem::path> ArchiveFolderToOpen(const FileManager& fm, const std::string& ruc,
                                                        const std::string& requested);

// The folder of ruc's archive to pack and the name of its ZIP: the company
// folder asked for (or the active one of ruc that holds the book and
// period), narrowed to the book and period when given.
struct ArchiveZipFolder {
  std::filesystem::path folder;
  std::string name;
};
base::Result<ArchiveZipFolder> FindArchiveZipFolder(const FileManager& fm, const std::string& ruc,
                                                    const std::string& company, const std::string& book,
                                                    const std::string& period);

}  // namespace qv::filemanager
