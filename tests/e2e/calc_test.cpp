// The calculators on the running executable: catalogues and liquidations,
// detractions evaluated over an RCE proposal downloaded from a fake SIRE,
// the bank batch and the form 3800 file byte for byte, and the fuel report
// kept as the workspace snapshot.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kRUC = "20100000001";  // the owner of the RCE fixture

// The steps build on each other: the calculators run with only the guest session, then a company
// is saved and selected, its proposal downloaded, and the evaluated line is passed on to the bank
// batch.
TEST(CalculatorsFlow, CataloguesFilesAndSnapshots) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeSIRE sire;
  auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  DesktopServer s({}, hosts);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session

  auto cat = Body(s.Get("/api/taxcalc/catalogos"));
  // Exact sizes, so a row added to or lost from a catalogue shows up here.
  EXPECT_EQ(cat["tributos"].size(), 51u);
  EXPECT_EQ(cat["multas"].size(), 43u);
  EXPECT_EQ(cat["infracciones"].size(), 133u);
  EXPECT_EQ(cat["gradualidades"].size(), 92u);
  EXPECT_EQ(Body(s.Get("/api/detracciones/catalogos")).size(), 39u);

  // The first row is 30 days at 0.03 % a day on 1000, 9.00. The second crosses a rate change: 16
  // days of March at 1/30 % and 15 of April at 0.03 % give 5.33 + 4.50 = 9.83. A base of 100 still
  // yields a fine of 275.00, and one of 100,000,000 no more than 137500.00. MULTA has its own
  // rate: 365 days at 0.03 % would be 109.50, not 20.05.
  struct Golden {
    Json request;
    const char* key;
    double want;
  } golden[] = {
      {{{"monto_base", 1000}, {"fecha_vencimiento", "15/01/2025"}, {"fecha_pago", "14/02/2025"}},
       "interes_total",
       9.00},
      {{{"monto_base", 1000}, {"fecha_vencimiento", "2021-03-15"}, {"fecha_pago", "2021-04-15"}},
       "interes_total",
       9.83},
      {{{"clave_infraccion", "176.1"},
        {"orden_gradualidad", 1},
        {"anio_infraccion", 2025},
        {"fecha_vencimiento", "2025-01-01"},
        {"fecha_pago", "2025-01-01"}},
       "capital_actualizable",
       1070.00},
      {{{"clave_infraccion", "178.1"},
        {"anio_infraccion", 2026},
        {"monto_base", 100},
        {"fecha_vencimiento", "2026-01-01"},
        {"fecha_pago", "2026-01-01"}},
       "multa_bruta",
       275.00},
      {{{"clave_infraccion", "175.1"},
        {"anio_infraccion", 2026},
        {"monto_base", 100000000},
        {"fecha_vencimiento", "2026-01-01"},
        {"fecha_pago", "2026-01-01"}},
       "multa_bruta",
       137500.00},
      {{{"tipo_calculo", "MULTA"},
        {"monto_base", 1000},
        {"fecha_vencimiento", "31/12/2024"},
        {"fecha_pago", "31/12/2025"}},
       "interes_total",
       20.05},
  };
  for (const auto& g : golden) {
    auto a = s.Post("/api/taxcalc/calculate", g.request.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    // Compared without a tolerance, so the server has to answer with amounts already rounded to
    // cents.
    EXPECT_EQ(Body(a)[g.key], g.want) << g.request.dump();
  }

  auto saved = s.Post("/api/companies", std::string(R"({"ruc":")") + kRUC + R"(","razon_social":"EMPRESA DUEÑA SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto selected = s.Post("/api/companies/select", "{\"id\":" + std::to_string(Body(saved)["id"].get<int64_t>()) + "}");
  ASSERT_EQ(selected.status, 200) << selected.body;

  // The RCE proposal recorded through the SIRE routes.
  fakes::FakeSIRE::Ticket t;
  t.number = "R1";
  t.period = "202501";
  t.bookCode = "080000";
  // This name is the key under which the archive is stored below; the two must agree for the
  // download to find it.
  t.files = {{"R1.zip", "", ""}};
  sire.ExpectProposalExport("RCE", "202501", t);
  sire.SetArchive("R1.zip", ProposalFixture("rce_small.zip"));
  auto dl = s.Post("/api/sire/proposal/download", R"({"periodo":"202501","libro":"RCE"})");
  ASSERT_EQ(dl.status, 200) << dl.body;

  // The lines come from the downloaded proposal, not from the request, and a single purchase
  // qualifies under code 022.
  auto ev = Body(s.Post("/api/detracciones/evaluate", R"({"import_from_rce":true,"codigo_bien":"022"})"));
  ASSERT_EQ(ev["total"], 1) << ev.dump();
  const Json line = ev["lineas"][0];
  EXPECT_EQ(line["doc_adquiriente"], "20777777771");
  // The exact figure is 141.67; the deposit is taken to a whole number.
  EXPECT_EQ(line["monto"], 142);  // 12 % of 1180.59
  EXPECT_EQ(line["periodo"], "202501");

  // The evaluated line is sent back as received, with only the bank account added. Its hyphens are
  // dropped in the file.
  Json posted = line;
  posted["cuenta_bn"] = "00-123-456789";
  auto batch = Body(s.Post("/api/detracciones/batch", Json{{"numero_lote", "7"}, {"lineas", {posted}}}.dump()));
  EXPECT_EQ(batch["nombre_archivo"], "D20100000001000007.txt");
  // Fixed-width records, so padding is part of the content. Lot 7 becomes 000007, and 142 is
  // written in cents over 15 digits, 000000000014200. The first record carries the lot and the
  // total, equal here to the amount of the only detail record. Names stay as 35 blanks and the
  // voucher number 2 is filled to eight digits.
  EXPECT_EQ(batch["contenido"], std::string("*20100000001") + std::string(35, ' ') + "000007000000000014200\r\n" + "6" +
                                    "20777777771" + std::string(35, ' ') + std::string(9, ' ') + "022" + "00123456789" +
                                    "000000000014200" + "01" + "202501" + "01" + "F001" + "00000002" + "\r\n");

  auto bf = Body(s.Post("/api/beneficiario-final/export", Json{{"periodo", "2025-12"},
                                                               {"beneficiarios",
                                                                {{{"tipo_doc", "01"},
                                                                  {"num_doc", "44556677"},
                                                                  {"apellido_paterno", "QUISPE"},
                                                                  {"nombres", "ROSA"},
                                                                  {"fecha_nacimiento", "1975-07-09"},
                                                                  {"porcentaje_participacion", 100}}}}}
                                                              .dump()));
  EXPECT_EQ(bf["nombre_archivo"], "RP_20100000001_202512.txt");
  // The request gives no country, and PE is filled in. The absent second surname keeps its empty
  // field so that the later ones stay in place.
  EXPECT_EQ(bf["contenido"], "01|44556677|PE|QUISPE||ROSA|PE|09/07/1975|01|01|100.00||\r\n");

  auto fuel = Body(s.Post("/api/combustible/report",
                          R"({"periodo":"202501","items":[{"placa":"abc 123","tipo_combustible":"Diesel B5",
                              "cantidad_galones":10,"isc":0,"total":150}]})"));
  // The item reports an isc of 0, so the refund for its 10 gallons cannot have come from that
  // field.
  EXPECT_EQ(fuel["total_devolucion_isc_est"], 10.43);
  auto snap = Body(s.Get(std::string("/api/workspace/snapshots?ruc=") + kRUC + "&period=202501&module=COMBUSTIBLE"));
  ASSERT_EQ(snap["found"], true) << snap.dump();
  // The plate sent as "abc 123" is put into one form, upper case with a hyphen, before the report
  // is saved.
  EXPECT_EQ(snap["snapshot"]["payload"]["placas"][0]["placa"], "ABC-123");
}

}  // namespace
}  // namespace qv::e2e
