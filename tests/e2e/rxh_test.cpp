// Fee receipts and dispatch guides on the running executable against
// loopback fakes: SOL searches by period and by range (a Windows-1252 page,
// an expired session, a refused password), the filed-file check, the ZIP of
// a period, concepts from a filed XML, a filed ZIP, an XML downloaded now
// and SUNAT's description; imports of a workbook, CSV, SUNAT's TXT and
// pasted text; the template and the report read back; a guide search that
// halves its windows in both directions and a guide's XML.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "e2e/harness.h"
#include "excel/xlsx.h"
#include "fakes/gre_fake.h"
#include "fakes/sol_fake.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using fakes::FakeSOL;

// The SOL fake is set up with this RUC and the tests activate a company with it. The ZIP check
// further down spells the number out in the expected file name, so changing it here means changing
// it there too.
constexpr const char* kRUC = "20100066603";
constexpr const char* kRazon = "MI EMPRESA SAC";
// Keep the word "clave" in this value and in the wrong password used later: the last loop of the
// search test looks for that word in request targets to prove that no password travels in a URL.
constexpr const char* kPassword = "clave-sol-buena";
constexpr const char* kFixtureIssuer = "10483448356";  // the fee receipt E001-17 of the fixtures

// Returns nullopt when the file cannot be opened, so a test can stop with the fixtures path in its
// message. Binary mode keeps the bytes as they are, which the guide test needs because it compares
// a download with this text exactly.
std::optional<std::string> FixtureText(const std::string& name) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/sunat-xml/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the smallest invoice that carries a concept, with one line and one Description. Both
// arguments are pasted in unescaped, so they must not contain "<" or "&". The cac and cbc prefixes
// are bound to short made-up URIs, so the concept has to be found without the standard ones.
std::string ReceiptXML(const std::string& id, const std::string& desc) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:"
         "Invoice-2\" xmlns:cac=\"urn:a\" xmlns:cbc=\"urn:b\"><cbc:ID>" +
         id + "</cbc:ID><cac:InvoiceLine><cac:Item><cbc:Description>" + desc +
         "</cbc:Description></cac:Item></cac:InvoiceLine></Invoice>";
}

// Saves the company with its SOL and API credentials and makes it active.
void ActivateCompany(DesktopServer& s, const std::string& ruc, const std::string& razon, const std::string& password) {
  // A failed ASSERT returns from this helper and not from the test that called it, so the caller
  // still runs on after a failure here. Selecting needs the id that saving returned, hence the
  // order.
  auto saved = s.Post("/api/companies", Json{{"ruc", ruc},
                                             {"razon_social", razon},
                                             {"usuario_sol", "USUARIO1"},
                                             {"clave_sol", password},
                                             {"client_id", "cid-1"},
                                             {"client_secret", "sec-1"}}
                                            .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto selected = s.Post("/api/companies/select", Json{{"id", Body(saved)["id"]}}.dump());
  ASSERT_EQ(selected.status, 200) << selected.body;
}

// Writes a multipart body: a "--boundary" line, headers, a blank line and the value for each field
// in key order, then the file as the last part and the closing "--boundary--". Line ends are CRLF
// as the format demands, and the boundary must not occur in the data.
std::string Multipart(const std::string& boundary, const std::map<std::string, std::string>& fields,
                      const std::string& filename, const std::string& data) {
  std::string out;
  for (const auto& [k, v] : fields)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  return out;
}

// Imports a file with a fixed mode and period, RECIBIDOS and 202610. The header carries the
// boundary without the two leading dashes that Multipart adds, and both must be built from the
// same string or the server finds no parts.
net::Response Upload(DesktopServer& s, const std::string& filename, const std::string& data) {
  const std::string boundary = "----QuorvaneLimite7";
  return Send(s.browser, s.port, "/api/rxh/import", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
              "POST", Multipart(boundary, {{"modo", "RECIBIDOS"}, {"periodo", "202610"}}, filename, data));
}

// Returns a pointer into the array it was given, or null when no item has that id. The array must
// stay alive and unchanged while the pointer is used, so pass a named Json and not a temporary.
const Json* ItemByID(const Json& items, const std::string& id) {
  for (const auto& it : items)
    if (it.value("id", "") == id) return &it;
  return nullptr;
}

// The XML of receipts by number at SUNAT's voucher API: a JSON file, a 404
// (then SUNAT's short description answers) or nothing at all.
struct VoucherAPI {
  // The key in both maps is "<ruc>-<numero>" without type or series, for example "10445566779-1",
  // as the handler below builds it.
  std::map<std::string, std::string> xml;   // number -> XML
  std::map<std::string, std::string> desc;  // number -> description
};

// The steps depend on their order. Files are put on disk before the first search, the concepts
// request downloads an XML that a later check must find, and the expired session and the wrong
// password come last because they spoil the login for whatever follows.
TEST(FeeReceiptsFlow, SearchesCheckConceptsAndZip) {
  // The name holds the issuer's RUC and the receipt number, 10483448356 and 17, so this XML
  // belongs to the accented row added below.
  auto fixture = FixtureText("RHE1048344835617.xml");
  ASSERT_TRUE(fixture) << "shared fixtures not found at " << QV_FIXTURES_DIR;

  FakeSOL sol(FakeSOL::Options{.ruc = kRUC, .password = kPassword});
  // The 22 generated rows and the accented one make the 23 that the total, the totals group and
  // the filed-file check must show.
  auto march = FakeSOL::Rows(22, "03/2024", "10445566778");
  FakeSOL::Row accented;
  accented.fecha = "17/03/2024";
  accented.numero = "E001-17";
  accented.numDoc = kFixtureIssuer;
  // The accents matter: the month is served in Windows-1252, so a page read with the wrong
  // encoding would give another name in the search result.
  accented.nombre = "PÉREZ ÑAÑEZ JOSÉ";
  accented.bruta = "500.00";
  accented.impuesto = "40.00";
  accented.neta = "460.00";
  accented.pendiente = "0.00";
  march.push_back(accented);
  sol.SetMonth("RECIBIDOS", "03/2024", march);
  sol.SetWindows1252("03/2024");
  // April has another issuer, so its receipt E001-1 does not collide with March's E001-1.
  sol.SetMonth("RECIBIDOS", "04/2024", FakeSOL::Rows(3, "04/2024", "10445566779"));

  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  // The handler captures this by reference, so it must stay in scope for as long as requests can
  // arrive.
  VoucherAPI api;
  // Three receipts get three outcomes: 10445566779-1 has an XML, 10445566778-2 has just a
  // description, and 10445566778-3, which is asked for later, has neither.
  api.xml["10445566779-1"] = ReceiptXML("E001-1", "Diseño gráfico");
  api.desc["10445566778-2"] = "Servicio de consultoría";
  // "/v1/contribuyente/consultacpe/comprobantes/<ruc>-<tipo>-<serie>-<numero>[-<libro>][/02]"
  sunat.api().Handle("GET", "/v1/contribuyente/consultacpe/comprobantes/*", [&api](const fakes::FakeRequest& r) {
    // The 13 is the length of "comprobantes/". A path ending in
    // "comprobantes/10445566779-02-E001-1/02" leaves "10445566779-02-E001-1/02". The "/02" suffix,
    // which asks for the XML, must be tested before the next step cuts the id at its slash.
    std::string id = r.path.substr(r.path.rfind("comprobantes/") + 13);
    const bool wantsXML = id.ends_with("/02");
    id = id.substr(0, id.find('/'));
    // Splitting "10445566779-02-E001-1" gives four parts, and the first and the fourth form the
    // key "10445566779-1". A fifth part, the book, is accepted and ignored, while fewer than four
    // give a 404.
    const auto parts = base::Split(id, "-");
    if (parts.size() < 4) return fakes::SunatFake::Status(404, "{}", "application/json");
    const std::string key = parts[0] + "-" + parts[3];
    if (wantsXML) {
      auto it = api.xml.find(key);
      if (it == api.xml.end()) return fakes::SunatFake::Status(404, R"({"msg":"no existe"})", "application/json");
      return fakes::SunatFake::JsonFile(parts[0] + "-02-E001-" + parts[3] + ".xml", it->second);
    }
    auto it = api.desc.find(key);
    if (it == api.desc.end()) return fakes::SunatFake::Status(422, R"({"msg":"sin datos"})", "application/json");
    // The extra level of braces makes "comprobantes" an array with one object in it.
    return fakes::FakeResponse{200, {}, Json{{"comprobantes", {{{"desConcepto", it->second}}}}}.dump()};
  });
  // This other XML route answers 404, so it cannot supply the XML of a receipt that the handler
  // above does not have.
  sunat.api().Script("GET", "/v1/contribuyente/controlcpe/consultaxml/*",
                     {fakes::SunatFake::Status(404, R"({"msg":"no existe"})", "application/json")});

  // The environment is handed over when the executable starts, so it has to be complete before
  // DesktopServer is built. The SOL hosts end in .test, which public DNS does not resolve; the
  // fake's own resolve entries are passed along, joined by commas.
  auto env = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  env["QUORVANE_SUNAT_SOL_LOGIN_URL"] = sol.BaseURL("api-seguridad.sunat.test");
  env["QUORVANE_SUNAT_SOL_MENU_URL"] = sol.BaseURL("e-menu.sunat.test");
  env["QUORVANE_SUNAT_SOL_RXH_URL"] = sol.BaseURL("ww1.sunat.test");
  env["QUORVANE_SOL_CLIENT_ID"] = "00000000-0000-4000-8000-000000000000";
  env["QUORVANE_SOL_STATE"] = "c3RhdGU=";
  std::string resolve;
  for (const auto& e : sol.Resolve()) resolve += (resolve.empty() ? "" : ",") + e;
  env["QUORVANE_SOL_RESOLVE"] = resolve;
  DesktopServer s({}, env);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  ActivateCompany(s, kRUC, kRazon, kPassword);

  // What the company already has filed for March, put there before the
  // first question about that folder: the fixture's XML and a receipt kept
  // as SUNAT's ZIP (its acknowledgement first, the voucher second).
  const fs::path march_dir =
      s.dir.path / "dl" / "APP DESCARGAS" / "CPE" / (std::string(kRUC) + " " + kRazon) / "RxH" / "202403";
  // An ofstream does not create missing folders, so this must come first. The company folder is
  // named "<ruc> <razon social>", which ties the path to the values the company was saved with.
  fs::create_directories(march_dir);
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before the first request.
  std::ofstream(march_dir / (std::string(kFixtureIssuer) + "-02-E001-17.xml"), std::ios::binary) << *fixture;
  // The acknowledgement has no description in it, so the concept expected later, "Asesoría
  // contable", is found only if the reader goes past the first entry of the ZIP.
  std::ofstream(march_dir / "10445566778-02-E001-1.zip", std::ios::binary)
      << fakes::BuildZip({{"R-10445566778-02-E001-1.xml", "<ApplicationResponse/>"},
                          {"10445566778-02-E001-1.xml", ReceiptXML("E001-1", "Asesoría contable"), true}});

  // A month by its period: two pages, a Windows-1252 page, the concept of
  // the filed XML filled in.
  auto found = s.Post("/api/rxh/search", R"({"modo":"recibidos","periodo":"2024-03"})");
  ASSERT_EQ(found.status, 200) << found.body;
  // The request said "recibidos" and "2024-03"; the answer must carry the normal forms RECIBIDOS
  // and 202403, with the first and last day of the month worked out from the period.
  Json m = Body(found);
  EXPECT_EQ(m["modo"], "RECIBIDOS");
  EXPECT_EQ(m["periodo"], "202403");
  EXPECT_EQ(m["fecha_inicio"], "2024-03-01");
  EXPECT_EQ(m["fecha_fin"], "2024-03-31");
  EXPECT_EQ(m["total"], 23);
  const std::string fixtureID = std::string(kFixtureIssuer) + "-02-E001-17";
  // This points into m and is used again for the concepts request, so m must not be changed in
  // between.
  const Json* rec = ItemByID(m["items"], fixtureID);
  ASSERT_NE(rec, nullptr) << m["items"].dump();
  EXPECT_EQ((*rec)["nombre"], "PÉREZ ÑAÑEZ JOSÉ");
  EXPECT_EQ((*rec)["renta_bruta"], 500.0);
  EXPECT_EQ((*rec)["descripcion"], "SERVICIOS PRESTADOS");
  EXPECT_EQ((*rec)["comprobante"]["empresa_ruc"], kRUC);
  EXPECT_EQ(m["existing_files"][fixtureID]["has_xml"], true);
  // A receipt filed as a ZIP counts as having its XML, just like a plain .xml file.
  EXPECT_EQ(m["existing_files"]["10445566778-02-E001-1"]["has_xml"], true);
  EXPECT_EQ(m["existing_files"]["10445566778-02-E001-2"]["has_xml"], false);
  EXPECT_EQ(m["totales"][0]["cantidad"], 23);

  // A range over two months: no single period.
  Json range = Body(s.Post("/api/rxh/search", R"({"fecha_inicio":"2024-03-20","fecha_fin":"2024-04-30"})"));
  EXPECT_EQ(range["periodo"], "");
  // All 23 rows of March and the 3 of April are counted, even though the range opens on 20 March.
  EXPECT_EQ(range["total"], 26);
  EXPECT_EQ(range["fecha_fin"], "2024-04-30");

  // Filed-file check of rows as the page sends them.
  Json rows = Json::array();
  for (const auto& it : m["items"]) rows.push_back(it["comprobante"]);
  auto checked = s.Post("/api/rxh/check-existing", Json{{"items", rows}}.dump());
  ASSERT_EQ(checked.status, 200) << checked.body;
  Json ex = Body(checked)["existing_files"];
  // The answer has an entry for every row asked about, filed or not. A row without a file has no
  // xml_path key at all, rather than an empty one.
  EXPECT_EQ(ex.size(), 23u);
  EXPECT_TRUE(ex[fixtureID]["xml_path"].get<std::string>().ends_with("-02-E001-17.xml"));
  EXPECT_FALSE(ex["10445566778-02-E001-5"].contains("xml_path"));

  // Concepts: a filed XML, a filed ZIP, an XML downloaded now, SUNAT's
  // description, and nothing at all.
  Json april = range["items"];
  // Despite its name, april holds a copy of the items of both months, and this pointer is valid as
  // long as that copy is.
  const Json* downloaded = ItemByID(april, "10445566779-02-E001-1");
  ASSERT_NE(downloaded, nullptr);
  Json asked =
      Json::array({(*rec)["comprobante"], ItemByID(m["items"], "10445566778-02-E001-1")->at("comprobante"),
                   downloaded->at("comprobante"), ItemByID(m["items"], "10445566778-02-E001-2")->at("comprobante"),
                   ItemByID(m["items"], "10445566778-02-E001-3")->at("comprobante")});
  auto concepts = s.Post("/api/rxh/concepts", Json{{"items", asked}}.dump());
  ASSERT_EQ(concepts.status, 200) << concepts.body;
  Json c = Body(concepts);
  // Five receipts were asked for. The fixture, the filed ZIP and the download count as XML (3),
  // 10445566778-2 falls back to the description (1), and 10445566778-3 finds nothing (1).
  EXPECT_EQ(c["ok_xml"], 3) << c.dump();
  EXPECT_EQ(c["ok_api"], 1) << c.dump();
  EXPECT_EQ(c["errors"], 1) << c.dump();
  const Json& cc = c["concepts"];
  EXPECT_EQ(cc[fixtureID]["descripcion"], "SERVICIOS PRESTADOS");
  EXPECT_EQ(cc[fixtureID]["origen"], "XML");
  EXPECT_EQ(cc["10445566778-02-E001-1"]["descripcion"], "Asesoría contable");
  EXPECT_TRUE(cc["10445566778-02-E001-1"]["xml_path"].get<std::string>().ends_with(".zip"));
  EXPECT_EQ(cc["10445566779-02-E001-1"]["descripcion"], "Diseño gráfico");
  EXPECT_EQ(cc["10445566779-02-E001-1"]["origen"], "XML");
  EXPECT_EQ(cc["10445566778-02-E001-2"]["descripcion"], "Servicio de consultoría");
  EXPECT_EQ(cc["10445566778-02-E001-2"]["origen"], "API");
  // A receipt without a concept is reported in its own entry while the request as a whole still
  // answers 200, so it does not cost the others their result.
  EXPECT_EQ(cc["10445566778-02-E001-3"]["error"], "Sin concepto disponible en XML ni API");
  EXPECT_EQ(cc["10445566778-02-E001-3"]["descripcion"], "");
  // The XML downloaded now is filed: the check finds it.
  Json after = Body(s.Post("/api/rxh/check-existing", Json{{"items", {downloaded->at("comprobante")}}}.dump()));
  // The test never wrote this file, so finding it shows that the concepts request saved what it
  // downloaded.
  EXPECT_EQ(after["existing_files"]["10445566779-02-E001-1"]["has_xml"], true) << after.dump();

  // The period's files as a ZIP.
  auto zip = s.Get("/api/rxh/zip?periodo=202403");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_NE(zip.Header("Content-Disposition").find("RxH_20100066603_202403.zip"), std::string::npos);
  const fs::path saved = s.dir.path / "rxh.zip";
  std::ofstream(saved, std::ios::binary) << zip.body;
  // unzip -t reads every entry and checks its CRC, and a zero exit code means the archive is
  // sound. The unzip program must be installed where the test runs.
  EXPECT_EQ(std::system(("unzip -tqq '" + saved.string() + "' >/dev/null").c_str()), 0);
  // -Z1 prints bare entry names, one per line, so the two filed receipts can be looked up by name.
  // The March ZIP goes in as it is, a ZIP inside the ZIP.
  FILE* list = ::popen(("unzip -Z1 '" + saved.string() + "'").c_str(), "r");
  ASSERT_NE(list, nullptr);
  std::string names;
  char buf[256];
  while (std::fgets(buf, sizeof buf, list)) names += buf;
  ::pclose(list);
  EXPECT_NE(names.find(fixtureID + ".xml"), std::string::npos) << names;
  EXPECT_NE(names.find("10445566778-02-E001-1.zip"), std::string::npos) << names;
  // Nothing was filed for February, and that gives a 404 instead of an empty archive.
  EXPECT_EQ(s.Get("/api/rxh/zip?periodo=202402").status, 404);

  // The session ends before the query; then SUNAT refuses the password.
  sol.ExpireSession(true);
  auto expired = s.Post("/api/rxh/search", R"({"periodo":"202403"})");
  EXPECT_EQ(expired.status, 502);
  EXPECT_EQ(Body(expired)["error"], "la sesión en SUNAT SOL expiró o no fue autorizada; verifique su Clave SOL");
  // Must be undone before the next step, or the refusal could come from the expired session and
  // not from the password.
  sol.ExpireSession(false);
  // Saves the same RUC again with a password other than the one the fake was given, so the login
  // itself fails.
  ActivateCompany(s, kRUC, kRazon, "clave-equivocada");
  auto refused = s.Post("/api/rxh/search", R"({"periodo":"202403"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Body(refused)["error"], "SUNAT rechazó las credenciales SOL (verifique RUC, Usuario SOL y Clave SOL)");
  for (const auto& r : sol.Server().Received()) {
    EXPECT_EQ(r.target.find("clave"), std::string::npos) << r.target;  // the password travels only in the form
  }
}

// No SUNAT or SOL fake is started here: imports, the template and the report have to work from
// what the request carries and from the active company.
TEST(FeeReceiptsFlow, ImportsTemplateAndReport) {
  DesktopServer s({}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  ActivateCompany(s, kRUC, kRazon, kPassword);

  // A workbook of our own writing, with a number cell for the number.
  const fs::path book = s.dir.path / "lista.xlsx";
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Hoja1");
    const char* head[] = {"RUC Emisor", "Serie", "Numero", "Fecha Emision", "Razon Social", "Moneda", "Monto"};
    for (int c = 0; c < 7; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), head[c], nullptr);
    for (int i = 1; i <= 3; ++i) {
      const auto row = static_cast<lxw_row_t>(i);
      worksheet_write_string(ws, row, 0, "10445566778", nullptr);
      worksheet_write_string(ws, row, 1, "E001", nullptr);
      // Writes 41, 42 and 43 as numeric cells. They must come out as whole numbers, so that the id
      // ends in "-41" and not in a decimal form.
      worksheet_write_number(ws, row, 2, 40 + i, nullptr);
      worksheet_write_string(ws, row, 3, "15/10/2026", nullptr);
      worksheet_write_string(ws, row, 4, "NÚÑEZ PROFESIONAL", nullptr);
      worksheet_write_string(ws, row, 5, "PEN", nullptr);
      worksheet_write_number(ws, row, 6, 1500.5, nullptr);
    }
    // Closing is what writes the workbook to disk and frees it, so it must succeed before the file
    // is read below, and wb must not be used afterwards.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  // Each case names the format to be detected, the ids in order and the name on the first item. In
  // the CSV "0012" and "12" are the same receipt, so one id remains and the first row's name wins
  // over REPETIDO. The TXT has a title line above its header and single-byte accents, such as \xC9
  // for É, which must arrive as UTF-8.
  struct Case {
    const char* name;
    std::string data;
    const char* formato;
    std::vector<std::string> ids;
    const char* razon;
  } cases[] = {
      {"lista.xlsx",
       ReadText(book),
       "EXCEL",
       {"10445566778-02-E001-41", "10445566778-02-E001-42", "10445566778-02-E001-43"},
       "NÚÑEZ PROFESIONAL"},
      {"lista.csv",
       "RUC Emisor;Serie;Numero;Fecha Emision;Razon Social;Moneda;Monto;Periodo\n"
       "10445566778;E001;0012;15/10/2026;PEREZ JUAN;pen;1,500.00;\n"
       "10445566778;E001;12;15/10/2026;REPETIDO;pen;1.00;\n",
       "CSV",
       {"10445566778-02-E001-12"},
       "PEREZ JUAN"},
      {"listado.txt",
       "Listado de recibos\nRUC|Raz\xF3n Social|N\xFAmero|Serie\n10445566778|P\xC9REZ|7|E001\n",
       "TXT_SUNAT",
       {"10445566778-02-E001-7"},
       "PÉREZ"},
  };
  for (const auto& tc : cases) {
    auto a = Upload(s, tc.name, tc.data);
    ASSERT_EQ(a.status, 200) << tc.name << " " << a.body;
    Json j = Body(a);
    EXPECT_EQ(j["formato_origen"], tc.formato) << tc.name;
    std::vector<std::string> ids;
    for (const auto& it : j["items"]) ids.push_back(it.value("id", ""));
    EXPECT_EQ(ids, tc.ids) << tc.name;
    EXPECT_EQ(j["items"][0]["razon_social"], tc.razon) << tc.name;
    // No file has a column for the receiving company; the value comes from the active one.
    EXPECT_EQ(j["items"][0]["empresa_ruc"], kRUC) << tc.name;
  }
  // In the raw string "\n" stays an escape for JSON to decode, so two lines are sent, one split by
  // a pipe and the other by a space. The number loses its leading zeros, "000123" to 123, and the
  // period its dash.
  auto pasted =
      s.Post("/api/rxh/import",
             R"({"texto":"10445566778|E001-000123\n10445566778 E001-124","modo":"RECIBIDOS","periodo":"2026-10"})");
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  Json p = Body(pasted);
  EXPECT_EQ(p["formato_origen"], "TEXTO");
  EXPECT_EQ(p["total"], 2) << p.dump();
  EXPECT_EQ(p["items"][0]["id"], "10445566778-02-E001-123");
  EXPECT_EQ(p["items"][0]["periodo"], "202610");
  // Four bytes of white space count as an empty file, so the check has to look at the content and
  // not just at the size.
  auto empty = Upload(s, "vacio.txt", "  \n ");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty)["error"], "el archivo está vacío");

  // The template, read back with our reader and imported again.
  auto tpl = s.Get("/api/rxh/template?modo=recibidos");
  ASSERT_EQ(tpl.status, 200);
  EXPECT_NE(tpl.Header("Content-Disposition").find("plantilla_rxh_recibidos.xlsx"), std::string::npos);
  auto twb = excel::Workbook::OpenBytes(tpl.body);
  ASSERT_TRUE(twb.has_value()) << twb.error().message();
  EXPECT_EQ(twb->SheetNames(), std::vector<std::string>{"rxh"});
  auto trows = twb->ShownRows("rxh");
  ASSERT_TRUE(trows.has_value());
  // A header and at least one example row are needed, because the import below takes its receipt
  // from that example.
  ASSERT_GE(trows->size(), 2u);
  EXPECT_EQ(Body(Upload(s, "plantilla.xlsx", tpl.body))["items"][0]["id"], "10445566778-02-E001-1");

  // The report of the imported receipts: text stays text (never a formula),
  // amounts are numbers.
  Json rec = {{"fecha_emision", "05/10/2026"}, {"serie", "E001"},   {"numero", "9"},         {"estado", "NO ANULADO"},
              {"nombre", "=HYPERLINK(\"x\")"}, {"moneda", "SOLES"}, {"renta_bruta", 1234.5}, {"periodo", "202610"}};
  // The name starts with "=" on purpose: it must come back as the same text. The amount goes in as
  // 1234.5 and must be shown as "1,234.50".
  auto report =
      s.Post("/api/rxh/export-excel", Json{{"modo", "RECIBIDOS"}, {"periodo", "202610"}, {"items", {rec}}}.dump());
  ASSERT_EQ(report.status, 200) << report.body;
  auto rwb = excel::Workbook::OpenBytes(report.body);
  ASSERT_TRUE(rwb.has_value()) << rwb.error().message();
  auto rrows = rwb->ShownRows("Recibos por Honorarios");
  ASSERT_TRUE(rrows.has_value());
  EXPECT_EQ(rrows->at(0).at(0), "RECIBOS POR HONORARIOS");
  bool foundName = false, foundAmount = false;
  // Searches the whole sheet, so the test does not depend on which column or row holds the two
  // values.
  for (const auto& row : *rrows) {
    for (const auto& cell : row) {
      foundName |= cell == "=HYPERLINK(\"x\")";
      foundAmount |= cell == "1,234.50";
    }
  }
  EXPECT_TRUE(foundName);
  EXPECT_TRUE(foundAmount);
}

// The company is the receiver of the first guide and the issuer of the second, so AMBOS must query
// both directions and join the results. A window that fails becomes a warning and does not sink
// the search.
TEST(DispatchGuidesFlow, SearchHalvesWindowsBothWaysAndDownloadsXML) {
  auto guideXML = FixtureText("20338570041-09-T002-012.xml");
  ASSERT_TRUE(guideXML) << "shared fixtures not found at " << QV_FIXTURES_DIR;
  constexpr const char* kOwn = "20999999999";
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeGRE gre;
  gre.AcceptAnyToken();
  // From 1 to 30 August is 30 days, over the limit; its halves of 15 days are still over it, and
  // the next parts of 7 or 8 days fit.
  gre.SetMaxDays(10);  // a 30-day window is halved twice
  gre.Add({"2025-08-03", "20338570041", kOwn, "09", "T002", "12"});
  gre.Add({"2025-08-12", kOwn, "20100000001", "09", "T001", "6"});
  gre.Add({"2025-08-12", kOwn, "20100000001", "09", "T001", "6"});  // listed twice: merged
  gre.Add({"2025-08-27", "20100000002", kOwn, "31", "V001", "8"});  // in the window that fails
  // This is the second half, 16 to 30 August. It fails as a whole and is not split further: a
  // smaller part starting later would have brought in the guide of the 27th, and the total would
  // be 3.
  gre.FailWindowsStarting("2025-08-16");
  gre.SetXML("20338570041-09-T002-12", *guideXML, false);

  DesktopServer s({}, SunatFakeHosts(sunat.SecurityURL(), gre.Server().URL()));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  ActivateCompany(s, kOwn, "GUIAS SAC", kPassword);

  auto found =
      s.Post("/api/gre/search", R"({"modo":"AMBOS","fecha_inicio_str":"01/08/2025","fecha_fin_str":"30/08/2025"})");
  ASSERT_EQ(found.status, 200) << found.body;
  Json g = Body(found);
  // The repeated guide counts once and the one of 27 August is lost with its window, which leaves
  // one guide for each direction.
  EXPECT_EQ(g["total"], 2) << g.dump();
  std::set<std::string> codes;
  for (const auto& it : g["guias"]) codes.insert(it.value("gre_codigo", ""));
  EXPECT_EQ(codes, (std::set<std::string>{"20338570041-09-T002-12", "20999999999-09-T001-6"}));
  ASSERT_TRUE(g["warnings"].is_array()) << g.dump();
  ASSERT_FALSE(g["warnings"].empty());
  // The request used dd/mm/yyyy, but warnings name the failed window with ISO dates.
  for (const auto& w : g["warnings"]) EXPECT_TRUE(w.get<std::string>().starts_with("2025-08-16..2025-08-30: ")) << w;
  // Ranges were refused and halved: more list requests than the two passes.
  EXPECT_GT(gre.Server().Count("GET", "/v1/contribuyente/gre/comprobantes"), 4u);

  auto other = s.Post("/api/gre/search", R"({"ruc":"20100000001"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Body(other)["error"], "El RUC indicado no corresponde a la empresa activa");

  auto xml = s.Get("/api/gre/download-xml?codigo=20338570041-09-T002-12");
  ASSERT_EQ(xml.status, 200) << xml.body;
  // The XML must be passed on byte for byte. The file name follows the code that was asked for,
  // ending in T002-12, although the fixture's own name has 012.
  EXPECT_EQ(xml.body, *guideXML);
  EXPECT_EQ(xml.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(xml.Header("Content-Disposition"), "attachment; filename=\"20338570041-09-T002-12.xml\"");
  auto missing = s.Get("/api/gre/download-xml?codigo=20338570041-09-T002-13");
  EXPECT_EQ(missing.status, 502);
}

}  // namespace
}  // namespace qv::e2e
