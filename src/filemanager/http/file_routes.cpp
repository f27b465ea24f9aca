/*
 * Answers the downloaded-file routes: viewing, previewing, zipping and opening what the downloads
 * tree holds, plus the voucher workbook's upload and its template. A path named by a request
 * passes resolveDownloadedFile and then ConfineTreeFile before a handler reads it, and what comes
 * back is the resolved path, links followed. Viewing continues to serveZIPPreview or
 * ServeTreeFile, which share FileTypeFor and SetFileAnswerHeaders, while the XML preview goes
 * through readPreviewXML. Streamed answers are written by callbacks that can run after the handler
 * has returned, so they own what they read. DownloadedFileRoutes ties the handlers to their paths
 * and body limits.
 */
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/respond.h"
#include "api/server.h"
#include "archive/zip.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "engine/download_engine.h"
#include "excel/reader.h"
#include "filemanager/archive_folders.h"
#include "filemanager/file_manager.h"
#include "filemanager/http/internal.h"
#include "filemanager/http/routes.h"
#include "net/multipart.h"
#include "xmlpreview/xmlpreview.h"

namespace qv::filemanager {

using namespace api::kit;
using api::isLocalDesktopRequest;
using api::respondUnreadable;

namespace fs = std::filesystem;

namespace {

constexpr size_t kPreviewLimit = 20 * 1024 * 1024;      // an XML read for a preview
constexpr size_t kZipEntryLimit = 64 * 1024 * 1024;     // an entry served from a ZIP
constexpr size_t kServedFileLimit = 512 * 1024 * 1024;  // the template, read whole
constexpr size_t kNoBody = 1024;                        // routes that read no body
constexpr size_t kUploadLimit = 64 * 1024 * 1024;       // an uploaded workbook with its form
constexpr std::string_view kTemplateName = "plantilla_comprobantes.xlsx";
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

constexpr std::string_view kNoDownloadsRoot = "No se pudo resolver la carpeta de descargas";

std::string lowerExtension(const fs::path& p) { return base::ToLowerASCII(p.extension().string()); }

// A requested path confined to the downloads folder and to the active
// company's part of it (ConfineTreeFile).
base::Result<fs::path> resolveDownloadedFile(Server& s, const filemanager::FileManager& fm,
                                             std::string_view requested) {
  const std::string raw = base::Trim(requested);
  // A NUL inside the name is refused because system calls stop reading at it: the path checked and
  // the path opened would differ.
  if (raw.empty() || raw.find('\0') != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalidInput, "Ruta de archivo inválida");
  std::error_code ec;
  // The base is resolved first because ConfineTreeFile compares it, component by component, with a
  // path whose links are resolved; an unresolved base would make files of the tree look foreign.
  const fs::path base = fs::weakly_canonical(fm.BaseDir(), ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, std::string(kNoDownloadsRoot));
  // The multi-user server names files by their place in the workspace.
  fs::path abs = fs::path(raw).is_relative() ? base / raw : fs::absolute(raw, ec);
  if (ec) return base::Fail(base::ErrorKind::kInvalidInput, "Ruta de archivo inválida");
  // With no active company a null RUC goes on, so a path outside the downloads is still told as
  // such before the missing company is.
  auto [session, active] = s.Workspace().activeCompanySession();
  return ConfineTreeFile(base, active ? &session.RUC : nullptr, abs);
}

// At most limit bytes of a reader; more is an error.
base::Result<std::string> checkLimit(base::Result<std::string> data, size_t limit) {
  // Readers are asked for limit + 1 bytes, so the one byte too many shows here: with a limit of
  // 20971520, a size of 20971521 is refused and 20971520 passes. A reader that failed keeps its
  // own error, wrapped.
  if (!data) return base::Fail(base::Wrap(data.error(), "no se pudo leer el XML"));
  if (data->size() > limit)
    return base::Fail(base::ErrorKind::kTooLarge, "el XML supera el límite de " + std::to_string(limit) + " bytes");
  return data;
}

// Gets the XML text from a plain .xml file or from the first XML entry of a ZIP, in the archive's
// own order. The extension alone picks the branch. Both branches end in checkLimit, so the same
// limit and message hold for either source.
base::Result<std::string> readPreviewXML(const fs::path& path, size_t limit) {
  const std::string ext = lowerExtension(path);
  if (ext == ".xml") {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrorKind::kInternal, "no se pudo abrir el XML");
    ::close(fd);
    auto data = base::ReadFile(path, limit + 1);
    // A failed read of a file that is larger than the limit is told as too large; other failures
    // reach checkLimit and are wrapped as read errors.
    if (!data && fs::file_size(path) > limit)
      return base::Fail(base::ErrorKind::kTooLarge, "el XML supera el límite de " + std::to_string(limit) + " bytes");
    return checkLimit(std::move(data), limit);
  }
  if (ext == ".zip") {
    archive::ReaderLimits lim;
    // One byte above the limit, so that the archive reader lets through the byte by which
    // checkLimit recognises an oversized entry.
    lim.maxEntrySize = limit + 1;
    auto zip = archive::Reader::OpenFile(path.string(), lim);
    if (!zip) return base::Fail(base::Wrap(zip.error(), "no se pudo abrir el ZIP del CDR"));
    const auto& entries = zip->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      // Folder entries are passed over, so a package that lists its folders first, such as
      // "dummy/" before "sub/R-….xml", still yields its document.
      if (entries[i].isDir || base::ToLowerASCII(fs::path(entries[i].name).extension().string()) != ".xml") continue;
      auto data = zip->ReadPrefix(i, limit + 1);
      if (!data) return base::Fail(base::Wrap(data.error(), "no se pudo abrir el XML interno del CDR"));
      return checkLimit(std::move(data), limit);
    }
    return base::Fail(base::ErrorKind::kInvalidInput, "el ZIP del CDR no contiene un archivo XML");
  }
  return base::Fail(base::ErrorKind::kInvalidInput, "el archivo seleccionado no es XML ni contiene un CDR ZIP");
}

// Shows the first PDF, XML, TXT or CSV entry of a ZIP inline, inflated as
// it is sent: a view costs a chunk, not the entry. False when there is none
// (the ZIP itself is then served). An entry that breaks once bytes are out
// ends the answer as broken.
bool serveZIPPreview(net::ResponseWriter& w, const fs::path& path) {
  archive::ReaderLimits lim;
  lim.maxEntrySize = kZipEntryLimit;
  auto opened = archive::Reader::OpenFile(path.string(), lim);
  if (!opened) return false;
  // Shared because the streaming callback below outlives this call: the chunk reader draws on the
  // archive, which must live until the last chunk is sent.
  auto zip = std::make_shared<archive::Reader>(std::move(*opened));
  const auto& entries = zip->Entries();
  // The outer loop is the type, so preference beats position: a ZIP holding a/doc.xml and then
  // doc.pdf shows the PDF.
  for (std::string_view wanted : {".pdf", ".xml", ".txt", ".csv"}) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const fs::path name(entries[i].name);
      if (entries[i].isDir || base::ToLowerASCII(name.extension().string()) != wanted) continue;
      // An entry that cannot be started is skipped and the search goes on; nothing has been sent
      // yet, so a later entry or the ZIP itself can still be the answer.
      auto chunks = zip->Stream(i);
      if (!chunks) continue;
      const FileType type = FileTypeFor(name.filename().string(), false);
      SetFileAnswerHeaders(w, type.content_type, "inline", name.filename().string());
      // The conversion needs the whole text in memory, so it is done only for entries whose listed
      // size is within kPreviewLimit; larger ones are streamed with their own bytes.
      if (wanted == ".xml" && entries[i].size <= kPreviewLimit) {
        // A receipt's XML, as a voucher's: UTF-8 as declared.
        std::string bytes;
        std::string buf(64 * 1024, '\0');
        bool whole = true;
        for (;;) {
          auto n = (*chunks)(buf.data(), buf.size());
          if (!n) {
            whole = false;
            break;
          }
          if (*n == 0) break;
          bytes.append(buf.data(), *n);
        }
        if (whole) {
          auto text = xmlpreview::NormalizeSource(bytes);
          // Reached only after the entry was read to its end, so a 200 is not promised for text
          // that then breaks. Text that cannot be converted goes out with its original bytes.
          w.WriteHeader(200);
          w.Write(text ? *text : bytes);
          return true;
        }
        // The first reader was partly used up when it failed, so a fresh one starts again at the
        // entry's first byte; the bytes gathered so far are dropped.
        chunks = zip->Stream(i);
        if (!chunks) continue;
      }
      // One call of the callback sends the whole entry, so each way out returns false. Abort is
      // what sets a broken entry apart from a normal end, since the headers are already decided by
      // then.
      w.Stream(type.content_type, [zip, read = std::move(*chunks)](net::StreamSink& sink) {
        constexpr size_t kChunk = 64 * 1024;
        std::string buf(kChunk, '\0');
        while (true) {
          auto n = read(buf.data(), buf.size());
          if (!n) {
            sink.Abort();
            return false;
          }
          if (*n == 0) return false;
          if (!sink.Write(std::string_view(buf.data(), *n))) return false;
        }
      });
      return true;
    }
  }
  return false;
}

// The template beside the program: the working folder, its parent, then
// the executable's folder.
std::optional<fs::path> findTemplate() {
  std::error_code ec;
  // Relative candidates follow the process's working folder at the time of the request, so a local
  // copy of the template wins over the one beside the executable.
  for (const fs::path& p : {fs::path(kTemplateName), fs::path("..") / kTemplateName}) {
    // Absent only when the system says so; a denied look counts as present.
    if (fs::status(p, ec).type() != fs::file_type::not_found) return p;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path beside = exe.parent_path() / kTemplateName;
  auto st = fs::status(beside, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return beside;
}

}  // namespace

// Resolves links and dots first and judges the result, so neither "..", nor a link inside the
// company's folder, leads out of it. The checks run in a fixed order: outside the downloads, no
// company, another company's place, and only then existence. A file of another company therefore
// gets the same refusal whether it exists or not. realBase must already be resolved.
base::Result<fs::path> ConfineTreeFile(const fs::path& realBase, const std::string* ruc, const fs::path& abs) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(abs.lexically_normal(), ec);
  if (ec) return base::Fail(base::ErrorKind::kInvalidInput, "Ruta de archivo inválida");
  const fs::path rel = real.lexically_relative(realBase);
  // A sibling is caught as well as a parent: for base /d/tree, the path /d/tree2/x is relative as
  // "../tree2/x". The base itself gives ".", which passes here and fails the component count
  // below.
  if (rel.empty() || *rel.begin() == "..")
    return base::Fail(base::ErrorKind::kInvalidInput, "El archivo no pertenece a las descargas");
  if (!ruc) return base::Fail(base::ErrorKind::kConflict, std::string(kNoCompany));
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  // Four components are the least that can lie inside a company's folder: root, "CPE" or "SIRE",
  // the company, and something in it. The company's own folder has three and is refused as
  // forbidden; a folder below it passes here and is then answered as not found.
  bool mine = parts.size() >= 4 && parts[0] == filemanager::kRootFolder &&
              ((parts[1] == filemanager::kCPEFolder && filemanager::ArchiveFolderRUC(parts[2]) == *ruc) ||
               (parts[1] == filemanager::kSIREFolder && base::Trim(parts[2]) == *ruc));
  if (!mine) return base::Fail(base::ErrorKind::kForbidden, "El archivo no pertenece a la empresa activa");
  auto st = fs::status(real, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st))
    return base::Fail(base::ErrorKind::kNotFound, "Archivo no encontrado");
  return real;
}

// The extension is compared in lower case, and only the name is looked at, not the content. An
// unlisted type such as .html becomes application/octet-stream with may_show false, which makes
// ServeTreeFile send it as an attachment.
FileType FileTypeFor(std::string_view name, bool download) {
  const std::string ext = base::ToLowerASCII(fs::path(name).extension().string());
  if (ext == ".pdf") return {"application/pdf", true};
  if (ext == ".xml") return download ? FileType{"application/xml", false} : FileType{"text/plain; charset=utf-8", true};
  if (ext == ".txt" || ext == ".csv" || ext == ".log") return {"text/plain; charset=utf-8", true};
  if (ext == ".json") return {"application/json", true};
  if (ext == ".zip") return {"application/zip", false};
  if (ext == ".xlsx") return {std::string(kXlsxType), false};
  return {"application/octet-stream", false};
}

void SetFileAnswerHeaders(net::ResponseWriter& w, std::string_view content_type, std::string_view disposition,
                          std::string_view filename) {
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Disposition", net::ContentDisposition(disposition, filename));
  // Keeps the browser to the declared type; without it, XML sent as plain text could be
  // interpreted by its content.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The comparison is with the exact type, so "application/pdf" with a parameter added would fall
  // into the sandboxed policy.
  w.SetHeader("Content-Security-Policy", content_type == "application/pdf"
                                             ? "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'self'"
                                             : "sandbox; default-src 'none'; frame-ancestors 'self'");
}

// Settles type and disposition from the name, sets the headers, then sends either converted text
// or the file itself. A forced type replaces only the Content-Type: whether the file may be shown
// inline still follows its extension.
void ServeTreeFile(net::ServerRequest& r, net::ResponseWriter& w, const fs::path& path, bool download,
                   std::string_view forced_type) {
  FileType type = FileTypeFor(path.filename().string(), download);
  if (!forced_type.empty()) type.content_type = forced_type;
  const bool show = !download && type.may_show;
  SetFileAnswerHeaders(w, type.content_type, show ? "inline" : "attachment", path.filename().string());
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  std::optional<base::SysTime> modified;
  if (!ec) modified = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::file_clock::to_sys(ft));
  // A voucher shown as text goes out as the UTF-8 it is declared as, read
  // from its own character set; one that cannot be read so is sent as it is.
  if (show && lowerExtension(path) == ".xml") {
    // Conversion happens only for showing; a download skips it and keeps the file's bytes, so its
    // declared character set stays true. When reading or converting fails, control falls through
    // to ServeFile.
    if (auto bytes = base::ReadFile(path, kPreviewLimit)) {
      if (auto text = xmlpreview::NormalizeSource(*bytes)) {
        net::ServeContent(r, w, path.filename().string(), *text, modified, api::respondFileRefusal);
        return;
      }
    }
  }
  // Streamed from the file: a large file viewed slowly costs a chunk, not its size.
  if (!net::ServeFile(r, w, path.filename().string(), path.string(), modified, api::respondFileRefusal)) {
    // These headers described the file. Left in place, they would present the JSON error as an
    // attachment or as a PDF.
    for (const char* h : {"Content-Type", "Content-Disposition", "Content-Security-Policy"}) w.DelHeader(h);
    respondError(w, base::ErrorKind::kNotFound, "Archivo no encontrado");
  }
}

void OpenFolderAnswer(filemanager::FileManager& fm, net::ResponseWriter& w, const fs::path& folder,
                      std::string_view desktop_only, std::string_view done) {
  // The unavailable opener is told apart from other failures because it is a property of the
  // workspace and not of the folder: it gets the caller's own sentence, the rest get the opener's
  // error.
  if (auto st = fm.OpenInExplorer(folder.string()); !st) {
    if (st.error().Is(filemanager::ErrFolderOpeningUnavailable()))
      return respondError(w, base::ErrorKind::kInvalidInput, desktop_only);
    return respondError(w, st.error(), "No se pudo abrir la carpeta");
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  // Says which folder was opened, by its place in the downloads tree.
  std::string shown = folder.lexically_relative(fm.BaseDir()).generic_string();
  // A folder outside the downloads tree is shown by its last component alone, so the message does
  // not carry a chain of "..". Inside the tree it reads like "APP DESCARGAS/CPE/20512345678 MI
  // EMPRESA".
  if (shown.empty() || shown.starts_with("..")) shown = folder.filename().string();
  out["message"] = std::string(done) + ": " + shown;
  out["path"] = folder.string();
  respondJSON(w, 200, out);
}

// The factory checks its services before it binds any handler, so a missing one fails the building
// of the group and the handlers can use d.files and d.engine without null checks.
RouteGroup DownloadedFileRoutes() {
  return {
      "archivos", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        const FileServices d{svc.fileManager, svc.downloadEngine};
        QV_TRY(api::Require({{"fileManager", d.files}, {"downloadEngine", d.engine}}));
        return std::vector<Route>{
            {"/api/files/open-folder", Bind(s, d, HandleOpenFolder), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/files/download-zip", Bind(s, d, HandleDownloadZip), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/files/view", Bind(s, d, HandleViewFile), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/files/xml-preview", Bind(s, d, HandleXMLPreview), Guard::kSession, kNoBody, std::nullopt, true},
            {"/api/excel/upload", Bind(s, HandleExcelUpload), Guard::kSession, kUploadLimit, std::nullopt, true},
            {"/api/excel/template", Bind(s, HandleDownloadTemplate), Guard::kSession, kNoBody, std::nullopt, true},
        };
      }};
}

void HandleOpenFolder(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  static constexpr std::string_view kDesktopOnly =
      "Abrir carpeta local solo está disponible en Quorvane de escritorio. En Quorvane Web utiliza «Descargar ZIP» "
      "para bajar tus comprobantes.";
  // Asked before the company is looked up, so a web client gets the same answer with or without an
  // active company.
  if (!isLocalDesktopRequest(&r)) return respondError(w, base::ErrorKind::kInvalidInput, kDesktopOnly);
  filemanager::FileManager* fm = d.files.get();
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  // The search starts at the CPE folder, so a company with only SIRE files is answered with the
  // error of a missing archive folder.
  auto folder = filemanager::FindActiveArchiveFolder(fm->BaseDir() / filemanager::kRootFolder / filemanager::kCPEFolder,
                                                     session.RUC);
  if (!folder) return respondError(w, folder.error());
  OpenFolderAnswer(*fm, w, *folder, kDesktopOnly, "Carpeta de descargas de la empresa abierta");
}

void HandleDownloadZip(Server&, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  filemanager::FileManager* fm = d.files.get();
  const engine::CurrentStatus cur = d.engine->GetCurrentStatus();
  const engine::SnapshotPtr& snap = cur.snapshot;
  if (!snap || snap->status.BatchID.empty())
    return respondError(w, base::ErrorKind::kNotFound, "No existe un lote para descargar");
  // A running batch can still add results, so its ZIP would lack files; the person is asked to
  // wait or cancel.
  if (snap->status.Estado == engine::BatchState::kProcesando)
    return respondError(w, base::ErrorKind::kConflict,
                        "Espere a que termine o cancele el lote antes de generar el ZIP");
  std::vector<std::string> paths;
  for (const auto& e : snap->results) {
    // Only successful results with a non-blank path count. The manifest is added after them, so a
    // batch where every voucher failed can still deliver its manifest.
    if (e->item.Exito && !base::TrimSpace(e->item.RutaLocal).empty()) paths.push_back(e->item.RutaLocal);
  }
  if (!base::TrimSpace(snap->status.ManifestPath).empty()) paths.push_back(snap->status.ManifestPath);
  if (paths.empty()) return respondError(w, base::ErrorKind::kNotFound, "El lote no contiene archivos para entregar");
  // Every file is checked before the first byte goes out: until then a
  // failure can still be told as such.
  auto files = fm->PrepareZipFiles(paths);
  if (!files) return respondError(w, files.error(), "No se pudo generar el ZIP del lote");
  // The prepared list moves into the callback because the ZIP is written when the answer is
  // drained, after this handler's locals are gone.
  api::streamZip(w, "CPE_" + snap->status.BatchID + ".zip", [files = std::move(*files)](const archive::Sink& sink) {
    return filemanager::WriteZipFiles(files, sink);
  });
}

void HandleViewFile(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  filemanager::FileManager* fm = d.files.get();
  auto path = resolveDownloadedFile(s, *fm, r.Query("path"));
  if (!path) return respondError(w, path.error(), kNoDownloadsRoot);
  const bool download = r.Query("download") == "1";
  // serveZIPPreview returning false means that no answer has been sent, so ServeTreeFile can still
  // set the headers anew and send the ZIP.
  if (!download && lowerExtension(*path) == ".zip" && serveZIPPreview(w, *path)) return;
  ServeTreeFile(r, w, *path, download);
}

void HandleXMLPreview(Server& s, const FileServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  filemanager::FileManager* fm = d.files.get();
  auto path = resolveDownloadedFile(s, *fm, r.Query("path"));
  if (!path) return respondError(w, path.error(), kNoDownloadsRoot);
  auto data = readPreviewXML(*path, kPreviewLimit);
  if (!data) return respondUnreadable(w, data.error());
  // The parser gets the bytes as stored, with their own declaration; the text for display is
  // converted separately, and a failure of either refuses the whole preview.
  auto preview = xmlpreview::Parse(*data);
  if (!preview) return respondUnreadable(w, preview.error());
  auto raw = xmlpreview::NormalizeSource(*data);
  if (!raw) return respondUnreadable(w, raw.error());
  base::Json out = base::Json::object();
  out["success"] = true;
  out["preview"] = preview->ToJSON();
  out["raw_xml"] = *raw;
  respondJSON(w, 200, out);
}

// Works in two passes over the same bytes. The first finds the sheet, checks every row and counts
// them while an error can still be answered with a status; the second writes the rows into the
// stream. The form's "sheet" value, when present, replaces the query's, even if it is empty.
void HandleExcelUpload(Server&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  std::string bytes, sheet = r.Query("sheet");
  {
    auto form = net::ParseMultipartForm(r.Header("Content-Type"), r.body);
    if (!form)
      return respondError(w, base::Wrap(form.error(), base::ErrorKind::kInvalidInput, "Error procesando formulario"));
    auto file = form->files.find("excel");
    if (file == form->files.end())
      return respondError(w, base::ErrorKind::kInvalidInput, "No se encontró el archivo Excel en la solicitud");
    if (auto v = form->values.find("sheet"); v != form->values.end()) sheet = v->second;
    bytes = std::move(file->second.data);
  }
  // The workbook is all the answer needs of the request.
  std::string().swap(r.body);
  // A list may run to a million rows: it is read twice, once to check it
  // all and count it, once as the answer is written, and never held.
  const excel::ExcelReader reader{};
  // The reader's own sentence follows "Error leyendo Excel: " alone: a
  // second "error ..." prefix would tell the person nothing more.
  auto open = [reader](std::string b) { return excel::Workbook::OpenBytes(std::move(b), reader.limits); };
  auto fail = [&](const base::Error& e) {
    respondError(w, base::Wrap(e, base::ErrorKind::kInvalidInput, "Error leyendo Excel"));
  };
  excel::ListSheet list;
  size_t total = 0;
  {
    // Opens a copy, since the bytes are needed again for the second pass. The block ends the first
    // workbook's life before the second is opened.
    auto wb = open(bytes);
    if (!wb) return fail(wb.error());
    auto chosen = reader.ChooseListSheet(*wb, sheet);
    if (!chosen) return fail(chosen.error());
    auto counted = reader.EachComprobante(*wb, *chosen, [](records::Comprobante&) {});
    if (!counted) return fail(counted.error());
    list = std::move(*chosen);
    total = *counted;
  }
  base::Json metadata = base::Json::object();
  for (const auto& [k, v] : list.metadata) metadata[k] = v;
  // The callback owns the sheet choice, the bytes and the encoded metadata, because it may run
  // after the handler returns. It moves the bytes out when it opens the workbook, so it can run
  // only once.
  api::streamJSON(w,
                  [open, reader, list = std::move(list), bytes = std::move(bytes), total,
                   metadata = base::EncodeJSON(metadata)](api::JSONStream& out) mutable -> base::Status {
                    // Keys in byte order, as respondJSON writes a map.
                    auto wb = open(std::move(bytes));
                    if (!wb) return base::Fail(wb.error());
                    base::JSONWriter j(out.Buffer());
                    j.BeginObject().Key("comprobantes").BeginArray();
                    bool gone = false;
                    auto n = reader.EachComprobante(*wb, list, [&](records::Comprobante& c) {
                      // The row callback has no way to stop the reader, so after a failed write
                      // the remaining rows are passed over and the cancellation is reported once
                      // the reading ends.
                      if (gone) return;
                      if (!j.Value(c.ToJSON()).ok()) gone = true;
                      if (!out.Flush()) gone = true;
                    });
                    if (!n) return base::Fail(n.error());
                    if (gone) return base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
                    // The second reading gives what the first counted.
                    if (*n != total) return base::Fail(base::ErrorKind::kConflict, "el libro cambió entre lecturas");
                    j.EndArray().Key("metadata").Encoded(metadata).Key("success").Bool(true);
                    j.Key("total").Int(static_cast<int64_t>(total)).EndObject();
                    return base::Ok();
                  });
}

void HandleDownloadTemplate(Server&, net::ServerRequest& r, net::ResponseWriter& w) {
  auto path = findTemplate();
  if (!path) return respondError(w, base::ErrorKind::kNotFound, "Plantilla no encontrada");
  auto data = base::ReadFile(*path, kServedFileLimit);
  if (!data) return respondError(w, base::ErrorKind::kNotFound, "Plantilla no encontrada");
  SetFileAnswerHeaders(w, kXlsxType, "attachment", kTemplateName);
  // No modification time is passed on, so the answer carries no date taken from the template file.
  net::ServeContent(r, w, kTemplateName, *data, std::nullopt, api::respondFileRefusal);
}

}  // namespace qv::filemanager
