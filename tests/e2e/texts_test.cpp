// What a person reads when a request fails, on the running executable: one
// Spanish sentence saying what happened and what to do, never a library's
// words, SUNAT's raw answer, a file format's insides or a chain of prefixes.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using Json = nlohmann::json;
using fakes::FakeResponse;

// openOwnCompany saves and selects this number. The next one stands for another taxpayer, so the
// first test must not save it, or its three "another RUC" cases would lose their cause; the SUNAT
// refusals test does save the same digits as a company.
constexpr const char* kOwn = "20100066603";
constexpr const char* kForeign = "20100047223";  // a valid RUC of no company here

// The cast to unsigned char matters because tolower on a negative char is undefined, and bytes of
// accented UTF-8 letters can be negative. In the default C locale only A to Z change, which is
// enough for the "error al" search.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each search restarts one byte after the last hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". For ": " and "error al" this equals the plain number of
// occurrences.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Plain values go first and the file part last. Nothing is escaped, so names and values must hold
// no quotes or line breaks, and the boundary must be the one in the request's Content-Type and
// must not occur in the data.
std::string multipart(const std::string& boundary, const std::string& field, const std::string& filename,
                      const std::string& data, const std::vector<std::pair<std::string, std::string>>& values = {}) {
  std::string out;
  for (const auto& [k, v] : values)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  // The line break after the data belongs to the delimiter and not to the file, so the receiver
  // gets the bytes of data unchanged. The two dashes after the last boundary end the whole body.
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  return out;
}

// Saves the company the answers speak of and makes it the active one.
void openOwnCompany(DesktopServer& s) {
  // An ASSERT in a helper leaves only the helper, so callers wrap this function in
  // ASSERT_NO_FATAL_FAILURE to stop as well. The selection uses the id from the save's answer, so
  // the order of the two posts is fixed.
  auto saved = s.Post("/api/companies", Json{{"ruc", kOwn},
                                             {"razon_social", "TEXTOS SAC"},
                                             {"usuario_sol", "USUARIO1"},
                                             {"clave_sol", "clave"},
                                             {"client_id", "cid-1"},
                                             {"client_secret", "sec-1"}}
                                            .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(s.Post("/api/companies/select", Json{{"id", Body(saved)["id"]}}.dump()).status, 200);
}

// Reads four little-endian bytes from the highest down, so 64 00 00 00 (hex) gives 100. Without
// the unsigned cast a byte of 80 hex or more would be sign-extended and spoil the bits above it.
// The caller must make sure that at + 3 is inside the string.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
// The reverse of le32: 100 is written as 64 00 00 00 (hex). It overwrites in place and never
// changes the length, so offsets already read from the archive stay valid.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// A voucher list whose ZIP declares its sheet far smaller than it is.
std::string understatedWorkbook() {
  // One row takes 67 characters or more, so 400 rows make over 26,000 bytes of XML, far above the
  // 100 bytes declared further down.
  std::string rows;
  for (int i = 1; i <= 400; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"inlineStr\"><is><t>fila " +
            std::to_string(i) + "</t></is></c></row>";
  const std::string sheet = "xl/worksheets/sheet1.xml";
  // The package is complete, from content types to the relationship that leads to the sheet, so
  // the sizes patched below are the one thing wrong with it.
  std::string zip = *archive::ZipEntries({
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook><sheets><sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId1\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/></sheets>"
       "</workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {sheet, "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
  });
  // Walks the central directory by its record signature. The same four bytes could turn up inside
  // compressed data, so a hit counts only if the sheet's name follows at the right place.
  for (size_t cd = zip.find("PK\x01\x02"); cd != std::string::npos; cd = zip.find("PK\x01\x02", cd + 4)) {
    // In a central record the name's length is a two-byte little-endian number at offset 28 and
    // the name starts at 46. The shift binds tighter than the or, so only the second byte is moved
    // up.
    const size_t nameLen = static_cast<unsigned char>(zip[cd + 28]) | static_cast<unsigned char>(zip[cd + 29]) << 8;
    if (zip.compare(cd + 46, nameLen, sheet) != 0) continue;
    // Both values come from the central record, since a local header whose entry uses a data
    // descriptor need not carry the compressed size.
    const uint32_t compressed = le32(zip, cd + 20), local = le32(zip, cd + 42);
    // The two declared sizes are set to the same number, so they agree with each other and only
    // the inflated data contradicts them.
    put32(zip, cd + 24, 100);                                 // central directory: inflated size
    // The local header has 30 fixed bytes, then the name, then the data; the sum reaches the
    // descriptor only while the archive writes no extra field there. The further 12 skip the
    // descriptor's signature, checksum and compressed size, so a descriptor without a signature
    // would need 8.
    put32(zip, local + 30 + nameLen + compressed + 12, 100);  // data descriptor: inflated size
  }
  return zip;
}

// The table mixes malformed requests, unreadable files, failing SUNAT services and RUCs of other
// accounts, and holds every answer to the same rules. A new failure path needs just one more row,
// with a fragment of the sentence expected.
TEST(AnswerTexts, FailuresReadAsOneSpanishSentence) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeServer api, web;
  // SUNAT's GRE resource failing with its own body, and an SSCO list that
  // is no workbook.
  api.Handle("GET", "/v1/contribuyente/gre/comprobantes", [](const fakes::FakeRequest&) {
    // The body is JSON, so passing it on verbatim would trip the check for "{" below.
    return FakeResponse{.status = 500, .body = R"({"cod": "500", "msg": "Error interno"})"};
  });
  // The content type is neutral, so only the bytes tell that this is a PDF and not a workbook.
  web.Script("GET", "/padronesnotificaciones/ssco/sujesincapacidadOperativa.xlsx",
             {FakeResponse{.body = "%PDF-1.4 no es un libro", .content_type = "application/octet-stream"}});
  auto env = SunatFakeHosts(sunat.SecurityURL(), api.URL());
  env["QUORVANE_SUNAT_WEB_URL"] = web.URL();
  DesktopServer s({}, env);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(s.Get("/api/session").status, 200);
  ASSERT_NO_FATAL_FAILURE(openOwnCompany(s));

  // Shared by the header and the multipart bodies; if the two differed, the upload would fail for
  // a reason the cases do not mean to test.
  const std::string boundary = "----QuorvaneTextos";
  const std::string multipartType = "multipart/form-data; boundary=" + boundary;
  // The signature and padding make 8 + 504 = 512 bytes, the size of an OLE header, with no
  // workbook behind it. The answer must point the person to .xlsx instead.
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  // The mimetype entry is what marks a ZIP as OpenDocument, although the file is a ZIP just as an
  // .xlsx is.
  const std::string ods =
      *archive::ZipEntries({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}});
  const std::string badManifest = *archive::ZipEntries({{"manifest.json", "nojson"}});

  struct Case {
    std::string name, path, contentType, body;
    std::string want;  // a part of the sentence that says what happened
  } cases[] = {
      {"bad UTF-8 to the calculator", "/api/taxcalc/calculate", "application/json", "{\"tributo\":\"\xC3\x28\"}",
       "UTF-8"},
      {"no JSON to the consolidated PDF", "/api/pdf/consolidate", "application/json", "nojson", "línea 1"},
      {"no JSON to an audit", "/api/sire/validate-ssco", "application/json", "nojson", "línea 1"},
      {"no JSON to GRE", "/api/gre/search", "application/json", "nojson", "línea 1"},
      {"a dossier whose manifest does not read", "/api/rer/verify-bundle", "application/zip", badManifest, "línea 1"},
      {"SUNAT failing every GRE window", "/api/gre/search", "application/json",
       R"({"fecha_inicio_str":"23/02/2025","fecha_fin_str":"01/03/2025"})", "SUNAT no está atendiendo"},
      {"an SSCO list that is no workbook", "/api/sire/ssco/refresh", "application/json", "", "padrón SSCO"},
      {"a fee-receipt import of an .xls", "/api/rxh/import", multipartType,
       multipart(boundary, "file", "recibos.xls", ole, {{"modo", "RECIBIDOS"}, {"periodo", "202610"}}), ".xlsx"},
      {"an .ods voucher list", "/api/excel/upload", multipartType, multipart(boundary, "excel", "lista.ods", ods),
       "OpenDocument"},
      {"a voucher list whose ZIP understates its sheet", "/api/excel/upload", multipartType,
       multipart(boundary, "excel", "lista.xlsx", understatedWorkbook()), "ábralo en Excel"},
      {"the journal for another RUC", "/api/libro-diario/generate", "application/json", Json{{"ruc", kForeign}}.dump(),
       "no es una de las empresas de su cuenta"},
      {"PLAME for another RUC", "/api/plame/generate", "application/json",
       Json{{"ruc", kForeign}, {"items", Json::array()}}.dump(), "no es una de las empresas de su cuenta"},
      {"non-domiciled for another RUC", "/api/sire/nodom/export", "application/json",
       Json{{"ruc", kForeign}, {"items", Json::array()}}.dump(), "no es una de las empresas de su cuenta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content type is the case's own, since the bodies are JSON, ZIP or multipart.
    auto r = Send(s.browser, s.port, c.path, {{"Content-Type", c.contentType}}, "POST", c.body);
    EXPECT_GE(r.status, 400) << r.body;
    const Json b = Body(r);
    // An ASSERT leaves the whole test, so an answer without a text under "error" also ends the
    // cases after it. The EXPECT checks around it let the loop go on.
    ASSERT_TRUE(b.is_object() && b["error"].is_string()) << r.body;
    const std::string text = b["error"].get<std::string>();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Traces of the JSON library, of raw bodies and of file insides. The search is case-sensitive:
    // "ZIP" is barred but ".zip" would pass.
    for (const char* never : {"json.exception", "parse error", "HTTP", "{", "xl/workbook.xml", "ZIP"})
      EXPECT_EQ(text.find(never), std::string::npos) << never << " in: " << text;
    // One "error al" is allowed. "Error al leer: error al abrir" counts two once lowered, and
    // fails as a nested prefix.
    EXPECT_LT(count(lower(text), "error al"), 2u) << text;
    // Two colons pass, as in "a: b: c"; a third link in the chain fails.
    EXPECT_LE(count(text, ": "), 2u) << "a chain of prefixes: " << text;
  }
}

// Every string of an answer, with the key it is under.
void texts(const Json& j, const std::string& key, std::vector<std::pair<std::string, std::string>>& out) {
  // Array elements keep the array's key and object members take their own: {"a":["x",{"b":"y"}]}
  // gives (a, x) and (b, y). Numbers, booleans and nulls are skipped, and the path above the
  // nearest key is lost.
  if (j.is_string()) out.emplace_back(key, j.get<std::string>());
  if (j.is_object())
    for (const auto& [k, v] : j.items()) texts(v, k, out);
  if (j.is_array())
    for (const auto& v : j) texts(v, key, out);
}

// Answers that carry an outside site's failure, every host closed: the page
// reads what failed in plain words, never the site's address, the
// transport's own words or the chain of our own steps.
TEST(AnswerTexts, TransportFailuresShowNoAddressOrChain) {
  DesktopServer s({}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(s.Get("/api/session").status, 200);
  ASSERT_NO_FATAL_FAILURE(openOwnCompany(s));

  // No status is checked here, because the failure may be told in a field of the answer, such as
  // "warning" or "estado", and not only under "error".
  struct Case {
    std::string method, path, body;
    std::string key;  // where the failure is told
  } cases[] = {
      {"POST", "/api/buen-contribuyente/check", "", "warning"},
      {"GET", "/api/sunat/status-check", "", "estado"},
      {"POST", "/api/sire/ssco/refresh", "", "error"},
      {"POST", "/api/gre/search", R"({"fecha_inicio_str":"23/02/2025","fecha_fin_str":"01/03/2025"})", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send(s.browser, s.port, c.path, {{"Content-Type", "application/json"}}, c.method, c.body);
    std::vector<std::pair<std::string, std::string>> all;
    texts(Body(r), "", all);
    bool told = false;
    for (const auto& [key, text] : all) {
      // Set before the "url" skip and kept once true, so any one non-empty text under the expected
      // key is enough.
      told = told || (key == c.key && !text.empty());
      if (key == "url") continue;  // the monitored site's own address, a link
      for (const char* never : {"http://", "https://", "127.0.0.1", "dial tcp", "Get \"", ".cpp", "curl"})
        EXPECT_EQ(text.find(never), std::string::npos) << never << " in " << key << ": " << text;
    }
    // Without this, an answer with no text at all would pass every search above.
    EXPECT_TRUE(told) << r.body;
  }
}

// SUNAT's refusals and failures as a person reads them: one Spanish sentence
// that names the cause, never SUNAT's English stock phrases or its codes.
TEST(AnswerTexts, SunatRefusalsAndFailuresNameTheirCause) {
  using fakes::SunatFake;
  SunatFake sunat;
  // Each client id stands for one way SUNAT answers a password grant.
  sunat.security().Handle("POST", "/v1/clientessol/*", [](const fakes::FakeRequest& r) {
    // The client id saved with each company selects the answer, so one fake host can play all the
    // refusals in a single run.
    const std::string client = r.Param("client_id");
    auto refuse = [](int status, const char* error, const char* description) {
      return SunatFake::Status(status, Json{{"error", error}, {"error_description", description}}.dump(),
                               "application/json");
    };
    // This and the next differ only in status; both must lead to the same sentence about the SOL
    // user or password.
    if (client == "cid-grant401") return refuse(401, "invalid_grant", "Bad credentials");
    if (client == "cid-grant400") return refuse(400, "invalid_grant", "Bad credentials");
    if (client == "cid-client") return refuse(401, "invalid_client", "Client authentication failed");
    // The error code names neither the user nor the API client, so the case expects only that
    // SUNAT refused.
    if (client == "cid-bad") return refuse(401, "unauthorized", "Bad credentials");
    // A RUC has 11 digits, so the username's first 11 characters give the token's RUC:
    // "20100066603USUARIO1" yields 20100066603. The expiry lies an hour ahead, well past the end
    // of the test.
    const Json claims = {{"numRUC", r.Param("username").substr(0, 11)}, {"exp", std::time(nullptr) + 3600}};
    return SunatFake::TokenAnswer(SunatFake::MakeJWT(claims.dump()));
  });
  // A voucher whose XML SUNAT refuses in English, and one whose PDF it
  // never serves (503 on every try) and whose XML it does not have.
  const std::string issuer = "20100047218";
  // Both the main and the fallback address refuse, so trying the second cannot hide the first
  // refusal.
  for (const std::string& path : {SunatFake::VoucherPath(issuer, "01", "F001", "1", "2", "/02"),
                                  SunatFake::FallbackPath(issuer, "01", "F001", "1")})
    sunat.api().Script("GET", path, {SunatFake::Status(400, R"({"message":"Bad Request"})", "application/json")});
  sunat.api().Script("GET", SunatFake::VoucherPath(issuer, "01", "F002", "2", "2", "/01"),
                     {SunatFake::Status(503, "Service Unavailable")});
  // SIRE: the proposal export refused in English, the roll of periods failing.
  fakes::FakeSIRE sire;
  sire.Server().Script(
      "GET",
      "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/202501/"
      "exportacioncomprobantepropuesta",
      {SunatFake::Status(400, R"({"status":400,"error":"Bad Request","message":"Bad Request"})", "application/json")});
  for (const char* code : {"080000", "140000"}) sire.SetPeriods(code, R"({"message":"Internal Server Error"})", 500);
  // The calendar page answers; the good-taxpayer register has no valid line.
  fakes::FakeServer web, download;
  // A real calendar page is served so that the refresh fails on the register alone, whose single
  // line has a RUC of 3 digits instead of 11.
  web.Script("GET", "/orientacion/cronogramas/2025/cObligacionMensual2025.html",
             {FakeResponse{.body = ReadText(std::filesystem::path(QV_SOURCE_DIR) / "src" / "taxcalendar" / "testdata" /
                                            "cronograma_2025.html"),
                           .content_type = "text/html"}});
  download.Script("GET", "/descarga/BueCont/BueCont_TXT.zip",
                  {FakeResponse{.body = *archive::ZipEntries({{"BueCont.txt", "RUC|NOMBRE|FECHA\n123|X|Y\n"}}),
                                .content_type = "application/zip"}});

  auto env = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  env["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  env["QUORVANE_SUNAT_WEB_URL"] = web.URL();
  env["QUORVANE_SUNAT_DOWNLOAD_URL"] = download.URL();
  DesktopServer s({}, env);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(s.Get("/api/session").status, 200);
  // EXPECT is used because an ASSERT cannot stand in a lambda that returns a value. Without an id
  // in the answer it returns 0, and the cases using that company fail later.
  auto save = [&](const std::string& ruc, const std::string& client) {
    auto saved = s.Post("/api/companies", Json{{"ruc", ruc},
                                               {"razon_social", "EMPRESA " + client},
                                               {"usuario_sol", "USUARIO1"},
                                               {"clave_sol", "clave"},
                                               {"client_id", client},
                                               {"client_secret", "sec-" + client}}
                                              .dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    return Body(saved).value("id", int64_t{0});
  };
  const int64_t good = save(kOwn, "cid-ok");
  // Each refusing client needs a company of its own, since the credentials are stored per company.
  // The keys must equal the ids the grant handler compares; at() throws on a name that is not
  // here.
  const std::map<std::string, int64_t> refused = {{"cid-grant401", save("20100047223", "cid-grant401")},
                                                  {"cid-grant400", save("20100047231", "cid-grant400")},
                                                  {"cid-client", save("20100047240", "cid-client")},
                                                  {"cid-bad", save("20100047258", "cid-bad")}};
  auto token = [&](const std::string& client) {
    return s.Post("/api/companies/token", Json{{"id", refused.at(client)}}.dump());
  };
  // Type, series, number and book must match the paths scripted above, or the fake's planned
  // answer is never reached.
  auto voucher = [&](const char* serie, const char* numero) {
    return Json{{"ruc", issuer}, {"tipo", "01"}, {"serie", serie}, {"numero", numero}, {"libro", "2"}};
  };
  auto item = [&](const char* serie, const char* numero, const char* kind) {
    return s.Post("/api/download/item", Json{{"comprobante", voucher(serie, numero)}, {"tipo", kind}}.dump());
  };

  // Requests are stored as functions so that each runs inside the loop, under its own trace and
  // clock, and in table order.
  struct Case {
    std::string name;
    std::function<net::Response()> ask;
    std::string cause;  // a part of the sentence that names the cause
  } cases[] = {
      {"SOL password refused with 401", [&] { return token("cid-grant401"); }, "usuario SOL o la clave SOL"},
      {"SOL password refused with 400", [&] { return token("cid-grant400"); }, "usuario SOL o la clave SOL"},
      {"API client refused", [&] { return token("cid-client"); }, "credencial API"},
      {"credentials refused in English", [&] { return token("cid-bad"); }, "rechazó"},
      {"the register with no valid line", [&] { return s.Post("/api/tax-calendar/refresh", R"({"year":2025})"); },
       "sin ningún RUC válido"},
      {"the proposal export refused in English",
       [&] {
         // Makes the company with the working client the active one, for this request and the
         // cases after it; moving rows across this point changes which company they run under.
         EXPECT_EQ(s.Post("/api/companies/select", Json{{"id", good}}.dump()).status, 200);
         return s.Post("/api/sire/proposal/download", R"({"periodo":"202501","libro":"RCE"})");
       },
       "no admitió"},
      {"a document refused in English", [&] { return item("F001", "1", "XML"); }, "no admitió la consulta del XML"},
      {"a PDF SUNAT never served", [&] { return item("F002", "2", "PDF"); }, "no está atendiendo"},
      {"the period status on a SUNAT 500", [&] { return s.Post("/api/sire/period-status", R"({"period":"202501"})"); },
       "no está atendiendo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A steady clock, so a change of the system time cannot distort the measure.
    const auto started = std::chrono::steady_clock::now();
    auto r = c.ask();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(r.status, 400) << r.body;
    const Json b = Body(r);
    ASSERT_TRUE(b.is_object() && b["error"].is_string()) << r.body;
    const std::string text = b["error"].get<std::string>();
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // Case-sensitive, so "comprobado" passes although it contains "bad". The last entry is
    // Spanish: it bars the prefix of an inner step, not a phrase of SUNAT's.
    for (const char* english : {"Bad", "Request", "credentials", "Client authentication", "failed", "invalid_",
                                "unauthorized", "Unavailable", "Internal", "Server", "HTTP", "{", "Error al generar"})
      EXPECT_EQ(text.find(english), std::string::npos) << english << " in: " << text;
    // One sentence: no second one after a full stop, no chain of prefixes.
    EXPECT_EQ(text.find(". "), std::string::npos) << text;
    // Stricter than the first test, which lets two through: here "cause: detail" passes and a
    // second colon fails.
    EXPECT_LE(count(text, ": "), 1u) << text;
    // SUNAT failing is told within seconds, not after a minute of retries.
    if (c.name == "the period status on a SUNAT 500") {
      // The case is picked by its name, so renaming it in the table without changing the condition
      // would silently drop this limit.
      EXPECT_LT(took, std::chrono::seconds(10)) << text;
    }
  }
}

}  // namespace
}  // namespace qv::e2e
