#pragma once
// The route groups of the downloads tree: the downloaded-file routes (open
// the company's folder, view a file, preview a voucher XML, the voucher-list
// upload and template) and the archive routes (tree, file listing, open a folder, ZIP
// of a folder). Every path a request names is confined to the downloads
// folder and to the active company's part of it.

#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::engine {
class DownloadEngine;
}

namespace qv::filemanager {

class FileManager;

// What the file and archive routes use of their workspace: its downloads
// tree and (the batch ZIP only) its download engine.
struct FileServices {
  std::shared_ptr<FileManager> files;
  std::shared_ptr<engine::DownloadEngine> engine;
};

api::RouteGroup DownloadedFileRoutes();
api::RouteGroup ArchiveRoutes();

void HandleOpenFolder(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadZip(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleViewFile(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleXMLPreview(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleExcelUpload(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadTemplate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveTree(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveFiles(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveOpen(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveDownloadZip(api::Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w);

// "202608" -> "Ago-2026"; anything else unchanged.
std::string formatPeriodLabel(std::string_view period);

// What a file name tells about its voucher.
struct ArchiveName {
  std::string ruc, tipo, tipo_nombre, serie, numero;
  std::string format = "OTRO";  // "XML", "CDR", "PDF" or "OTRO"
};
ArchiveName parseArchiveFileName(std::string_view name);

}  // namespace qv::filemanager
