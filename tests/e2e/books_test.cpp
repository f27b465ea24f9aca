// The books on the running executable: the journal from posted documents
// and from the RCE and RVIE proposals recorded through the SIRE routes, the
// inventory card by both methods, the non-domiciled package (a ZIP that
// unzip accepts, the same across requests, uploaded to a fake SIRE only with
// its phrase and digest) and the PLAME files; each saved result readable
// from the workspace snapshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRUC = "20100000001";  // the owner of the proposal fixtures
// POSTs to this path are counted on the fake SIRE to tell a refused upload, which leaves none,
// from an accepted one, which leaves exactly one.
constexpr const char* kPreliminarReceiver =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpreliminar/web/preliminar/upload";

// Splits at CRLF only, so a bare line feed stays inside its line. The closing CRLF adds no empty
// element: "a\r\nb\r\n" gives two lines, and empty text gives none. This lets the tests compare
// the size with the number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    // A last piece without CRLF is still kept; the step of two then moves past the end and stops
    // the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Each test gets its own fakes and its own server, with a company already saved and selected.
// Members are destroyed in reverse order, so the server handle goes before the fakes whose URLs it
// was given; keep it declared last.
class Books : public ::testing::Test {
 protected:
  // The steps depend on each other: the fakes' URLs go into the server's settings, the session
  // opens the company routes, and the saved company's id is needed to select it. A failed ASSERT
  // here makes the test framework skip the test body.
  void SetUp() override {
    sunat.AutoIssueTokens();
    auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
    hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
    s = std::make_unique<DesktopServer>(std::vector<std::string>{}, hosts);
    ASSERT_GT(s->port, 0) << s->proc->Stderr();
    // Must come before the first company request: without a session those routes answer 401.
    ASSERT_EQ(Body(s->Get("/api/session"))["guest_mode"], true);  // the guest session
    auto saved = Post("/api/companies", {{"ruc", kRUC},
                                         {"razon_social", "EMPRESA DUEÑA SAC"},
                                         {"usuario_sol", "MODDATOS"},
                                         {"clave_sol", "clave"},
                                         {"client_id", "cid-1"},
                                         {"client_secret", "sec-1"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto selected = Post("/api/companies/select", {{"id", Body(saved)["id"]}});
    ASSERT_EQ(selected.status, 200) << selected.body;
  }

  net::Response Post(const std::string& path, const Json& body) { return s->Post(path, body.dump()); }
  // Reads back what a route saved for the company under one period and module. It uses EXPECT
  // because a fatal assertion cannot be used in a function that returns a value; a response
  // without a snapshot is reported here and yields a null payload.
  Json Snapshot(const std::string& period, const std::string& module) {
    auto j =
        Body(s->Get(std::string("/api/workspace/snapshots?ruc=") + kRUC + "&period=" + period + "&module=" + module));
    EXPECT_EQ(j["found"], true) << module << " " << j.dump();
    return j["snapshot"]["payload"];
  }

  fakes::SunatFake sunat;
  fakes::FakeSIRE sire;
  std::unique_ptr<DesktopServer> s;
};

// One server carries the whole sequence. The journal from posted documents comes first; the later
// journal requests send no documents and rely on the two proposals downloaded in between.
TEST_F(Books, JournalsFromDocumentsAndProposalsAndTheInventoryCard) {
  // Posted documents: a sale of 100 split 84.75/15.25 and a purchase.
  Json docs = Json::array({{{"libro", "VENTAS"},
                            {"fecha_emision", "2024-03-15"},
                            {"tipo_cpe", "01"},
                            {"serie", "F001"},
                            {"numero", "123"},
                            {"ruc_tercero", "20999999991"},
                            {"nombre_tercero", "CLIENTE | SAC"},
                            {"total", 100}},
                           {{"libro", "COMPRAS"},
                            {"fecha_emision", "2024-03-15"},
                            {"tipo_cpe", "01"},
                            {"serie", "F001"},
                            {"numero", "123"},
                            {"ruc_tercero", "20999999991"},
                            {"nombre_tercero", "CLIENTE SAC"},
                            {"base_imponible", 100},
                            {"igv", 18},
                            {"cuenta_gasto", "63111"}}});
  auto posted = Post("/api/libro-diario/generate", {{"periodo", "202403"}, {"formato", "5.2"}, {"documentos", docs}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  const Json j = Body(posted);
  // The digits after the company number begin with the period, 202403, and 0502 follows for format
  // 5.2; the 5.1 book further down has 0501 in that place.
  EXPECT_EQ(j["nombre_archivo"], std::string("LE") + kRUC + "20240300050200001111.txt");
  auto l = Lines(j["contenido"]);
  // Three lines for the sale and five for the purchase, so the purchase starts at l[3].
  ASSERT_EQ(l.size(), 8u);
  // The bar inside "CLIENTE | SAC" becomes a space, which leaves three in a row. Left as it was,
  // it would add a field and shift all that follow.
  EXPECT_EQ(l[0],
            "20240300|M000001|M001|1212|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE   SAC||100.00|0.00||1|");
  // The sale gave only its total, so the tax is worked back from it: 100 / 1.18 = 84.75 as base,
  // and the remaining 15.25 is this credit. Together they match the debit of 100.00.
  EXPECT_EQ(l[1],
            "20240300|M000001|M002|40111|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE   SAC||0.00|15.25||1|");
  EXPECT_EQ(l[2],
            "20240300|M000001|M003|70121|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE   SAC||0.00|84.75||1|");
  // The second document opens entry M000002 and its line numbers start again at M001. The account
  // is the cuenta_gasto sent with the document.
  EXPECT_EQ(l[3],
            "20240300|M000002|M001|63111|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "PROV. COMPRA 01 F001-123 CLIENTE SAC||100.00|0.00||1|");
  // The amount owed to the supplier is base plus tax, 100 + 18 = 118.00.
  EXPECT_EQ(l[5],
            "20240300|M000002|M003|4212|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "PROV. COMPRA 01 F001-123 CLIENTE SAC||0.00|118.00||1|");
  // The purchase states its own base and tax, so it adds no note; the note does not stop the book
  // from being produced.
  ASSERT_EQ(j["errores"].size(), 1u);  // the 18 % split of the sale, noted
  const Json saved = Snapshot("202403", "LIBRO_DIARIO");
  // The snapshot must hold the very text that was returned, and one entry for each of the two
  // documents.
  EXPECT_EQ(saved["contenido_ple"], j["contenido"]);
  EXPECT_EQ(saved["asientos"].size(), 2u);

  // The proposals recorded through the SIRE routes.
  for (const auto& [book, code, file] :
       {std::tuple{"RCE", "080000", "rce_small.zip"}, std::tuple{"RVIE", "140000", "rvie_utf8.zip"}}) {
    // The archive is stored under the same name that the ticket lists, RCE1.zip or RVIE1.zip. Both
    // the ticket and the archive have to be in place before the download is requested.
    fakes::FakeSIRE::Ticket t;
    t.number = std::string(book) + "1";
    t.period = "202501";
    t.bookCode = code;
    t.files = {{t.number + ".zip", "", ""}};
    sire.ExpectProposalExport(book, "202501", t);
    sire.SetArchive(t.number + ".zip", ProposalFixture(file));
    auto dl = Post("/api/sire/proposal/download", {{"periodo", "202501"}, {"libro", book}});
    ASSERT_EQ(dl.status, 200) << dl.body;
  }
  // With neither documents nor a period in the request, the entries and the period in the file
  // name both come from the downloaded proposals.
  auto fromSire = Post("/api/libro-diario/generate", {{"formato", "5.1"}, {"cuenta_gasto", "6311"}});
  ASSERT_EQ(fromSire.status, 200) << fromSire.body;
  const Json d = Body(fromSire);
  EXPECT_EQ(d["nombre_archivo"], std::string("LE") + kRUC + "20250100050100001111.txt");
  EXPECT_EQ(d["total_asientos"], 6);
  EXPECT_EQ(d["total_debe"], d["total_haber"]);
  // With nothing to note the field is null, not an empty array.
  EXPECT_TRUE(d["errores"].is_null()) << d["errores"].dump();
  l = Lines(d["contenido"]);
  // Three purchases of five lines; three sales of five: 200 + 36 IGV + 50 IVAP base + 1 IVAP = 287.
  ASSERT_EQ(l.size(), 30u);
  // Purchases fill l[0] to l[14] and sales l[15] to l[29], five lines to an entry. An index
  // therefore splits into entry and line: l[7] is the third line of the second entry, l[18] the
  // fourth line of the fourth.
  EXPECT_EQ(l[0],
            "20250100|M000001|M001|6311|||PEN|6|20555555551|01|F001|1|15/01/2025||15/01/2025|"
            "PROV. COMPRA 01 F001-1 PROVEEDOR SAC||100.00|0.00||1|");
  // The characters < & > reach the book as they are; only the bar has a meaning in this format.
  EXPECT_EQ(l[7],
            "20250100|M000002|M003|4212|||PEN|6|20777777771|01|F001|2|15/01/2025||15/01/2025|"
            "PROV. COMPRA 01 F001-2 DISTRIBUIDORA <A&B> SA||0.00|1180.59||1|");
  EXPECT_EQ(l[15],
            "20250100|M000004|M001|1212|||PEN|6|20666666661|01|F001|1|20/01/2025||20/01/2025|"
            "VENTA 01 F001-1 CLIENTE ÑANDÚ EIRL||287.00|0.00||1|");
  // The IVAP base has its own income line and its tax of 1.00 another account, 40189. These two
  // take 51 of the 287, leaving 236 for the two lines between them and the debit.
  EXPECT_EQ(l[18],
            "20250100|M000004|M004|70121|||PEN|6|20666666661|01|F001|1|20/01/2025||20/01/2025|"
            "VENTA 01 F001-1 CLIENTE ÑANDÚ EIRL||0.00|50.00||1|");
  EXPECT_EQ(l[19],
            "20250100|M000004|M005|40189|||PEN|6|20666666661|01|F001|1|20/01/2025||20/01/2025|"
            "VENTA 01 F001-1 CLIENTE ÑANDÚ EIRL||0.00|1.00||1|");
  // The request named no period, yet the snapshot is filed under 202501, the period of the
  // proposals.
  EXPECT_EQ(Snapshot("202501", "LIBRO_DIARIO")["contenido_ple"], d["contenido"]);
  // The page sends a blank period: the book is the proposals'. A period that
  // is not its vouchers' is refused, naming both.
  auto blank = Post("/api/libro-diario/generate", {{"periodo", ""}, {"formato", "5.1"}, {"cuenta_gasto", "6311"}});
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(Body(blank)["nombre_archivo"], d["nombre_archivo"]);
  // A blank period must behave exactly like an absent one, down to the text of the book.
  EXPECT_EQ(Body(blank)["contenido"], d["contenido"]);
  auto other = Post("/api/libro-diario/generate", {{"periodo", "202611"}, {"formato", "5.1"}});
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(Body(other)["error"],
            "El periodo 202611 no corresponde a los comprobantes de la propuesta RCE, que son del periodo 202501; "
            "deje el periodo en blanco para usar el de la propuesta");

  // The inventory card both ways: 10 at 5, 10 at 6, then 15 out.
  Json movs =
      Json::array({{{"fecha", "2024-03-02"},
                    {"tipo_operacion", "COMPRA"},
                    {"codigo_producto", "P1"},
                    {"cantidad", 10},
                    {"costo_unitario", 6}},
                   {{"fecha", "01/03/2024"},
                    {"tipo_operacion", "COMPRA"},
                    {"codigo_producto", "P1"},
                    {"descripcion", "Tornillo"},
                    {"cantidad", 10},
                    {"costo_unitario", 5}},
                   {{"fecha", "2024-03-03"}, {"tipo_operacion", "VENTA"}, {"codigo_producto", "P1"}, {"cantidad", 15}},
                   {{"fecha", "2024-03-04"}, {"tipo_operacion", "VENTA"}, {"codigo_producto", "P1"}, {"cantidad", 9}}});
  // What the 15 units out should cost. PEPS uses up the oldest stock first: 10 × 5 + 5 × 6 = 80.
  // PROMEDIO takes the mean of the 20 units, 110 / 20 = 5.50, and 15 × 5.50 = 82.50.
  struct Method {
    const char* name;
    const char* code;  // of the valuation method, in book 13.1
    double exitTotal;
  } methods[] = {{"PEPS", "2", 80.00}, {"PROMEDIO", "1", 82.50}};
  for (const auto& m : methods) {
    auto k = Post("/api/kardex/calculate", {{"periodo", "202403"}, {"metodo", m.name}, {"docs", movs}});
    ASSERT_EQ(k.status, 200) << k.body;
    const Json kj = Body(k);
    const Json& mv = kj["productos"][0]["movimientos"];
    ASSERT_EQ(mv.size(), 4u) << m.name;
    // The second purchase is listed first and its date is written in another form, so this checks
    // real sorting. In the listed order PEPS would cost the exit at 10 × 6 + 5 × 5 = 85.
    EXPECT_EQ(mv[0]["fecha"], "01/03/2024") << m.name;  // sorted by the date, whatever its form
    EXPECT_EQ(mv[2]["costo_total_salida"], m.exitTotal) << m.name;
    // 20 in, less 15 and 9 out, leaves -4. The balance is not held at zero, and only this last
    // movement goes below it, hence the single alert.
    EXPECT_EQ(mv[3]["saldo_cantidad"], -4) << m.name;  // an overdraft, alerted
    EXPECT_EQ(kj["alertas_stock"], 1) << m.name;
    auto b131 = Lines(kj["contenido_ple_131"]);
    ASSERT_EQ(b131.size(), 4u);
    // The first purchase looks the same under both methods, 10 × 5 = 50 in and as balance, so the
    // method code is the only part of this row that changes between the two passes.
    EXPECT_EQ(b131[0], std::string("20240300|M000001|M000001|0001|9|01|P1|||01/03/2024|01|||02|Tornillo|NIU|") +
                           m.code + "|10.00|5.00|50.00|0.00|0.00|0.00|10.00|5.00|50.00|1|")
        << m.name;
    // Both passes save under the same period and module, so the second must replace the first for
    // this comparison to hold.
    const Json saved = Snapshot("202403", "KARDEX");
    EXPECT_EQ(saved["contenido_ple_131"], kj["contenido_ple_131"]) << m.name;
    EXPECT_EQ(saved["contenido_ple_121"], kj["contenido_ple_121"]) << m.name;
  }
}

// The package is exported several times from the same items. The first result supplies the digest
// and the bytes against which the later requests and the upload are checked.
TEST_F(Books, NonDomiciledPackageAndPlameFiles) {
  const Json items = Json::array({{{"fecha_emision", "2025-01-03"},
                                   {"tipo_cpe", "91"},
                                   {"serie_cpe", "INV"},
                                   {"numero_cpe", "1"},
                                   {"importe_total", 100},
                                   {"moneda", "USD"},
                                   {"tipo_cambio", 3.5},
                                   {"razon_social", "CLOUD | INC"},
                                   {"pais_residencia", "9249"}},
                                  {{"fecha_emision", "2025-01-04"},
                                   {"numero_cpe", "2"},
                                   {"importe_total", 10},
                                   {"moneda", "EUR"},
                                   {"razon_social", "SIN TASA"}}});
  // Lays the extra fields over one fixed body, so requests differ only in what they say about
  // sending. The status is 200 even when the upload is refused; the refusal is told in
  // sunat_error.
  auto exportOnce = [&](Json extra) {
    Json body = {{"periodo", "2025-01"}, {"items", items}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto a = Post("/api/sire/nodom/export", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return Body(a);
  };
  const Json a = exportOnce(Json::object()), b = exportOnce(Json::object());
  // The sending request builds the package again from the items, so a digest from an earlier
  // answer can match only if equal data gives equal bytes.
  EXPECT_EQ(a["zip_base64"], b["zip_base64"]);
  // The second item is in EUR without an exchange rate: it is left out and reported by its
  // position, counted from one, while the first is still exported.
  EXPECT_EQ(a["total_registros"], 1);
  // 100 USD × 3.5 = 350, and 18 % of that is 63.
  EXPECT_EQ(a["total_adquisicion"], 350.0);
  EXPECT_EQ(a["total_igv"], 63.0);
  EXPECT_EQ(a["errores"], Json::array({"Registro 2: Falta tipo de cambio"}));
  EXPECT_EQ(a["nombre_zip"], std::string("LE") + kRUC + "20250100080500001112.zip");
  auto line = Lines(a["contenido_txt"]);
  ASSERT_EQ(line.size(), 1u);
  // The bar in "CLOUD | INC" has to be replaced for this count to hold; kept, it would make 39.
  EXPECT_EQ(std::count(line[0].begin(), line[0].end(), '|'), 38);
  EXPECT_NE(line[0].find("|CLOUD   INC|"), std::string::npos) << line[0];
  auto zip = base::Base64Decode(a["zip_base64"].get<std::string>());
  ASSERT_TRUE(zip);
  // The digest covers the decoded ZIP bytes, not their base64 text.
  EXPECT_EQ(a["sha256_zip"], base::Sha256Hex(*zip));
  const fs::path zipPath = s->dir.path / "paquete.zip";
  // The temporary stream closes at the end of this statement, so the file is complete before unzip
  // opens it.
  std::ofstream(zipPath, std::ios::binary) << *zip;
  // The output goes to a file so that a failure can show what unzip said.
  const std::string test = "unzip -tq '" + zipPath.string() + "' > '" + (s->dir.path / "unzip.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0) << ReadText(s->dir.path / "unzip.txt");

  // Up to SIRE only with the typed phrase and the digest of these bytes.
  sire.SetPeriodRows("080000", {{"202501", "0", "No presentado"}});
  fakes::FakeSIRE::Ticket t;
  t.number = "20250100000056";
  t.processCode.clear();
  fakes::FakeSIRE::TUSOptions tus;
  // The fake hands out this ticket when the upload completes, and the server's answer must carry
  // the same number.
  tus.ticketsOnComplete = {t};
  sire.EnableTUS(tus);
  const std::string digest = a["sha256_zip"];
  // The digest is right but the phrase is missing.
  const Json refused = exportOnce({{"enviar_sunat", true}, {"sha256_zip", digest}});
  EXPECT_EQ(refused["sunat_error"], "La confirmación escrita debe ser 'REGISTRAR NODOM 202501'");
  // Here the phrase is right and the digest has the proper length but belongs to other bytes, so
  // the answer asks for the package to be generated again.
  const Json stale = exportOnce(
      {{"enviar_sunat", true}, {"confirmacion", "REGISTRAR NODOM 202501"}, {"sha256_zip", std::string(64, '0')}});
  EXPECT_EQ(stale["sunat_error"], "Los datos cambiaron después de preparar el paquete; vuelva a generarlo");
  // Checked before the accepted request, to show that neither refusal had already sent something.
  EXPECT_TRUE(sire.Requests("POST", kPreliminarReceiver).empty());
  const Json sent =
      exportOnce({{"enviar_sunat", true}, {"confirmacion", "REGISTRAR NODOM 202501"}, {"sha256_zip", digest}});
  EXPECT_FALSE(sent.contains("sunat_error")) << sent.dump();
  EXPECT_EQ(sent["sunat_upload"]["ticket"], "20250100000056");
  EXPECT_EQ(sire.Requests("POST", kPreliminarReceiver).size(), 1u);
  // SIRE receives the same bytes as the first export, although the package was built anew for this
  // request.
  EXPECT_EQ(sire.Uploaded(), *zip);
  EXPECT_EQ(sire.UploadMetadata()["codProceso"], "56");

  // PLAME: one line per provider, one per receipt.
  const Json receipts = Json::array({{{"num_doc_proveedor", "10456789012"},
                                      {"nombre_completo", "QUISPE MAMANI ANA"},
                                      {"serie", "E001"},
                                      {"numero", "7"},
                                      {"fecha_emision", "2025-01-05"},
                                      {"fecha_pago", "2025-01-20"},
                                      {"monto_total", 1500},
                                      {"monto_retencion", 120}},
                                     {{"num_doc_proveedor", "10456789012"},
                                      {"nombre_completo", "QUISPE MAMANI ANA"},
                                      {"serie", "E001"},
                                      {"numero", "8"},
                                      {"fecha_emision", "2025-01-06"},
                                      {"monto_total", 500}},
                                     {{"num_doc_proveedor", "45678901"},
                                      {"nombre_completo", "ROJAS LUZ"},
                                      {"serie", "E002"},
                                      {"numero", "1"},
                                      {"fecha_emision", "07/01/2025"},
                                      {"monto_total", 300}}});
  auto pl = Post("/api/plame/generate", {{"periodo", "2025-01"}, {"items", receipts}});
  ASSERT_EQ(pl.status, 200) << pl.body;
  const Json p = Body(pl);
  EXPECT_EQ(p["nombre_ps4"], std::string("0601202501") + kRUC + ".ps4");
  EXPECT_EQ(p["nombre_4ta"], std::string("0601202501") + kRUC + ".4ta");
  // Two receipts of one provider give one line. A name of two words leaves the second surname
  // empty, as in ROJAS||LUZ. The 11-digit number gets type 06 and the 8-digit one 01.
  EXPECT_EQ(p["contenido_ps4"],
            "06|10456789012|QUISPE|MAMANI|ANA|1|0|\r\n"
            "01|45678901|ROJAS||LUZ|1|0|\r\n");
  // Without a payment date the issue date is repeated. The flag after the dates is 1 only for the
  // receipt with a withheld amount, and both date forms come out as day/month/year.
  EXPECT_EQ(p["contenido_4ta"],
            "06|10456789012|R|E001|7|1500.00|05/01/2025|20/01/2025|1|||\r\n"
            "06|10456789012|R|E001|8|500.00|06/01/2025|06/01/2025|0|||\r\n"
            "01|45678901|R|E002|1|300.00|07/01/2025|07/01/2025|0|||\r\n");
  EXPECT_EQ(p["total_retenido"], 120.0);

  // The program is never on this machine; a request marked as the web
  // client may not even ask for it.
  auto status = Body(s->Get("/api/plame/status"));
  EXPECT_EQ(status["installed"], false);
  auto launch = s->Get("/api/plame/launch", {}, "POST");
  EXPECT_EQ(launch.status, 400);
  EXPECT_EQ(Body(launch)["error"], "no se encontró PDT PLAME instalado en las rutas estándar");
  // Both refusals have status 400, so only the message shows that the web client was turned away
  // before the program was looked for.
  auto web = s->Get("/api/plame/launch", {{"X-Quorvane-Client", "web"}}, "POST");
  EXPECT_EQ(web.status, 400);
  EXPECT_EQ(Body(web)["error"],
            "Abrir el ejecutable local PDT PLAME requiere Quorvane de escritorio (/descargas). En Quorvane Web puedes "
            "generar y descargar directamente tus archivos .ps4 y .4ta.");
}

}  // namespace
}  // namespace qv::e2e
