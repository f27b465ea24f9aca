// The downloaded-file and archive routes against a downloads tree on disk,
// with an injected folder opener (no desktop program is ever started).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "archive/zip.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "excel/reader.h"
#include "filemanager/archive_folders.h"
#include "filemanager/file_manager.h"
#include "filemanager/http/internal.h"
#include "filemanager/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::filemanager {

using namespace api::kit;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kRUC = "20512345678";
// A second company whose folders lie beside the active one's; tests expect its files to be refused
// and left out of listings.
constexpr std::string_view kOtherRUC = "20599999999";

// A missing fixture gives an empty string and no failure here, so a test that depends on the
// content should assert that it is not empty first.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/sunat-xml/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the data is on disk before a
  // handler reads it.
  std::ofstream(p, std::ios::binary) << data;
}

// Entries keep the order given, which matters to tests about which entry is chosen. Close must
// come before the string is used: it writes the ZIP's directory. A name ending in a slash stands
// for a folder.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  auto w = archive::Writer::ToString(out);
  for (const auto& [n, d] : entries) EXPECT_TRUE(w.AddBytes(n, d));
  EXPECT_TRUE(w.Close());
  return out;
}

// What a handler answered, gathered after any stream has been drained. When raw is no JSON, body
// holds the discarded value of the parser, so tests index body only where a JSON answer is
// expected.
struct Answer {
  int status = 0;
  json body;
  std::string raw;
  net::Headers headers;
  bool aborted = false;
  bool streamed = false;

  // Names are compared without regard to case, and an absent header reads as an empty string,
  // which is how a test states that a header was removed.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::EqualFoldASCII(k, name)) return v;
    return {};
  }
};

// The shared workspace over a downloads tree whose folder opener records
// what it is asked to open.
class Workspace {
 public:
  // rig_ is initialised by rigOptions, which also fills dir_ and fm; server and services are then
  // taken from the finished rig. This works only while dir_, opened and fm are declared before
  // rig_, and server and services after it.
  Workspace() : rig_(rigOptions()), server(rig_.server.get()), services(&rig_.services) {
    server->Workspace().activateCompanySession(1, kRUC, "MI EMPRESA");
    // Only paths are composed here, no folder is created: a test that needs the company's folder
    // writes into it, and one can test its absence.
    cpe = fm->BaseDir() / "APP DESCARGAS" / "CPE";
    mine = cpe / "20512345678 MI EMPRESA";
  }
  ~Workspace() { fs::remove_all(dir_); }

  // A handler of either kind: with the routes' services or without.
  template <class Handler>
  Answer Call(Handler h, const std::string& method, const std::string& query,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ServerRequest r;
    r.method = method;
    r.raw_query = query;
    // A loopback address with no client header is what HandleOpenFolder takes for the desktop
    // window; tests add headers to turn the same request into a web one.
    r.remote_addr = "127.0.0.1:40000";
    for (auto& kv : headers) r.headers.push_back(kv);
    net::ResponseWriter w;
    // Upload and template handlers take no FileServices, so the signature itself decides the form
    // of the call. A handler matching neither form fails to compile.
    if constexpr (std::is_invocable_v<Handler, Server&, net::ServerRequest&, net::ResponseWriter&>) {
      h(*server, r, w);
    } else {
      h(*server, FileServices{services->fileManager, services->downloadEngine}, r, w);
    }
    Answer a;
    a.status = w.status();
    a.headers = w.headers();
    a.streamed = w.streaming();
    // Draining runs the streaming callback now, while the files it reads still exist, and reports
    // whether it was broken off. An answer written whole is taken from the body.
    a.raw = w.streaming() ? w.DrainStream(&a.aborted) : w.body();
    a.body = json::parse(a.raw, nullptr, false);
    return a;
  }
  static std::string Q(const fs::path& p) { return "path=" + Escape(p.string()); }
  // Encodes byte by byte, so "ñ" in UTF-8 becomes "%C3%B1". The unsigned type matters: a negative
  // char would be invalid for isalnum and would print as more than two hex digits, past the four
  // bytes of buf.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::string> opened;
  std::shared_ptr<filemanager::FileManager> fm;

 private:
  // The directory is named after the process and the running test, so parallel processes do not
  // collide. Two Workspaces in one test do share it: building the second empties what the first
  // wrote.
  api::testrig::RigOptions rigOptions() {
    dir_ = fs::temp_directory_path() / ("qv_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The opener keeps a pointer to this Workspace, so the object must stay where it was built. It
    // records the path and reports success, which lets tests check exactly what would have been
    // opened.
    fm = filemanager::FileManager::New(dir_ / "descargas", [this](const std::string& p) -> base::Status {
      opened.push_back(p);
      return base::Ok();
    });
    api::testrig::RigOptions o;
    o.calendar = false;
    o.fileManager = fm;
    return o;
  }
  api::testrig::Rig rig_;

 public:
  Server* server;
  const api::ServerServices* services;  // the Server was built from them, as the route groups get them
  fs::path cpe, mine;
};

// Walks through the refusals of ConfineTreeFile by path, status and sentence. The files of the
// other company exist, so a 403 there shows that the place was judged, not the absence of the
// file.
TEST(FileRoutes, ViewConfinesToTheActiveCompany) {
  Workspace ws;
  const fs::path pdf = ws.mine / "Compras" / "202401" / "20100070970-01-F001-1.pdf";
  writeFile(pdf, "%PDF-1.4");
  writeFile(ws.cpe / "20599999999 OTRA" / "Compras" / "202401" / "x.pdf", "%PDF");
  writeFile(ws.cpe / "SIN_RUC EMPRESA" / "Compras" / "202401" / "x.pdf", "%PDF");
  writeFile(ws.fm->BaseDir() / "APP DESCARGAS" / "SIRE" / std::string(kRUC) / "RCE" / "p.zip", "PK");
  writeFile(ws.dir_ / "fuera.pdf", "%PDF");
  // Two links lie in the company's own folder. The first leads outside the downloads and must give
  // 400, the second into another company's folder and must give 403: the target decides, not the
  // link's place.
  fs::create_symlink(ws.dir_ / "fuera.pdf", ws.mine / "Compras" / "202401" / "fuera.pdf");
  fs::create_symlink(ws.cpe / "20599999999 OTRA" / "Compras" / "202401" / "x.pdf",
                     ws.mine / "Compras" / "202401" / "otra.pdf");
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"   ", 400, "Ruta de archivo inválida"},
      {(ws.dir_ / "fuera.pdf").string(), 400, "El archivo no pertenece a las descargas"},
      {(ws.mine / "Compras" / "202401" / "fuera.pdf").string(), 400, "El archivo no pertenece a las descargas"},
      {ws.fm->BaseDir().string(), 403, "El archivo no pertenece a la empresa activa"},
      {ws.mine.string(), 403, "El archivo no pertenece a la empresa activa"},
      {(ws.mine / ".." / "20599999999 OTRA" / "Compras" / "202401" / "x.pdf").string(), 403,
       "El archivo no pertenece a la empresa activa"},
      {(ws.mine / "Compras" / "202401" / "otra.pdf").string(), 403, "El archivo no pertenece a la empresa activa"},
      {(ws.cpe / "SIN_RUC EMPRESA" / "Compras" / "202401" / "x.pdf").string(), 403,
       "El archivo no pertenece a la empresa activa"},
      {(ws.mine / "Compras").string(), 404, "Archivo no encontrado"},
      {(ws.mine / "Compras" / "202401" / "nada.pdf").string(), 404, "Archivo no encontrado"},
  };
  // The table goes from the outermost check inwards. The base folder and the company's own folder
  // are 403, having fewer than four components; "Compras" below it is allowed in place but is a
  // folder, hence 404, like the missing file.
  for (const auto& c : cases) {
    auto a = ws.Call(HandleViewFile, "GET", Workspace::Q(c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body["error"], c.error) << c.path;
  }
  EXPECT_EQ(ws.Call(HandleViewFile, "POST", Workspace::Q(pdf)).status, 405);
  // The SIRE branch asks for the bare RUC as folder name. "PK" is no readable archive, but with
  // download=1 the ZIP is not opened, so its two bytes come back untouched.
  auto sire = ws.Call(
      HandleViewFile, "GET",
      Workspace::Q(ws.fm->BaseDir() / "APP DESCARGAS" / "SIRE" / std::string(kRUC) / "RCE" / "p.zip") + "&download=1");
  EXPECT_EQ(sire.status, 200);
  EXPECT_EQ(sire.raw, "PK");

  // The same PDF that belonged to the company a moment ago now gives 409: the session is consulted
  // on each request.
  ws.server->clearActiveCompanySession();
  auto none = ws.Call(HandleViewFile, "GET", Workspace::Q(pdf));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "No hay una empresa activa");
}

// A large file is sent as it is read, never held whole, its ranges too.
TEST(FileRoutes, ViewStreamsLargeFilesAndTheirRanges) {
  Workspace ws;
  const fs::path file = ws.mine / "Compras" / "202401" / "grande.pdf";
  std::string bytes(6u << 20, '\0');
  // The pattern shifts from block to block, so a chunk sent from a wrong offset is noticed. Byte 0
  // is 'a' and byte 1 is 'h'; byte 4096 gives (28672 + 1) % 26 = 21, so 'v' and not 'a' again.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  writeFile(file, bytes);
  const size_t n = bytes.size();
  auto get = [&](std::string range) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!range.empty()) h.emplace_back("Range", range);
    return ws.Call(HandleViewFile, "GET", Workspace::Q(file), h);
  };
  auto whole = get("");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.streamed);
  EXPECT_FALSE(whole.aborted);
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print megabytes on a failure.
  EXPECT_TRUE(whole.raw == bytes);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Content-Type"), "application/pdf");

  // The ends of a byte range are inclusive, hence the + 1: 70000-4000000 is 3930001 bytes. The
  // file has 6291456 bytes, so "-100" starts at 6291356 and "6000000-" runs for 291456.
  struct Case {
    std::string range;
    size_t start, length;
  } cases[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=70000-4000000", 70000, 4000000 - 70000 + 1},
      {"bytes=-100", n - 100, 100},
      {"bytes=6000000-", 6000000, n - 6000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = get(c.range);
    ASSERT_EQ(a.status, 206);
    EXPECT_TRUE(a.streamed);
    EXPECT_EQ(a.Header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                             std::to_string(c.start + c.length - 1) + "/" + std::to_string(n));
    EXPECT_TRUE(a.raw == bytes.substr(c.start, c.length)) << a.raw.size();
  }

  // The server chooses the boundary, so the test reads it from the Content-Type and builds the
  // expected body around it. The file's own type moves into each part's header.
  auto multi = get("bytes=10-19,5000000-5000009");
  ASSERT_EQ(multi.status, 206);
  const std::string type = multi.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string mark = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.raw, "\r\n--" + mark + "\r\nContent-Range: bytes 10-19/" + std::to_string(n) +
                           "\r\nContent-Type: application/pdf\r\n\r\n" + bytes.substr(10, 10) + "\r\n--" + mark +
                           "\r\nContent-Range: bytes 5000000-5000009/" + std::to_string(n) +
                           "\r\nContent-Type: application/pdf\r\n\r\n" + bytes.substr(5000000, 10) + "\r\n--" + mark +
                           "--\r\n");

  // The first position past the end: the last byte is n - 1. The refusal must replace the file's
  // type and drop its disposition, since the body is now a JSON error.
  auto beyond = get("bytes=" + std::to_string(n) + "-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(n));
  EXPECT_EQ(beyond.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(beyond.Header("Content-Disposition"), "");
  EXPECT_EQ(beyond.body["error"], "El rango pedido no está dentro del archivo");
}

// A voucher written in another character set is shown and previewed as the
// UTF-8 text it is sent as, its declaration saying so; saved, it keeps its
// own bytes.
TEST(FileRoutes, VouchersAreShownAsUTF8WhateverTheirCharacterSet) {
  Workspace ws;
  const fs::path dir = ws.mine / "Compras" / "202401";
  // The literal is cut after \xF1 because a hex escape takes all hex digits that follow: written
  // together, the "a" of "Peña" would become part of the escape.
  const std::string body =
      "<cbc:Note>Pe\xF1"
      "a Acu\xF1"
      "a \xE1\xE9\xED\xF3\xFA</cbc:Note>";
  // Writes the byte order mark FF FE and then each character followed by a zero byte, which is
  // right for ASCII only.
  auto utf16le = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // Each row covers one way of declaring a character set. Byte 80 is the euro sign in
  // windows-1252, and A3 is "Ł" in windows-1250, so reading either as Latin-1 would show. Quotes
  // and spaces of the declaration must survive, only the name changes; text without a declaration
  // stays as it is.
  struct Case {
    std::string name, bytes, shown;
  } cases[] = {
      {"latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cbc:Note>Peña Acuña áéíóú</cbc:Note>"},
      {"cp1252.xml", "<?xml version='1.0' encoding = 'windows-1252'?><a>\x80 \x93ok\x94</a>",
       "<?xml version='1.0' encoding = 'UTF-8'?><a>€ “ok”</a>"},
      {"cp1250.xml",
       "<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>\xA3\xF3"
       "d\x9F</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Łódź</a>"},
      {"utf16.xml", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>ok</a>"),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>ok</a>"},
      {"plain.xml", "<a>ñ</a>", "<a>ñ</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    auto shown = ws.Call(HandleViewFile, "GET", Workspace::Q(dir / c.name));
    ASSERT_EQ(shown.status, 200) << shown.raw;
    EXPECT_EQ(shown.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(shown.raw, c.shown);
    // The download of the same file must return the stored bytes: converting them would change a
    // signed or archived document.
    auto saved = ws.Call(HandleViewFile, "GET", Workspace::Q(dir / c.name) + "&download=1");
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.raw, c.bytes);
  }
  // The preview's raw text of a Latin-1 voucher declares what it now is.
  writeFile(dir / "20100070970-01-F001-9.xml",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Invoice xmlns:cbc=\"urn:cbc\"><cbc:ID>F001-9</cbc:ID>" +
                body + "</Invoice>");
  // The preview uses two paths over the same bytes, the parser and the conversion for raw_xml, so
  // the accents are checked in both.
  auto p = ws.Call(HandleXMLPreview, "GET", Workspace::Q(dir / "20100070970-01-F001-9.xml"));
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["raw_xml"],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Invoice xmlns:cbc=\"urn:cbc\"><cbc:ID>F001-9</cbc:ID>"
            "<cbc:Note>Peña Acuña áéíóú</cbc:Note></Invoice>");
  EXPECT_EQ(p.body["preview"]["notes"][0], "Peña Acuña áéíóú");
}

// Covers type, disposition and security headers together, since a type that may be shown is only
// acceptable with the matching policy. An empty expected body means that the bytes are not
// compared.
TEST(FileRoutes, FileAnswersShowOnlySafeTypes) {
  Workspace ws;
  const fs::path dir = ws.mine / "Compras" / "202401";
  writeFile(dir / "factura ñ.pdf", "%PDF-1.4");
  writeFile(dir / "20100070970-01-F001-1.xml", "<Invoice/>");
  writeFile(dir / "pagina.html", "<script>alert(1)</script>");
  // The XML comes first in the archive and the PDF second, so the PDF in the answer proves that
  // the preferred type wins over the position.
  writeFile(dir / "both.zip", zipOf({{"a/doc.xml", "<x/>"}, {"doc.pdf", "%PDF-zip"}}));
  // Holds nothing that can be shown, so the view has to fall back to the ZIP itself as an
  // attachment.
  writeFile(dir / "other.zip", zipOf({{"a.bin", "zz"}}));
  struct Case {
    std::string name, query, type, disposition, body;
  } cases[] = {
      {"factura ñ.pdf", "", "application/pdf",
       "inline; filename=\"factura n.pdf\"; filename*=UTF-8''factura%20%C3%B1.pdf", "%PDF-1.4"},
      {"20100070970-01-F001-1.xml", "", "text/plain; charset=utf-8", "inline; filename=\"20100070970-01-F001-1.xml\"",
       "<Invoice/>"},
      {"20100070970-01-F001-1.xml", "&download=1", "application/xml",
       "attachment; filename=\"20100070970-01-F001-1.xml\"", "<Invoice/>"},
      {"pagina.html", "", "application/octet-stream", "attachment; filename=\"pagina.html\"",
       "<script>alert(1)</script>"},
      {"both.zip", "", "application/pdf", "inline; filename=\"doc.pdf\"", "%PDF-zip"},
      {"both.zip", "&download=1", "application/zip", "attachment; filename=\"both.zip\"", ""},
      {"other.zip", "", "application/zip", "attachment; filename=\"other.zip\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.query);
    auto a = ws.Call(HandleViewFile, "GET", Workspace::Q(dir / c.name) + c.query);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    const std::string csp = a.Header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    // PDFs are the one type without the sandbox directive; the loop requires it at the start of
    // the policy for the rest.
    if (c.type != "application/pdf") {
      EXPECT_TRUE(csp.starts_with("sandbox")) << csp;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(a.raw, c.body);
    }
  }
}

TEST(FileRoutes, XMLPreviewReadsFilesAndReceiptPackages) {
  Workspace ws;
  const fs::path dir = ws.mine / "Compras" / "202401";
  const std::string invoice = fixture("20505310072-01-F001-00019772.xml");
  // fixture returns an empty string for a missing file, and an empty invoice would make the
  // preview fail for the wrong reason.
  ASSERT_FALSE(invoice.empty());
  writeFile(dir / "20505310072-01-F001-00019772.xml", invoice);
  writeFile(dir / "R-cdr.zip",
            zipOf({{"dummy/", ""}, {"sub/R-20600995805-01-F001-1.xml", fixture("R-20600995805-01-F001-1.xml")}}));
  // A text file and a folder whose name ends in ".xml": neither counts as an XML entry, so the
  // package must be refused as having none.
  writeFile(dir / "R-empty.zip", zipOf({{"a.txt", "x"}, {"x.xml/", ""}}));
  // The two files straddle the limit: 20971520 bytes pass the size check, one byte more does not.
  // Both hold only blanks, so the first fails too, but later, in the parser.
  writeFile(dir / "limit.xml", std::string(20 * 1024 * 1024, ' '));
  writeFile(dir / "over.xml", std::string(20 * 1024 * 1024 + 1, ' '));
  writeFile(dir / "doc.pdf", "%PDF");

  auto a = ws.Call(HandleXMLPreview, "GET", Workspace::Q(dir / "20505310072-01-F001-00019772.xml"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], true);
  EXPECT_TRUE(a.body["preview"].is_object());
  EXPECT_FALSE(a.body["raw_xml"].get<std::string>().empty());

  a = ws.Call(HandleXMLPreview, "GET", Workspace::Q(dir / "R-cdr.zip"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["preview"]["kind"], "cdr");

  struct Case {
    std::string name, error;
  } cases[] = {
      {"R-empty.zip", "el ZIP del CDR no contiene un archivo XML"},
      {"over.xml", "el XML supera el límite de 20971520 bytes"},
      {"doc.pdf", "el archivo seleccionado no es XML ni contiene un CDR ZIP"},
  };
  for (const auto& c : cases) {
    auto r = ws.Call(HandleXMLPreview, "GET", Workspace::Q(dir / c.name));
    EXPECT_EQ(r.status, 422) << c.name;
    EXPECT_EQ(r.body["error"], c.error) << c.name;
  }
  // Exactly at the limit the size is no reason to refuse (blank text is).
  auto lim = ws.Call(HandleXMLPreview, "GET", Workspace::Q(dir / "limit.xml"));
  EXPECT_EQ(lim.status, 422);
  // Status 422 is the same for both refusals, so only the missing "supera" shows that the size was
  // not the cause.
  EXPECT_EQ(lim.body["error"].get<std::string>().find("supera"), std::string::npos);
}

TEST(FileRoutes, OpenFolderOnlyForTheDesktopWindow) {
  Workspace ws;
  // The CPE folder does not exist yet, which has its own sentence. Once another company's folder
  // creates it, the search runs and fails with a different one.
  auto a = ws.Call(HandleOpenFolder, "POST", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "el archivador de la empresa activa todavía no existe");
  fs::create_directories(ws.cpe / "20599999999 OTRA");
  a = ws.Call(HandleOpenFolder, "POST", "");
  EXPECT_EQ(a.body["error"], "no se encontró una carpeta de descargas para la empresa activa");
  fs::create_directories(ws.mine);

  // Each header is sent alone, so each is shown to be enough to mark a web client. The company's
  // folder exists by now, so the 400 cannot come from a missing folder.
  for (const auto& hdr : std::vector<std::pair<std::string, std::string>>{{"X-Quorvane-Client", "WEB"},
                                                                          {"X-Forwarded-For", "10.0.0.1"}}) {
    auto r = ws.Call(HandleOpenFolder, "POST", "", {hdr});
    EXPECT_EQ(r.status, 400) << hdr.first;
  }
  EXPECT_EQ(ws.Call(HandleOpenFolder, "POST", "client=web").status, 400);
  EXPECT_EQ(ws.Call(HandleOpenFolder, "GET", "").status, 405);
  // Covers all requests so far, the 404s, the web clients and the wrong method: none may have
  // reached the opener.
  EXPECT_TRUE(ws.opened.empty());

  a = ws.Call(HandleOpenFolder, "POST", "");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["path"], ws.mine.string());
  EXPECT_EQ(ws.opened, std::vector<std::string>{ws.mine.string()});

  // A web server's workspace opens nothing on its own desktop.
  api::testrig::Rig web(
      {.calendar = false,
       .fileManager = filemanager::FileManager::New(ws.fm->BaseDir(), filemanager::FileManager::NoFolderOpener())});
  // This rig shares the tree but has no opener. The request comes from loopback without client
  // headers, so it passes the desktop check, and the 400 has to come from OpenFolderAnswer.
  web.server->Workspace().activateCompanySession(1, kRUC, "MI EMPRESA");
  net::ServerRequest r;
  r.method = "POST";
  r.remote_addr = "127.0.0.1:1";
  net::ResponseWriter w;
  HandleOpenFolder(*web.server, {.files = web.services.fileManager}, r, w);
  EXPECT_EQ(w.status(), 400);
}

// A tree of two company folders of the active RUC and one of another.
void buildArchive(Workspace& ws) {
  const fs::path p = ws.mine / "Compras" / "202401";
  writeFile(p / "20100070970-01-F001-123.xml", "<x/>");
  writeFile(p / "R-20100070970-01-F001-123.zip", "PK");
  writeFile(p / "20100070970-01-F001-123.pdf", "%PDF");
  writeFile(p / "FACTURAF001-1520100070970.pdf", "%PDF");
  writeFile(p / "notes.txt", "hola");
  writeFile(ws.mine / "Ventas" / "VARIOS" / "20100070970-03-B001-9.xml", "<b/>");
  writeFile(ws.mine / "Ventas" / "202413" / "20100070970-03-B001-8.xml", "<b/>");
  writeFile(ws.cpe / "20512345678" / "RxH" / "202402" / "10456789012-02-E001-1.pdf", "%PDF");
  writeFile(ws.cpe / "20599999999 OTRA" / "Compras" / "202401" / "20100070970-01-F001-1.xml", "<o/>");
  writeFile(ws.mine / "suelto.txt", "fuera de nivel");
}

TEST(ArchiveRoutes, TreeCountsTheActiveCompanyFolders) {
  Workspace ws;
  buildArchive(ws);
  // The RER dossier under the bare-RUC folder keeps its files one level
  // deeper than a period's: it is no download period.
  writeFile(ws.cpe / "20512345678" / "202402" / "EXPEDIENTE RER" / "sustento" / "resumen.pdf", "%PDF");
  auto a = ws.Call(HandleArchiveTree, "GET", "_=1");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.body["active_ruc"], kRUC);
  // The two folders of one RUC stay separate companies in the tree, the bare one named by its
  // number.
  ASSERT_EQ(a.body["companies"].size(), 2u);
  EXPECT_EQ(a.body["companies"][0]["name"], "20512345678");  // bare RUC folder: name is the RUC
  ASSERT_EQ(a.body["companies"][0]["books"].size(), 1u);     // RxH, not the dossier's period folder
  EXPECT_EQ(a.body["companies"][0]["books"][0]["name"], "RxH");
  EXPECT_EQ(a.body["companies"][1]["name"], "MI EMPRESA");
  EXPECT_EQ(a.body["total_files"], 8);
  const json& compras = a.body["companies"][1]["books"][0]["periods"][0];
  // The five files are one XML, one CDR, two PDFs and notes.txt, which appears in the total but in
  // none of the three counts.
  EXPECT_EQ(compras["total_files"], 5);
  EXPECT_EQ(compras["xml_count"], 1);
  EXPECT_EQ(compras["cdr_count"], 1);
  EXPECT_EQ(compras["pdf_count"], 2);
  std::vector<std::string> order;
  for (const auto& p : a.body["periods"]) order.push_back(p["period_label"].get<std::string>());
  // Periods run backwards by their folder name. "202413" keeps its raw form because there is no
  // thirteenth month, while 202402 and 202401 get labels.
  EXPECT_EQ(order, (std::vector<std::string>{"VARIOS", "202413", "Feb-2024", "Ene-2024"}));
  EXPECT_EQ(a.body["periods"][3]["path"], "APP DESCARGAS/CPE/20512345678 MI EMPRESA/Compras/202401");

  // A bare-RUC folder that holds only the RER dossier is no company.
  Workspace dossier;
  // This second Workspace has the same directory as ws and emptied it when it was built, so only
  // what is written from here on exists.
  writeFile(dossier.mine / "Compras" / "202401" / "20100070970-01-F001-1.xml", "<a/>");
  writeFile(dossier.cpe / std::string(kRUC) / "202402" / "EXPEDIENTE RER" / "sustento" / "resumen.pdf", "%PDF");
  a = dossier.Call(HandleArchiveTree, "GET", "");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["companies"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["companies"][0]["name"], "MI EMPRESA");

  Workspace empty;
  a = empty.Call(HandleArchiveTree, "GET", "");
  ASSERT_EQ(a.status, 200);
  // A company without files must give an empty array and not null, so a client can loop over it at
  // once.
  EXPECT_TRUE(a.body["companies"].is_array() && a.body["companies"].empty());
  empty.server->clearActiveCompanySession();
  EXPECT_EQ(empty.Call(HandleArchiveTree, "GET", "").status, 409);
}

// Links planted in the tree (to a file outside it, to another company's
// file, to a folder outside it) are refused by the file routes, so the
// listings show neither their names nor their sizes.
TEST(ArchiveRoutes, ListingsShowOnlyWhatTheFileRoutesServe) {
  Workspace ws;
  const fs::path period = ws.mine / "Compras" / "202401";
  // The only real file of the company. Its 8 bytes are the expected total_bytes; the linked files
  // have sizes of 4321, 777 and 555, so any of them slipping in would be seen in the sum.
  writeFile(period / "20100070970-01-F001-1.pdf", "%PDF-1.4");
  writeFile(ws.dir_ / "secreto.txt", std::string(4321, 'x'));
  writeFile(ws.dir_ / "fuera" / "20100070970-01-F001-9.xml", std::string(777, 'x'));
  writeFile(ws.cpe / "20599999999 OTRA" / "Compras" / "202401" / "x.pdf", std::string(555, 'x'));
  fs::create_symlink(ws.dir_ / "secreto.txt", period / "20100070970-01-F001-2.xml");
  fs::create_symlink(ws.cpe / "20599999999 OTRA" / "Compras" / "202401" / "x.pdf", period / "otra.pdf");
  // Here the folders themselves are links: a period and a whole book. Both lead to a folder that
  // holds a well-named voucher, so only the resolved place can exclude it.
  fs::create_symlink(ws.dir_ / "fuera", ws.mine / "Compras" / "202402");
  fs::create_symlink(ws.dir_ / "fuera", ws.mine / "Ventas");

  auto files = ws.Call(HandleArchiveFiles, "GET", "");
  ASSERT_EQ(files.status, 200) << files.raw;
  ASSERT_EQ(files.body["files"].size(), 1u) << files.raw;
  EXPECT_EQ(files.body["files"][0]["name"], "20100070970-01-F001-1.pdf");
  EXPECT_EQ(files.body["summary"]["total_files"], 1);
  // Ties listing and serving together: each path listed is handed back to HandleViewFile and has
  // to be served.
  for (const auto& f : files.body["files"]) {
    auto served = ws.Call(HandleViewFile, "GET", Workspace::Q(f["path"].get<std::string>()));
    EXPECT_EQ(served.status, 200) << f["path"];
  }

  auto tree = ws.Call(HandleArchiveTree, "GET", "");
  ASSERT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(tree.body["total_files"], 1);
  EXPECT_EQ(tree.body["total_bytes"], 8);
  // Besides the counts, the names of the linked folders must be absent from the whole answer,
  // where an empty entry would still reveal them.
  EXPECT_EQ(tree.raw.find("Ventas"), std::string::npos) << tree.raw;
  EXPECT_EQ(tree.raw.find("202402"), std::string::npos) << tree.raw;
}

TEST(ArchiveRoutes, FilesAreFilteredGroupedAndPaged) {
  Workspace ws;
  buildArchive(ws);
  // Company and book are written in lower case although the folders are "MI EMPRESA" and
  // "Compras", so the filters ignore case.
  auto a = ws.Call(HandleArchiveFiles, "GET", "company=mi%20empresa&book=compras&period=202401");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total"], 5);
  EXPECT_EQ(a.body["total_vouchers"], 3);  // the voucher's three files, the alternative name, notes.txt
  EXPECT_EQ(a.body["summary"]["pdf_count"], 2);
  bool grouped = false;
  for (const auto& v : a.body["vouchers"]) {
    // The key joins RUC, type, series and number, which brings the XML, the CDR ZIP and the PDF of
    // invoice F001-123 together in one voucher.
    if (v["key"] == "20100070970|01|F001|123") {
      grouped = v["has_xml"] && v["has_cdr"] && v["has_pdf"];
    }
    // A file whose name tells no voucher is grouped under its own name, and carries no entry for a
    // format it lacks.
    if (v["key"] == "notes.txt") {
      EXPECT_FALSE(v.contains("xml_file"));
    }
  }
  EXPECT_TRUE(grouped);

  // A files_on_page of -1 stands for a null list, the answer when nothing matches. Page sizes 0
  // and 1001 fall back to 200 and unusable pages to 1. With 8 files in pages of 3, page 2 is full
  // and page 9 is empty yet keeps its number; a page too large for 64 bits becomes INT64_MAX.
  struct Case {
    std::string query;
    int total;
    int64_t page, page_size, files_on_page;
  } cases[] = {
      {"", 8, 1, 200, 8},
      {"format=todos", 8, 1, 200, 8},
      {"format=otro", 1, 1, 200, 1},
      {"format=zip", 0, 1, 200, -1},
      {"search=f001", 4, 1, 200, 4},
      {"search=boleta", 2, 1, 200, 2},
      {"page_size=0&page=x", 8, 1, 200, 8},
      {"page_size=1001&page=-1", 8, 1, 200, 8},
      {"page_size=3&page=2", 8, 2, 3, 3},
      {"page_size=3&page=9", 8, 9, 3, 0},
      {"page_size=3&page=99999999999999999999", 8, INT64_MAX, 3, 0},
  };
  for (const auto& c : cases) {
    auto r = ws.Call(HandleArchiveFiles, "GET", c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body["total"], c.total) << c.query;
    EXPECT_EQ(r.body["page"], c.page) << c.query;
    EXPECT_EQ(r.body["page_size"], c.page_size) << c.query;
    if (c.files_on_page < 0) {
      EXPECT_TRUE(r.body["files"].is_null()) << c.query;
      EXPECT_EQ(r.body["total_pages"], 1);
    } else {
      EXPECT_EQ(static_cast<int64_t>(r.body["files"].size()), c.files_on_page) << c.query;
    }
  }
}

// Checks the name parser on its own, without a tree. In the names without separators the last 11
// digits are the RUC: "F001-1520100070970" splits into number 15 and RUC 20100070970. F7 and b8
// are read as 07 and 08, but F9 is unknown and leaves every field empty except name and format.
TEST(ArchiveRoutes, NamesTellTheirVoucher) {
  struct Case {
    std::string name, ruc, tipo, nombre, serie, numero, format;
  } cases[] = {
      {"R-20100070970-07-FC01-5.XML", "20100070970", "07", "Nota Crédito", "FC01", "5", "CDR"},
      // Notes filed under SUNAT's query type by older versions.
      {"R-20100070970-F7-FC01-5.zip", "20100070970", "07", "Nota Crédito", "FC01", "5", "CDR"},
      {"20100070970-b8-BD01-2.pdf", "20100070970", "08", "Nota Débito", "BD01", "2", "PDF"},
      {"20100070970-F9-F001-1.xml", "", "", "Comprobante", "", "", "XML"},
      {"20100070970-01-F001-123.zip", "20100070970", "01", "Factura", "F001", "123", "CDR"},
      {"20100070970-99-F001-1.pdf", "20100070970", "99", "Tipo 99", "F001", "1", "PDF"},
      {"FACTURAF001-1520100070970.xml", "20100070970", "01", "Factura", "F001", "15", "XML"},
      {"nota_credito"
       "F001-720100070970.pdf",
       "20100070970", "07", "Nota de Crédito", "F001", "7", "PDF"},
      {"otro.pdf", "", "", "Comprobante", "", "", "PDF"},
      {"notes.txt", "", "", "Comprobante", "", "", "OTRO"},
  };
  for (const auto& c : cases) {
    auto n = parseArchiveFileName(c.name);
    // The fields are joined so that one comparison covers them all and a failure prints the whole
    // reading. The "|" keeps neighbours apart, so a digit in the wrong field is noticed.
    EXPECT_EQ(n.ruc + "|" + n.tipo + "|" + n.tipo_nombre + "|" + n.serie + "|" + n.numero + "|" + n.format,
              c.ruc + "|" + c.tipo + "|" + c.nombre + "|" + c.serie + "|" + c.numero + "|" + c.format)
        << c.name;
  }
  EXPECT_EQ(filemanager::ArchiveFolderRUC("  20512345678 MI EMPRESA "), "20512345678");
  // A folder's RUC needs exactly 11 digits and then a space: these have 10, 12, a letter among
  // them, and a tab as separator.
  for (const char* bad : {"2051234567 X", "205123456789 X", "2051234567A X", "20512345678\tX"})
    EXPECT_EQ(filemanager::ArchiveFolderRUC(bad), "") << bad;
  EXPECT_EQ(filemanager::CleanFileName("  a/b:c "), "a_b_c");
  EXPECT_EQ(formatPeriodLabel("202609"), "Set-2026");
  // Month 00 has no name, so the period comes back unchanged.
  EXPECT_EQ(formatPeriodLabel("202600"), "202600");
}

// A credit note filed under its own type, beside one filed under SUNAT's
// query type, counts as exactly the vouchers on disk, each with its type.
TEST(ArchiveRoutes, NotesCountAsTheirVouchers) {
  Workspace ws;
  const fs::path p = ws.mine / "Compras" / "202401";
  writeFile(p / "20100070970-01-F001-9.xml", "<x/>");
  writeFile(p / "R-20100070970-01-F001-9.zip", "PK");
  writeFile(p / "20100070970-07-FC01-5.xml", "<n/>");
  writeFile(p / "R-20100070970-07-FC01-5.zip", "PK");
  writeFile(p / "20100070970-07-FC01-5.pdf", "%PDF");
  writeFile(p / "20100070970-08-FD01-3.xml", "<d/>");
  writeFile(p / "R-20100070970-F8-FD01-3.zip", "PK");  // filed by an older version
  writeFile(p / "20100070970-F8-FD01-3.pdf", "%PDF");
  auto a = ws.Call(HandleArchiveFiles, "GET", "book=Compras&period=202401");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Eight files make three vouchers. The XML of FD01-3 is filed under 08, its CDR and PDF under
  // F8; if the two codes were not read as one type, there would be four vouchers.
  EXPECT_EQ(a.body["total"], 8);
  EXPECT_EQ(a.body["total_vouchers"], 3);
  std::map<std::string, std::string> kinds;
  for (const auto& v : a.body["vouchers"]) {
    EXPECT_TRUE(v["has_xml"].get<bool>() && v["has_cdr"].get<bool>()) << v.dump();
    // Keyed by series, which is different for each of the three, so the map shows type, type name
    // and presence of a PDF in one comparison.
    kinds[v["serie"].get<std::string>()] = v["tipo"].get<std::string>() + " " + v["tipo_nombre"].get<std::string>() +
                                           (v["has_pdf"].get<bool>() ? " pdf" : "");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"F001", "01 Factura"}, {"FC01", "07 Nota Crédito pdf"}, {"FD01", "08 Nota Débito pdf"}}));
}

// With an evidence folder ("<RUC>") beside the downloads folder ("<RUC>
// <NAME>"), the folder chosen is the one that holds what is asked for.
TEST(ArchiveFolders, TheFolderHoldingWhatIsAskedForIsChosen) {
  Workspace ws;
  writeFile(ws.cpe / "20512345678" / "202501" / "SIRE" / "estado.json", "{}");
  writeFile(ws.mine / "RxH" / "202501" / "10456789012-02-E001-1.pdf", "%PDF");
  writeFile(ws.cpe / "20512345678 ANTIGUO NOMBRE" / "RxH" / "202412" / "10456789012-02-E001-2.pdf", "%PDF");
  writeFile(ws.cpe / "20599999999 OTRA" / "RxH" / "202502" / "x.pdf", "%PDF");
  // With no request for a place inside, the bare folder loses although its name sorts first, since
  // it is no downloads folder. "RxH/202502" exists only for the other company and must not lead
  // there.
  struct Case {
    std::string inside;
    fs::path want;
  } cases[] = {
      {"", ws.cpe / "20512345678 ANTIGUO NOMBRE"},  // a downloads folder, in name order
      {"RxH/202501", ws.mine},
      {"RxH/202412", ws.cpe / "20512345678 ANTIGUO NOMBRE"},
      {"202501/SIRE", ws.cpe / "20512345678"},
      {"RxH/202502", ws.cpe / "20512345678 ANTIGUO NOMBRE"},  // nowhere: still a downloads folder
  };
  for (const auto& c : cases) {
    // The RUC is passed with blanks around it, so this also checks that they are trimmed.
    auto got = FindActiveArchiveFolder(ws.cpe, " 20512345678 ", c.inside);
    ASSERT_TRUE(got.has_value()) << c.inside;
    EXPECT_EQ(*got, c.want) << c.inside;
  }
  // With both named folders gone, the bare one is the only candidate left and has to be accepted.
  fs::remove_all(ws.cpe / "20512345678 ANTIGUO NOMBRE");
  fs::remove_all(ws.mine);
  auto bare = FindActiveArchiveFolder(ws.cpe, kRUC);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, ws.cpe / "20512345678");  // the only folder of the RUC
  auto none = FindActiveArchiveFolder(ws.cpe, "20100070970");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no se encontró una carpeta de descargas para la empresa activa");
}

TEST(ArchiveRoutes, OpenStaysInTheActiveCompany) {
  Workspace ws;
  buildArchive(ws);
  const fs::path file = ws.mine / "Compras" / "202401" / "20100070970-01-F001-123.xml";
  // An empty path opens the company's folder and a file's path opens the folder around it.
  // Everything outside the company gives the same 403 and sentence, "/etc" included, whereas the
  // view route answers 400 for a path outside the downloads.
  struct Case {
    std::string path;
    int status;
    std::string opened;
  } cases[] = {
      {"", 200, ws.mine.string()},  // the downloads folder, not the bare-RUC evidence folder
      {"APP DESCARGAS/CPE/20512345678 MI EMPRESA/Compras/202401", 200, (ws.mine / "Compras" / "202401").string()},
      {file.string(), 200, file.parent_path().string()},
      {".", 403, ""},
      {"APP DESCARGAS/CPE", 403, ""},
      {"APP DESCARGAS/CPE/20512345678 MI EMPRESA/../20599999999 OTRA", 403, ""},
      {"/etc", 403, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the list compared below holds only what this request opened.
    ws.opened.clear();
    auto a = ws.Call(HandleArchiveOpen, "POST", "path=" + Workspace::Escape(c.path));
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.body["path"], c.opened);
      // Says what was opened, by its place in the downloads tree.
      EXPECT_EQ(a.body["message"],
                "Carpeta abierta: " + fs::path(c.opened).lexically_relative(ws.fm->BaseDir()).generic_string());
      EXPECT_EQ(ws.opened, std::vector<std::string>{c.opened});
    } else {
      EXPECT_EQ(a.body["error"], "El archivo no pertenece a la empresa activa");
      EXPECT_TRUE(ws.opened.empty());
    }
  }
  EXPECT_EQ(ws.Call(HandleArchiveOpen, "POST", "", {{"X-Quorvane-Client", "web"}}).status, 400);
  EXPECT_EQ(ws.Call(HandleArchiveOpen, "PUT", "").status, 405);
}

TEST(ArchiveRoutes, ZipOfAFolder) {
  Workspace ws;
  buildArchive(ws);
  // An unreadable archive gives an empty list, so a damaged ZIP fails the count of names that
  // follows.
  auto names = [](const std::string& bytes) {
    std::vector<std::string> out;
    auto z = archive::Reader::Open(bytes);
    if (z) {
      for (const auto& e : z->Entries()) out.push_back(e.name);
    }
    return out;
  };
  auto a = ws.Call(HandleArchiveDownloadZip, "GET", "company=20512345678%20MI%20EMPRESA&book=Compras&period=202401");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/zip");
  EXPECT_EQ(a.Header("Content-Disposition"),
            "attachment; filename=\"Archivador_20512345678 MI EMPRESA_Compras_202401.zip\"");
  EXPECT_EQ(names(a.raw).size(), 5u);
  // Entries are in name order: the PDF comes before the XML of the same voucher.
  EXPECT_EQ(names(a.raw)[0], "20100070970-01-F001-123.pdf");

  // A period without a book leaves the book's place in the file name empty, hence the two
  // underscores, and the decoded colon of "20:01" is replaced, because it is not allowed in every
  // file system.
  a = ws.Call(HandleArchiveDownloadZip, "GET", "period=20%3A01");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"Archivador_20512345678 MI EMPRESA__20_01.zip\"");
  // Without a company, the RUC's folder that holds the book and period.
  a = ws.Call(HandleArchiveDownloadZip, "GET", "book=RxH&period=202402");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"Archivador_20512345678_RxH_202402.zip\"");
  EXPECT_EQ(names(a.raw), std::vector<std::string>{"10456789012-02-E001-1.pdf"});
  a = ws.Call(HandleArchiveDownloadZip, "GET", "book=Compras&period=202401");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(names(a.raw).size(), 5u);

  // Refusals in three kinds: a folder of another company, also when reached through "..", is 403;
  // a book or period that is not a plain folder name is 400; a plain name with no folder is 404.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"company=20599999999%20OTRA", 403, "La carpeta solicitada no pertenece a la empresa activa"},
      {"company=..%2F20599999999%20OTRA", 403, "La carpeta solicitada no pertenece a la empresa activa"},
      {"book=..", 400, "Libro inválido"},
      {"book=a%5Cb", 400, "Libro inválido"},
      {"book=Compras&period=..", 400, "Período inválido"},
      {"book=Nada", 404, "La carpeta solicitada no existe"},
  };
  for (const auto& c : cases) {
    auto r = ws.Call(HandleArchiveDownloadZip, "GET", c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body["error"], c.error) << c.query;
  }
}

// Output of a shell command, "" when it failed.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : "";
}

// The archive ZIP is read by the system's own unzip as written: names with
// accents and eñes under their own name, each file's permission bits.
TEST(ArchiveRoutes, ZipNamesAndModesSurviveUnixTools) {
  Workspace ws;
  const std::string name = "Constancia ÑANDÚ café.xml";
  const fs::path period = ws.mine / "Compras" / "202401";
  writeFile(period / name, "<constancia/>");
  writeFile(period / "20100070970-01-F001-1.pdf", "%PDF");
  // Owner read and write, group read: a mode unlikely to arise by default, so finding it again
  // after extraction means that it travelled in the ZIP.
  fs::permissions(period / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto a = ws.Call(HandleArchiveDownloadZip, "GET", "book=Compras&period=202401");
  ASSERT_EQ(a.status, 200) << a.raw;
  const fs::path zip = ws.dir_ / "archivador.zip", out = ws.dir_ / "extraido";
  std::ofstream(zip, std::ios::binary) << a.raw;
  // Quoted for the shell, because the commands are run as one line of text.
  const std::string q = "'" + zip.string() + "'";

  const std::string listed = runCommand("unzip -l " + q);
  EXPECT_NE(listed.find(name), std::string::npos) << listed;
  const std::string info = runCommand("zipinfo " + q);
  EXPECT_NE(info.find("-rw-r-----"), std::string::npos) << info;
  // The entry has to be marked as made on Unix; otherwise the tools would not take its stored mode
  // as permission bits.
  EXPECT_NE(info.find(" unx "), std::string::npos) << info;
  ASSERT_NE(runCommand("unzip -q " + q + " -d '" + out.string() + "'"), "x");
  std::ifstream extracted(out / name, std::ios::binary);
  ASSERT_TRUE(extracted) << "unzip did not write " << name;
  std::string content((std::istreambuf_iterator<char>(extracted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "<constancia/>");
  // Masked with perms::all so that only the permission bits are compared with the mode set before
  // zipping.
  EXPECT_EQ(fs::status(out / name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Once bytes are out the status can no longer change, so the break itself has to tell the failure.
// The bytes already written stay in the stream, and the aborted flag is what sets it apart from a
// finished one.
TEST(ArchiveRoutes, AFailedZipAbortsTheAnswer) {
  net::ResponseWriter w;
  api::streamZip(w, "x.zip", [](const archive::Sink& sink) -> base::Status {
    if (auto st = sink("PK\x03\x04 partial"); !st) return st;
    return base::Fail(base::ErrorKind::kInternal, "abriendo archivo: permiso denegado");
  });
  bool aborted = false;
  const std::string body = w.DrainStream(&aborted);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(body, "PK\x03\x04 partial");
}

}  // namespace
}  // namespace qv::filemanager

namespace qv::filemanager {
namespace {

// Builds a real workbook whose first sheet is no voucher list, so the reader has to find "CPE" by
// itself. The type is written as the number 1 and the series as "f001", to see both read in their
// usual form.
std::string workbookBytes(const fs::path& dir) {
  const fs::path path = dir / "lista.xlsx";
  fs::create_directories(dir);
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* other = workbook_add_worksheet(wb, "Notas");
  worksheet_write_string(other, 0, 0, "nada", nullptr);
  lxw_worksheet* list = workbook_add_worksheet(wb, "CPE");
  const char* heads[] = {"Tipo", "Serie", "Número", "RUC Emisor"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(list, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  worksheet_write_number(list, 1, 0, 1, nullptr);
  worksheet_write_string(list, 1, 1, "f001", nullptr);
  worksheet_write_number(list, 1, 2, 12, nullptr);
  worksheet_write_string(list, 1, 3, "20100070970", nullptr);
  // Closing writes the file and frees the workbook with its sheets, so the file can be read only
  // after it and the pointers are dead.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return base::ReadFile(path).value();
}

// Composes the multipart body by hand with the boundary "B", which the Content-Type of the request
// has to repeat. An empty sheet leaves its part out altogether, which is different from sending an
// empty value.
std::string formBody(const std::string& field, const std::string& data, const std::string& sheet = "") {
  std::string b;
  if (!sheet.empty()) b += "--B\r\nContent-Disposition: form-data; name=\"sheet\"\r\n\r\n" + sheet + "\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"lista.xlsx\"\r\n\r\n" + data +
       "\r\n--B--\r\n";
  return b;
}

// A workbook of a few hundred kilobytes whose sheet inflates to 200 MB.
std::string inflatingWorkbook() {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string sheet = "<worksheet xmlns=\"" + main + "\"><sheetData>";
  // 200 << 20 is 209715200 blanks, which compress to very little. They sit inside sheetData, so a
  // reader has to go through them in search of the first row.
  sheet += std::string(size_t{200} << 20, ' ');
  sheet += "</sheetData></worksheet>";
  return archive::ZipEntries(
             {{"xl/workbook.xml",
               "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                   "\"><sheets><sheet name=\"CPE\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
              {"xl/_rels/workbook.xml.rels",
               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
               "Id=\"rId1\" Type=\"" +
                   rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
              {"xl/worksheets/sheet1.xml", sheet}})
      .value();
}

TEST(UploadRoutes, WorkbooksAreReadFromTheForm) {
  Workspace ws;
  const std::string xlsx = workbookBytes(ws.dir_);
  // Goes around Workspace::Call because an upload needs a body. The answer may be streamed or, for
  // an error, written whole, so both are read.
  auto upload = [&](const std::string& body, const std::string& query = "",
                    const std::string& type = "multipart/form-data; boundary=B") {
    net::ServerRequest r;
    r.method = "POST";
    r.raw_query = query;
    r.body = body;
    r.headers.emplace_back("Content-Type", type);
    net::ResponseWriter w;
    HandleExcelUpload(*ws.server, r, w);
    return std::make_pair(w.status(), json::parse(w.streaming() ? w.DrainStream() : w.body(), nullptr, false));
  };
  auto [status, body] = upload(formBody("excel", xlsx));
  ASSERT_EQ(status, 200) << body.dump();
  {
    // Written as the rows are read, in the very bytes of the answer built whole.
    net::ServerRequest r;
    r.method = "POST";
    r.body = formBody("excel", xlsx);
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
    net::ResponseWriter streamed;
    HandleExcelUpload(*ws.server, r, streamed);
    ASSERT_TRUE(streamed.streaming());
    std::istringstream in(xlsx);
    auto read = excel::ExcelReader{}.ReadComprobantesFromStream(in);
    ASSERT_TRUE(read.has_value());
    base::Json whole = base::Json::object(), metadata = base::Json::object(), list = base::Json::array();
    for (const auto& [k, v] : read->metadata) metadata[k] = v;
    for (const auto& c : read->comprobantes) list.push_back(c.ToJSON());
    whole["success"] = true;
    whole["total"] = read->comprobantes.size();
    whole["metadata"] = std::move(metadata);
    whole["comprobantes"] = std::move(list);
    net::ResponseWriter built;
    api::respondJSON(built, 200, whole);
    // Equality of bytes also fixes the order of the keys, which the streaming code writes by hand
    // and the built object gets from its map.
    EXPECT_EQ(streamed.DrainStream(), built.body());
    EXPECT_EQ(net::HeaderValue(streamed.headers(), "Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(body["total"], 1);
  EXPECT_EQ(body["metadata"]["hoja"], "CPE");
  EXPECT_EQ(body["comprobantes"][0]["serie"], "F001");
  EXPECT_EQ(body["comprobantes"][0]["ruc"], "20100070970");

  // The form's sheet wins over the query's; either names the sheet read.
  std::tie(status, body) = upload(formBody("excel", xlsx, "Notas"), "sheet=CPE");
  ASSERT_EQ(status, 200);
  // "Notas" has no voucher rows, so a successful answer with a total of 0 shows that the named
  // sheet was really read and not replaced by the better one.
  EXPECT_EQ(body["metadata"]["hoja"], "Notas");
  EXPECT_EQ(body["total"], 0);

  // Errors are compared by their beginning, since the rest can be a library's own wording. The
  // cases fail at successive steps: the field's name, the form, the workbook, and the reading of
  // its rows.
  struct Case {
    std::string body, type, error;
  } cases[] = {
      {formBody("file", xlsx), "multipart/form-data; boundary=B", "No se encontró el archivo Excel en la solicitud"},
      {"{}", "application/json", "Error procesando formulario: "},
      {formBody("excel", "%PDF-1.4 no es un libro"), "multipart/form-data; boundary=B", "Error leyendo Excel: "},
      // Read within a budget that follows the upload's size, not what it inflates to.
      {formBody("excel", inflatingWorkbook()), "multipart/form-data; boundary=B",
       "Error leyendo Excel: error leyendo filas de la hoja CPE: leyendo xl/worksheets/sheet1.xml: archivo "
       "xl/worksheets/sheet1.xml excede el tamaño máximo permitido (64 MB)"},
  };
  for (const auto& c : cases) {
    auto [st, b] = upload(c.body, "", c.type);
    EXPECT_EQ(st, 400) << c.error;
    EXPECT_TRUE(b["error"].get<std::string>().starts_with(c.error)) << b.dump();
  }
  EXPECT_EQ(ws.Call(HandleExcelUpload, "GET", "").status, 405);
}

// Runs the routes behind a real server, since the body limits are applied by net::WithBody before
// the handlers that other tests call directly.
TEST(UploadRoutes, BodiesPastTheRouteLimitAreRefused) {
  Workspace ws;
  net::Mux mux;
  std::vector<Route> routes = DownloadedFileRoutes().routes(*ws.server, *ws.services).value();
  for (Route& route : routes) mux.Handle(route.path, net::WithBody(api::BodyRuleOf(route), route.handler));
  net::HttpServer srv(mux.AsHandler());
  // Port 0 lets the system pick a free one; statusOf asks the server for it. The assertion comes
  // before the thread starts, because leaving the test with a running thread would end the
  // process.
  ASSERT_TRUE(srv.Bind("127.0.0.1", 0));
  std::thread serving([&] { (void)srv.Serve(); });
  // Sends only the headers with a declared length and no body, so a 413 has to come from the
  // declaration alone. The checks inside use EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto statusOf = [&](const std::string& path, size_t length) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "POST " + path +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                             "Content-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char buf[64] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    // In "HTTP/1.1 413" the status begins at offset 9 and has three characters; a shorter answer
    // gives an empty string, which fails the comparison.
    return n > 12 ? std::string(buf + 9, 3) : std::string();
  };
  EXPECT_EQ(statusOf("/api/excel/upload", 64 * 1024 * 1024 + 1), "413");
  // The view route takes GET only, yet this POST is refused for its 4096 bytes, above the 1024 of
  // kNoBody: the size is judged before the method.
  EXPECT_EQ(statusOf("/api/files/view", 4096), "413");
  (void)srv.Shutdown(std::chrono::milliseconds(100));
  // Shutdown makes Serve return; without the join, destroying the still joinable thread would
  // terminate the process.
  serving.join();
}

}  // namespace
}  // namespace qv::filemanager

namespace qv::filemanager {
namespace {

TEST(UploadRoutes, TheTemplateIsServedAndReadsBack) {
  Workspace ws;
  const fs::path cwd = fs::current_path();
  // Two levels below the test's directory, so that the parent searched by findTemplate also
  // belongs to the test and can be given a copy later.
  const fs::path work = ws.dir_ / "trabajo" / "sub";
  fs::create_directories(work);
  // The working folder belongs to the whole process. It is restored before the first ASSERT, since
  // an early return would leave later tests in a folder that the Workspace deletes.
  fs::current_path(work);
  auto get = [&] {
    net::ServerRequest r;
    r.method = "GET";
    net::ResponseWriter w;
    HandleDownloadTemplate(*ws.server, r, w);
    return w;
  };
  // Beside the executable when neither the working folder nor its parent has one.
  net::ResponseWriter beside = get();
  // A copy in the parent of the working folder comes first.
  writeFile(work.parent_path() / "plantilla_comprobantes.xlsx", "copia local");
  net::ResponseWriter local = get();
  fs::current_path(cwd);

  ASSERT_EQ(beside.status(), 200) << beside.body();
  std::string type, disposition;
  for (const auto& [k, v] : beside.headers()) {
    if (base::EqualFoldASCII(k, "Content-Type")) type = v;
    if (base::EqualFoldASCII(k, "Content-Disposition")) disposition = v;
  }
  EXPECT_EQ(type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(disposition, "attachment; filename=\"plantilla_comprobantes.xlsx\"");
  // The same request now gives the parent's copy, so the search runs anew each time and prefers it
  // to the one beside the executable.
  EXPECT_EQ(local.body(), "copia local");

  net::ServerRequest up;
  up.method = "POST";
  // The template just served is uploaded as it is, which ties the two routes together: a template
  // whose headings the reader no longer knows would fail here. Its one sample row is F001-123.
  up.body = formBody("excel", beside.body());
  up.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
  net::ResponseWriter w;
  HandleExcelUpload(*ws.server, up, w);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto body = json::parse(w.DrainStream());
  EXPECT_EQ(body["total"], 1);
  EXPECT_EQ(body["comprobantes"][0]["serie"], "F001");
  EXPECT_EQ(body["comprobantes"][0]["numero"], "123");
}

}  // namespace
}  // namespace qv::filemanager
