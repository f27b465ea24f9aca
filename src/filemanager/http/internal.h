#pragma once
// Helpers shared by the file and archive routes.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filemanager/http/routes.h"
#include "net/server.h"

namespace qv::filemanager {

// The file routes' confinement: abs with its links resolved must lie in the
// downloads folder (realBase, itself resolved), in the part of the company
// of RUC ruc (null: no active company) -- "APP DESCARGAS"/"CPE"/<a folder of
// its RUC>/... or "APP DESCARGAS"/"SIRE"/<its RUC>/... -- and be a file
// that exists; the resolved path. The archive listings list only what
// passes, so they never show what the file routes would refuse.
base::Result<std::filesystem::path> ConfineTreeFile(const std::filesystem::path& realBase, const std::string* ruc,
                                                    const std::filesystem::path& abs);

// The extension of a file name, with its dot and in lower case; empty when
// it has none.
std::string ArchiveExtension(std::string_view name);

// The security headers of every file answer: no type sniffing, and a
// content policy that runs nothing of the file (sandboxed, except PDFs,
// which the browser's viewer cannot show sandboxed).
void SetFileAnswerHeaders(net::ResponseWriter& w, std::string_view content_type, std::string_view disposition,
                          std::string_view filename);

// The answer type of a file by its extension, from the types files of the
// tree are served as; XML is served as plain text inline and as XML only
// for saving. Types not listed are always saved, never shown.
struct FileType {
  std::string content_type;
  bool may_show = false;  // may be shown inline
};
FileType FileTypeFor(std::string_view name, bool download);

// Serves a file of the tree with the given disposition (range and
// conditional requests honoured).
void ServeTreeFile(net::ServerRequest& r, net::ResponseWriter& w, const std::filesystem::path& path, bool download,
                   std::string_view forced_type = {});

// Shows a folder in the desktop's file browser and answers {"success",
// "message": done, "path"}; a workspace that opens no folders (server
// mode) answers 400 desktop_only.
void OpenFolderAnswer(filemanager::FileManager& fm, net::ResponseWriter& w, const std::filesystem::path& folder,
                      std::string_view desktop_only, std::string_view done);

}  // namespace qv::filemanager
