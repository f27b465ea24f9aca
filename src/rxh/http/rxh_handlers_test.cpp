/*
 * Drives the RxH routes through an in-process server and checks status, error text and content of
 * what they answer. The fixture points the three SOL hosts at a local fake and gives the file
 * manager a scratch folder, so a test can set a month's listing in the fake, file XMLs on disk and
 * then call a route that brings both together. Most calls go through the rig; uploads, the zip and
 * one export build the request by hand and serve it on the mux. Routes that need a company answer
 * 409 until Activate has run. The date range table calls its function directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "api/respond.h"
#include "archive/zip.h"
#include "excel/xlsx.h"
#include "fakes/sol_fake.h"
#include "rxh/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::rxh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using api::testrig::Answer;
using fakes::FakeSOL;

// The active company in these tests. It also shows up inside expected ids, download names and the
// evidence folder, so changing it means changing those literals too.
constexpr const char* kRUC = "20100066603";

// The description goes in as it is, without escaping: a caller passing "&" or "<" would produce
// XML that does not parse.
std::string invoiceXML(const std::string& desc) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Invoice xmlns:cac=\"urn:a\" xmlns:cbc=\"urn:b\"><cac:InvoiceLine>"
         "<cac:Item><cbc:Description>" +
         desc + "</cbc:Description></cac:Item></cac:InvoiceLine></Invoice>";
}

class RxhRoutesTest : public ::testing::Test {
 protected:
  // The folder is emptied before the file manager is made on it, and the settings callback reads
  // sol, which must therefore exist for as long as the rig does.
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    // Tests of one process share the name, which is why SetUp and TearDown both clear it.
    dir = fs::temp_directory_path() / ("qv_rxh_routes_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fm = filemanager::FileManager::New(dir / "downloads");
    api::testrig::RigOptions o{.calendar = false, .fileManager = fm};
    o.services = [this](api::ServerServices& svc, const std::shared_ptr<db::Database>&, const fs::path&) {
      api::Settings& set = svc.Shared.settings;
      // The three SOL hosts are sent to the fake under different names, so that a search passes
      // through login, menu and listing without leaving the machine.
      set.hosts.Set(net::Host::kSunatSolLogin, sol.BaseURL("api-seguridad.sunat.test"))
          .Set(net::Host::kSunatSolMenu, sol.BaseURL("e-menu.sunat.test"))
          .Set(net::Host::kSunatSolRXH, sol.BaseURL("ww1.sunat.test"));
      set.solClientID = "00000000-0000-4000-8000-000000000000";
      set.solState = "c3RhdGU=";
      set.solResolve = sol.Resolve();
    };
    rig = std::make_unique<api::testrig::Rig>(o);
  }
  void TearDown() override {
    // The rig goes before its folder, so the server is gone when the files under it are deleted.
    rig.reset();
    fs::remove_all(dir);
  }
  // Adds the company to the store and then makes it the active one of the workspace; both steps
  // are needed for the routes to get past their 409 answers.
  void Activate() {
    const auto id = rig->AddCompany(kRUC, "MI EMPRESA SAC");
    rig->server->Workspace().activateCompanySession(id, kRUC, "MI EMPRESA SAC");
  }
  // Files a received receipt's XML the way the download engine does.
  std::string File(const std::string& id, const std::string& content) {
    // The id must have four parts: "10445566778-02-E001-1" gives the RUC, the type, the series and
    // the number at 0, 1, 2 and 3. Fewer parts would index past the end.
    auto parts = base::Split(id, "-");
    records::Comprobante c{.ID = id,
                           .RUC = parts[0],
                           .Tipo = "02",
                           .Serie = parts[2],
                           .Numero = parts[3],
                           .Libro = "2",
                           .Periodo = "202403",
                           .EmpresaRUC = kRUC,
                           .EmpresaRazon = "MI EMPRESA SAC",
                           .SheetName = "rxh"};
    return fm
        ->SaveDownloadedFile(c, {.FileName = id + ".xml", .ContentType = "application/xml", .Content = content}, "XML")
        .value();
  }

  // The password the fake accepts. The search test later stores a different one for the company to
  // see the login refused.
  FakeSOL sol{FakeSOL::Options{.password = "clave-sol-20100066603"}};
  fs::path dir;
  std::shared_ptr<filemanager::FileManager> fm;
  std::unique_ptr<api::testrig::Rig> rig;
};

// Shows the order of the checks as well as their texts. Without a company, a wrong method still
// gives 405, while an empty body gives 409, so the method is looked at before the company and the
// company before the body.
TEST_F(RxhRoutesTest, Refusals) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  } before[] = {
      {"GET", "/api/rxh/search", "", 405, "Método no permitido"},
      {"POST", "/api/rxh/search", "{}", 409, "selecciona una empresa activa con RUC válido"},
      {"POST", "/api/rxh/check-existing", "{}", 409, "No hay una empresa activa"},
      {"GET", "/api/rxh/zip", "", 409, "No hay una empresa activa para exportar RxH"},
      {"POST", "/api/rxh/concepts", "{}", 409, "selecciona una empresa activa con RUC válido"},
      {"POST", "/api/rxh/import", "{}", 409, "Selecciona una empresa activa con RUC válido antes de importar RxH"},
      {"POST", "/api/rxh/export-excel", "{}", 409, "Selecciona una empresa activa para exportar RxH"},
      {"POST", "/api/rxh/template", "", 405, "Método no permitido"},
  };
  for (const auto& c : before) {
    Answer a = rig->Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    // A body without "error" reads as an empty text here and so fails the comparison, instead of
    // throwing and hiding the remaining cases.
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.target;
  }
  Activate();
  // With a company active the same routes get as far as the request itself. The range ends one day
  // after the longest one accepted, 202413 has a month 13, and the text of three blanks reaches
  // the trimmed check of WalkText. The 404 of the zip holds because nothing has been filed yet in
  // this test.
  Case after[] = {
      {"POST", "/api/rxh/search", "{", 400, "Cuerpo JSON inválido"},
      {"POST", "/api/rxh/search", R"({"fecha_inicio":"2024-01-01","fecha_fin":"2025-01-06"})", 400,
       "el rango máximo por consulta es de 12 meses"},
      {"POST", "/api/rxh/search", R"({"periodo":"202413"})", 400, "período inválido (usa AAAAMM)"},
      {"POST", "/api/rxh/check-existing", R"({"items":5})", 400, "Cuerpo JSON inválido"},
      {"GET", "/api/rxh/zip?periodo=2024-03", "", 400, "Período inválido (usa AAAAMM)"},
      {"GET", "/api/rxh/zip", "", 404, "Todavía no existen archivos descargados para la empresa activa"},
      {"POST", "/api/rxh/concepts", R"({"items":[]})", 400, "No se enviaron recibos para consultar conceptos"},
      {"POST", "/api/rxh/import", R"({"texto":"   "})", 400, "ingresa o pega al menos un recibo por honorarios"},
      {"POST", "/api/rxh/export-excel", R"({"items":[]})", 400, "No hay recibos cargados para exportar"},
  };
  for (const auto& c : after) {
    Answer a = rig->Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.target << " " << c.body;
  }
}

TEST(RxhDateRange, Table) {
  // A fixed day, so that the cases about the current month do not depend on when the test runs.
  const sys_days today = 2025y / 8 / 10;
  // The cases sit on the edges. From 2024-01-01, 2025-01-05 is 370 days later and passes,
  // 2025-01-06 is 371 and does not. A period wins over the dates given with it: 2024-03 with a
  // start on the 5th still yields the whole month. The running month ends today, not on the 31st.
  // A period of "abc" without dates falls back to the running month, but six digits with month 00
  // are an error.
  struct Case {
    const char* periodo;
    const char* ini;
    const char* fin;
    sys_days from, to;
    const char* err;
  } cases[] = {
      {"", "2024-01-01", "2025-01-05", 2024y / 1 / 1, 2025y / 1 / 5, nullptr},
      {"", "2024-01-01", "2025-01-06", {}, {}, "el rango máximo por consulta es de 12 meses"},
      {"", "2024-02-01", "2024-01-31", {}, {}, "la fecha inicial no puede ser mayor a la final"},
      {"", "2024-1-01", "2024-01-31", {}, {}, "formato de fecha inválido (usa AAAA-MM-DD)"},
      {"2024-03", "2024-03-05", "", 2024y / 3 / 1, 2024y / 3 / 31, nullptr},
      {"abc", "", "", 2025y / 8 / 1, 2025y / 8 / 10, nullptr},
      {"202508", "", "", 2025y / 8 / 1, 2025y / 8 / 10, nullptr},
      {"202400", "", "", {}, {}, "período inválido (usa AAAAMM)"},
  };
  for (const auto& c : cases) {
    auto r = resolveRxHDateRange(c.periodo, c.ini, c.fin, today);
    // A null err marks a case that must succeed; the others leave from and to empty, and the
    // continue below keeps them from being compared.
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.periodo << c.ini << c.fin;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a good result.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->from, c.from);
    EXPECT_EQ(r->to, c.to);
  }
}

TEST_F(RxhRoutesTest, SearchFillsConceptsOfFiledXMLs) {
  Activate();
  auto rows = FakeSOL::Rows(3, "03/2024");
  // Three receipts are listed but two get an XML on disk: the first with a real concept, the
  // second with a lone dash, the third with none. The checks below tell these three states apart.
  sol.SetMonth("RECIBIDOS", "03/2024", rows);
  File("10445566778-02-E001-1", invoiceXML("Asesoría tributaria"));
  File("10445566778-02-E001-2", invoiceXML("-"));
  // The period is sent with a dash and comes back as 202403, with the end date worked out from the
  // month.
  Answer a = rig->Post("/api/rxh/search", {{"modo", "recibidos"}, {"periodo", "2024-03"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["periodo"], "202403");
  EXPECT_EQ(a.body["fecha_fin"], "2024-03-31");
  EXPECT_EQ(a.body["total"], 3);
  const auto& items = a.body["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "10445566778-02-E001-1");
  EXPECT_EQ(items[0]["descripcion"], "Asesoría tributaria");
  // A dash stands for no concept, so the key is absent rather than present with "-" as its text.
  EXPECT_FALSE(items[1].contains("descripcion"));
  EXPECT_EQ(items[0]["comprobante"]["empresa_ruc"], kRUC);
  EXPECT_TRUE(a.body["existing_files"]["10445566778-02-E001-1"]["has_xml"].get<bool>());
  // Receipts without a file are in existing_files too, with has_xml false, so the page can look up
  // any listed id.
  EXPECT_FALSE(a.body["existing_files"]["10445566778-02-E001-3"]["has_xml"].get<bool>());
  EXPECT_EQ(a.body["totales"][0]["cantidad"], 3);
  EXPECT_FALSE(a.body.contains("advertencias"));

  // A listed gross fee that does not read goes out as null and is named,
  // never counted as 0.
  rows[1].bruta = "1.500,00,00";
  // The fake is given the changed rows again before the second search. That search leaves out
  // "modo" and still gets the received receipts.
  sol.SetMonth("RECIBIDOS", "03/2024", rows);
  Answer odd = rig->Post("/api/rxh/search", {{"periodo", "202403"}});
  ASSERT_EQ(odd.status, 200) << odd.raw;
  EXPECT_TRUE(odd.body["items"][1]["renta_bruta"].is_null());
  // Two of three: the receipt stays in items, but the group it would be added to does not count
  // it.
  EXPECT_EQ(odd.body["totales"][0]["cantidad"], 2);
  EXPECT_EQ(odd.body["advertencias"], base::Json::array({"Recibo E001-2 de 10445566778: renta bruta ilegible en el "
                                                         "listado de SUNAT; queda fuera de los totales."}));

  // A month without receipts; then the refused password.
  Answer none = rig->Post("/api/rxh/search", {{"periodo", "202402"}});
  ASSERT_EQ(none.status, 200);
  // Checked on the raw text because the page must get an empty list, not null; the parsed check
  // below asks the same of the object.
  EXPECT_EQ(none.raw.find("\"items\":[]") != std::string::npos, true) << none.raw;
  EXPECT_EQ(none.body["existing_files"], base::Json::object());
  (void)rig->store->Save(rig->Guest(), [&] {
    // The stored company is read back and saved with another password. This comes last, as a
    // search after it is refused at login.
    auto c = rig->store->GetByRUC(rig->Guest(), kRUC).value();
    c.SOLPassword = "otra";
    return c;
  }());
  Answer refused = rig->Post("/api/rxh/search", {{"periodo", "202403"}});
  // The refusal comes from SUNAT and not from the request, hence 502 and not a 4xx.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body["error"], "SUNAT rechazó las credenciales SOL (verifique RUC, Usuario SOL y Clave SOL)");
}

TEST_F(RxhRoutesTest, CheckExistingConceptsAndZip) {
  Activate();
  File("10445566778-02-E001-7", invoiceXML("Auditoría"));
  // A row of the company's own issued receipts without id or RUC, a received
  // one and one whose series could escape its folder.
  base::Json items = base::Json::array({
      {{"libro", "1"}, {"serie", "E001"}, {"numero", "0009"}, {"periodo", "202403"}},
      {{"id", "10445566778-02-E001-7"},
       {"ruc", "10445566778"},
       {"serie", "E001"},
       {"numero", "7"},
       {"libro", "2"},
       {"periodo", "202403"},
       {"empresa_ruc", "20999999999"}},
      {{"id", "x"}, {"ruc", "10445566778"}, {"serie", "../.."}, {"numero", "7"}, {"periodo", "202403"}},
  });
  Answer check = rig->Post("/api/rxh/check-existing", {{"items", items}});
  ASSERT_EQ(check.status, 200) << check.raw;
  const auto& ex = check.body["existing_files"];
  // The first row has neither id nor RUC: being of book 1, it takes the active company as issuer,
  // and "0009" loses its zeros, which gives the id ending in E001-9.
  EXPECT_TRUE(ex.contains(std::string(kRUC) + "-02-E001-9")) << ex.dump();
  // Found although the row names another company in empresa_ruc: the active company decides where
  // files are looked up.
  EXPECT_TRUE(ex["10445566778-02-E001-7"]["has_xml"].get<bool>());
  // The row keeps its own id "x" as the key, and its series leads to no file.
  EXPECT_FALSE(ex["x"]["has_xml"].get<bool>());

  Answer concepts = rig->Post("/api/rxh/concepts", {{"items", items}});
  ASSERT_EQ(concepts.status, 200) << concepts.raw;
  EXPECT_EQ(concepts.body["ok_xml"], 1);
  // The two errors are the issued receipt, which has no XML on disk, and the row "x". One row
  // failing does not stop the others.
  EXPECT_EQ(concepts.body["errors"], 2);
  EXPECT_EQ(concepts.body["concepts"]["10445566778-02-E001-7"]["descripcion"], "Auditoría");
  EXPECT_EQ(concepts.body["concepts"]["10445566778-02-E001-7"]["origen"], "XML");
  EXPECT_EQ(concepts.body["concepts"]["x"]["error"], "Sin concepto disponible en XML ni API");

  // SIRE or tax evidence of the company lives in a bare-RUC folder, which
  // sorts first: the receipts are still found in the downloads folder.
  {
    const auto evidence = fm->BaseDir() / "APP DESCARGAS" / "CPE" / std::string(kRUC) / "202403" / "SIRE";
    std::filesystem::create_directories(evidence);
    std::ofstream(evidence / "estado.json") << "{}";
  }
  Answer other = rig->Call("GET", "/api/rxh/zip?periodo=202402");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["error"], "No existen archivos RxH descargados para el período 202402");
  // Built by hand because the zip is sent as a stream, which has to be drained from the writer
  // along with its aborted flag.
  net::ServerRequest r;
  r.method = "GET";
  r.path = "/api/rxh/zip";
  r.raw_query = "periodo=202403";
  r.remote_addr = "127.0.0.1:40000";
  r.headers.emplace_back("Cookie", rig->cookie);
  net::ResponseWriter w;
  rig->mux.Serve(r, w);
  bool aborted = false;
  const std::string zip = w.DrainStream(&aborted);
  // A stream cut short can still hand over bytes, so the flag is checked before the archive is
  // opened.
  EXPECT_FALSE(aborted);
  EXPECT_NE(w.GetHeader("Content-Disposition").find("RxH_20100066603_202403.zip"), std::string::npos);
  auto reader = archive::Reader::Open(zip);
  ASSERT_TRUE(reader.has_value());
  // The single entry shows that estado.json from the evidence folder stays out of the zip.
  ASSERT_EQ(reader->Entries().size(), 1u);
  EXPECT_EQ(reader->Entries()[0].name, "10445566778-02-E001-7.xml");
}

TEST_F(RxhRoutesTest, ImportTemplateAndExport) {
  Activate();
  // Both lines name the same receipt, since 000123 and 123 are one number once normalised. The
  // second is dropped as a duplicate and the total is 1.
  Answer text = rig->Post(
      "/api/rxh/import",
      {{"texto", "10445566778|E001-000123\n10445566778|E001-123"}, {"modo", "RECIBIDOS"}, {"periodo", "202610"}});
  ASSERT_EQ(text.status, 200) << text.raw;
  EXPECT_EQ(text.body["total"], 1);
  EXPECT_EQ(text.body["formato_origen"], "TEXTO");
  // Reading a missing key of a non-const Json adds it as null, so this line alone would also pass
  // without the key. The comparison with the raw text below then fails, which makes the key's
  // presence part of the check.
  EXPECT_TRUE(text.body["advertencias"].is_null());
  EXPECT_EQ(text.body["items"][0]["empresa_ruc"], kRUC);
  EXPECT_FALSE(text.body["existing_files"]["10445566778-02-E001-123"]["has_xml"].get<bool>());
  // Keys in byte order, as respondJSON writes an envelope.
  net::ResponseWriter built;
  api::respondJSON(built, 200, text.body);
  EXPECT_EQ(text.raw, built.body());

  const std::string boundary = "XyZ";
  // Builds two parts, the mode and then the file under the given field name. The blank line after
  // the headers and the CRLF before the boundary are part of the format; a plain line feed would
  // not do.
  auto multipart = [&](const std::string& field, const std::string& name, const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"modo\"\r\n\r\nEMITIDOS\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
           "\"\r\nContent-Type: text/csv\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  };
  auto upload = [&](const std::string& body) {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/rxh/import";
    r.body = body;
    r.remote_addr = "127.0.0.1:40000";
    r.headers = {{"Cookie", rig->cookie}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    net::ResponseWriter w;
    rig->mux.Serve(r, w);
    // The answer may be buffered or streamed, and both are read. A body that is not JSON becomes
    // null, so the caller's comparisons fail with a printable value.
    return std::make_pair(w.status(),
                          base::ParseJSON(w.streaming() ? w.DrainStream() : w.body()).value_or(base::Json()));
  };
  auto [st, body] = upload(multipart("file", "lista.csv", "Serie;Numero\nE001;5\n"));
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["formato_origen"], "CSV");
  // The list has no RUC column; in EMITIDOS mode the issuer is the active company, which supplies
  // the first part of the id.
  EXPECT_EQ(body["items"][0]["id"], std::string(kRUC) + "-02-E001-5");
  // Same request with the file under another field name, so the 400 can only come from that name.
  auto [st2, body2] = upload(multipart("otro", "lista.csv", "x"));
  EXPECT_EQ(st2, 400);
  EXPECT_EQ(body2["error"], "No se encontró el archivo en la solicitud");

  Answer tpl = rig->Call("GET", "/api/rxh/template?modo=ventas");
  ASSERT_EQ(tpl.status, 200);
  auto wb = excel::Workbook::OpenBytes(tpl.raw);
  ASSERT_TRUE(wb.has_value());
  // The sheet is called "rxh", one of the names the import looks for when it picks a sheet.
  EXPECT_EQ(wb->CellDisplay("rxh", "A1").value(), "Serie");

  // The label is the receipts' own period; the page's month only labels
  // receipts that carry none.
  auto receipt = [](std::string numero, std::string periodo) {
    base::Json rec = {{"fecha_emision", "05/10/2026"}, {"serie", "E001"},   {"numero", numero},
                      {"estado", "NO ANULADO"},        {"moneda", "SOLES"}, {"renta_bruta", 100}};
    if (!periodo.empty()) rec["periodo"] = periodo;
    return rec;
  };
  // Three ways to a label. With no own period the page's text is used: the cell keeps "10/2026:
  // x", while the file name turns the slash and the colon into underscores. Equal periods give
  // one. Different ones give lowest to highest, so 202610, none and 202609 become 202609-202610.
  struct Case {
    std::vector<std::string> periods;
    const char *file, *label;
  } cases[] = {
      {{""}, "RECIBOS_HONORARIOS_20100066603_emitidos_10_2026_ x.xlsx", "10/2026: x"},
      {{"202610", "202610"}, "RECIBOS_HONORARIOS_20100066603_emitidos_202610.xlsx", "202610"},
      {{"202610", "", "202609"}, "RECIBOS_HONORARIOS_20100066603_emitidos_202609-202610.xlsx", "202609-202610"},
  };
  for (const auto& c : cases) {
    base::Json items = base::Json::array();
    for (const auto& p : c.periods) items.push_back(receipt(std::to_string(items.size() + 1), p));
    Answer a = rig->Call("POST", "/api/rxh/export-excel",
                         base::Json{{"modo", "1"}, {"periodo", "10/2026: x"}, {"items", items}}.dump());
    ASSERT_EQ(a.status, 200) << a.raw;
    // The closing quote is part of what is searched, so a longer name that merely begins like the
    // expected one does not pass.
    EXPECT_NE(a.header("Content-Disposition").find(std::string("filename=\"") + c.file + "\""), std::string::npos)
        << a.header("Content-Disposition");
    auto report = excel::Workbook::OpenBytes(a.raw);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->CellDisplay("Recibos por Honorarios", "F3").value(), c.label);
  }
}

// SUNAT's listing imported, each receipt made a record with the state and
// amounts the import carries, and the workbook totals by hand: soles
// 2,345.67 + 1,200.00 gross, 187.65 + 0 tax, 2,158.02 + 1,200.00 net, the
// annulled E001-8 (900.00) left out; dollars 400.00 / 32.00 / 368.00.
TEST_F(RxhRoutesTest, ImportedListingKeepsStateAndTotalsInTheWorkbook) {
  Activate();
  // Opened as binary so that the line ends and bytes of the listing reach the import unchanged.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/rxh/testdata/sunat_listado_rxh_estados.txt", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string boundary = "QvB";
  net::ServerRequest up;
  up.method = "POST";
  up.path = "/api/rxh/import";
  up.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"listado.txt\"\r\n\r\n" +
            listing + "\r\n--" + boundary + "--\r\n";
  up.remote_addr = "127.0.0.1:40000";
  up.headers = {{"Cookie", rig->cookie}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  net::ResponseWriter uw;
  rig->mux.Serve(up, uw);
  ASSERT_EQ(uw.status(), 200) << uw.body();
  const base::Json imported = base::ParseJSON(uw.streaming() ? uw.DrainStream() : uw.body()).value_or(base::Json());
  ASSERT_EQ(imported["total"], 4) << imported.dump();

  base::Json records = base::Json::array();
  for (const auto& it : imported["items"]) {
    // The import gives amounts as plain text such as "2345.67" and the export takes numbers. This
    // relies on that form: std::stod would stop at a thousands comma and read "2,345.67" as 2.
    auto num = [&](const char* key) { return std::stod(it[key].get<std::string>()); };
    records.push_back({{"id", it["id"]},
                       {"serie", it["serie"]},
                       {"numero", it["numero"]},
                       {"estado", it["estado"]},
                       {"moneda", it["moneda"]},
                       {"renta_bruta", num("monto")},
                       {"impuesto_renta", num("impuesto_renta")},
                       {"renta_neta", num("renta_neta")},
                       {"monto_pendiente", num("monto_pendiente")},
                       {"comprobante", it}});
  }
  net::ServerRequest r;
  r.method = "POST";
  r.path = "/api/rxh/export-excel";
  r.body = base::Json{{"modo", "RECIBIDOS"}, {"periodo", "202512"}, {"items", records}}.dump();
  r.remote_addr = "127.0.0.1:40000";
  r.headers = {{"Cookie", rig->cookie}};
  net::ResponseWriter w;
  rig->mux.Serve(r, w);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto wb = excel::Workbook::OpenBytes(w.body());
  ASSERT_TRUE(wb.has_value());
  // A cell that cannot be read shows as "?", which matches none of the expected values.
  auto cell = [&](const std::string& ref) { return wb->CellDisplay("Recibos por Honorarios", ref).value_or("?"); };
  EXPECT_EQ(cell("D11"), "8");
  // The annulled receipt keeps its row and its state in the sheet; it is left out of the totals
  // below, not out of the list.
  EXPECT_EQ(cell("E11"), "ANULADO");
  // Four data rows (8 to 11), one empty, the title, the column names, then
  // one row per currency in byte order.
  struct Want {
    const char *row, *moneda, *bruta, *impuesto, *neta, *pendiente;
  } want[] = {{"15", "DÓLARES", "400.00", "32.00", "368.00", "368.00"},
              {"16", "SOLES", "3,545.67", "187.65", "3,358.02", "2,158.02"}};
  for (const auto& t : want) {
    EXPECT_EQ(cell(std::string("M") + t.row), t.moneda);
    EXPECT_EQ(cell(std::string("N") + t.row), t.bruta) << t.moneda;
    EXPECT_EQ(cell(std::string("O") + t.row), t.impuesto) << t.moneda;
    EXPECT_EQ(cell(std::string("P") + t.row), t.neta) << t.moneda;
    EXPECT_EQ(cell(std::string("Q") + t.row), t.pendiente) << t.moneda;
  }
}

}  // namespace
}  // namespace qv::rxh
