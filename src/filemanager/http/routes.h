#pragma once
// The route groups of the downloads tree: the downloaded-file routes (open
// the company's folder, view a file, preview a voucher XML, the voucher-list
// upload and template) and the archive routes (tree, file listing, open a folder, ZIP
// of a folder). Every path a request names is confined to the downloads
// folder and to the active company's part of it.

#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::filemanager {

api::RouteGroup DownloadedFileRoutes();
api::RouteGroup ArchiveRoutes();

void HandleOpenFolder(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadZip(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleViewFile(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleXMLPreview(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleExcelUpload(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadTemplate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveTree(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveFiles(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveOpen(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleArchiveDownloadZip(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// "202608" -> "Ago-2026"; anything else unchanged.
std::string formatPeriodLabel(std::string_view period);

// What a file name tells about its voucher.
struct ArchiveName {
  std::string ruc, tipo, tipo_nombre, serie, numero;
  std::string format = "OTRO";  // "XML", "CDR", "PDF" or "OTRO"
};
ArchiveName parseArchiveFileName(std::string_view name);

}  // namespace qv::filemanager
