/*
 * Sends requests to the three detraction endpoints through a test rig and checks status codes,
 * JSON bodies and the exact messages shown to the user. Evaluation reads the proposal that Record
 * binds to the workspace, while the batch route takes its lines from the request body. Both refuse
 * with 409 until Activate has chosen a company, so the tests check that refusal first and only
 * then activate one.
 */
#include <gtest/gtest.h>

#include "detracciones/http/routes.h"
#include "sire/row/proposal_item.h"
#include "support/api_test_rig.h"

namespace qv::detracciones {

using api::proposalBinding;

namespace {

using api::testrig::Answer;

// The batch file's name and header both embed this RUC, and the expected strings below spell it
// out, so changing it means changing them too.
constexpr const char* kRUC = "20999999999";

class DetraccionesRoutesTest : public ::testing::Test {
 protected:
  // Adds the company, selects it for the guest and opens its session in the workspace. A failed
  // ASSERT in a helper returns from the helper only: the test would go on with no active company.
  void Activate(const std::string& ruc) {
    const auto id = rig->AddCompany(ruc, "EMPRESA " + ruc);
    ASSERT_TRUE(rig->store->Select(rig->Guest(), id));
    rig->server->Workspace().activateCompanySession(id, ruc, "EMPRESA " + ruc);
  }
  // Builds an invoice of type 01, series F001. The total stays text, so a test can pass a
  // thousands separator or nothing at all.
  static sirerow::ProposalItem item(std::string ruc, std::string total, std::string numero) {
    sirerow::ProposalItem i;
    i.RUC = std::move(ruc);
    i.RazonSocial = "PROVEEDOR " + i.RUC;
    i.Tipo = "01";
    i.Serie = "F001";
    i.Numero = std::move(numero);
    i.ImporteTotal = std::move(total);
    i.Fecha = "15/07/2025";
    return i;
  }
  // Binds four purchases under the given RUC. Only numbers 11 and 14 become lines when evaluated
  // with code 022: the total of 700.00 and the empty one give none.
  void Record(const std::string& ruc) {
    proposalBinding b;
    b.RUC = ruc;
    b.Period = "202507";
    b.Items = {item("20100000001", "1,234.56", "11"), item("20100000002", "700.00", "12"),
               item("20100000003", "", "13"), item("20100000004", "5000", "14")};
    b.Items[3].Excluded = true;
    rig->server->Workspace().BindProposal("RCE", b);
  }
  // gtest constructs a new fixture object for each test, so each starts with its own rig.
  std::unique_ptr<api::testrig::Rig> rig =
      std::make_unique<api::testrig::Rig>(api::testrig::RigOptions{.calendar = false});
};

// The list is the top level of the answer, with no wrapping object, and needs no active company.
// The size is exact: adding or dropping a catalogue entry means updating it.
TEST_F(DetraccionesRoutesTest, CatalogueIsABareArray) {
  Answer a = rig->Call("GET", "/api/detracciones/catalogos");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.body.is_array());
  EXPECT_EQ(a.body.size(), 39u);
  EXPECT_EQ(a.body[0]["norma"], "Anexo 1");
}

TEST_F(DetraccionesRoutesTest, EvaluatesTheRecordedPurchasesProposal) {
  Answer none = rig->Post("/api/detracciones/evaluate", {{"import_from_rce", true}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "Seleccione una empresa activa para evaluar detracciones");

  Activate(kRUC);
  Record("20100000009");  // another company's proposal
  Answer other = rig->Post("/api/detracciones/evaluate", {{"codigo_bien", "022"}});
  ASSERT_EQ(other.status, 200) << other.raw;
  // With nothing to list, "lineas" is null and not an empty array, and the answer is still 200.
  EXPECT_TRUE(other.body["lineas"].is_null());
  EXPECT_EQ(other.body["total"], 0);

  Record(kRUC);
  // The batch route differs here: it answers 400 to a body it cannot parse.
  Answer a = rig->Call("POST", "/api/detracciones/evaluate", "no es json");  // treated as empty: "022"
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["total"], 2);
  const auto& l = a.body["lineas"][0];
  // Comparing the encoded text also fixes key order and number format. 1,234.56 × 12 % = 148.1472,
  // given as 148 whole soles. The account of eleven zeros means none is known, and the batch route
  // refuses a line that still carries it.
  EXPECT_EQ(
      base::EncodeJSON(l),
      R"({"tipo_doc_adquiriente":"6","doc_adquiriente":"20100000001","nombre_adquiriente":"PROVEEDOR 20100000001",)"
      R"("cuenta_bn":"00000000000","monto":148,"codigo_bien":"022","periodo":"202507","tipo_cpe":"01",)"
      R"("serie_cpe":"F001","numero_cpe":"11","importe_factura":1234.56,"tasa":12})");
  EXPECT_EQ(a.body["lineas"][1]["numero_cpe"], "14");  // excluded rows are evaluated too

  // Code 999 comes back as sent, with the same 12 % as 022, and is not refused.
  Answer fallback = rig->Post("/api/detracciones/evaluate", {{"codigo_bien", "999"}});
  EXPECT_EQ(fallback.body["lineas"][0]["codigo_bien"], "999");
  EXPECT_EQ(fallback.body["lineas"][0]["tasa"], 12);

  // Validity is judged on the invoice's own date. The answer stays 200, and the reason for each
  // missing line goes to "avisos".
  Answer old = rig->Post("/api/detracciones/evaluate", {{"codigo_bien", "006"}});
  ASSERT_EQ(old.status, 200) << old.raw;
  EXPECT_TRUE(old.body["lineas"].is_null());
  EXPECT_EQ(old.body["avisos"][0],
            "Comprobante 01-F001-11 de 20100000001: el código 006 no estaba vigente el 15/07/2025");

  // A dollar invoice compared in soles at its rate, and a credit note that
  // annuls an invoice takes its detraction out of the batch.
  proposalBinding b;
  b.RUC = kRUC;
  b.Period = "202507";
  b.Items = {item("20100000005", "236.00", "21"), item("20100000006", "1,180.00", "22"),
             item("20100000006", "-1,180.00", "5")};
  // Without the conversion 236.00 would fall below the 700.00 that gave no line above, so this
  // line appears only if the rate is applied. 236.00 × 3.758 = 886.888, and 12 % of 886.89 is
  // 106.43, deposited as 106.
  b.Items[0].Moneda = "USD";
  b.Items[0].TipoCambio = "3.758";
  b.Items[2].Tipo = "07";
  b.Items[2].Serie = "FC01";
  b.Items[2].TipoDocRef = "01";
  b.Items[2].SerieDocRef = "F001";
  // The invoice is numbered "22" and the note refers to "00000022": the two must match despite the
  // leading zeros.
  b.Items[2].NroDocRef = "00000022";
  // Binding under the same key replaces the earlier proposal, so numbers 11 and 14 no longer count
  // in the total.
  rig->server->Workspace().BindProposal("RCE", b);
  Answer usd = rig->Post("/api/detracciones/evaluate", {{"codigo_bien", "022"}});
  ASSERT_EQ(usd.status, 200) << usd.raw;
  ASSERT_EQ(usd.body["total"], 1) << usd.raw;
  EXPECT_EQ(usd.body["lineas"][0]["importe_factura"], 886.89);  // 236.00 × 3.758
  EXPECT_EQ(usd.body["lineas"][0]["monto"], 106);               // 12 %
  // The annulled invoice leaves without a notice.
  EXPECT_TRUE(usd.body["avisos"].is_null());
  EXPECT_EQ(rig->Call("GET", "/api/detracciones/evaluate").status, 405);
}

// A batch that leaves deposits out says how many and how much it holds of
// what was asked, and why each line stayed out.
TEST_F(DetraccionesRoutesTest, PartialBatchTellsWhatItHolds) {
  Activate(kRUC);
  auto line = [](std::string ruc, double monto, std::string cuenta) {
    return base::Json{{"ruc_proveedor", ruc}, {"cuenta_bn", cuenta}, {"codigo_bien", "022"}, {"monto", monto},
                      {"periodo", "202601"},  {"serie_cpe", "F001"}, {"numero_cpe", "7"}};
  };
  // The amount asked for is the sum of the rounded amounts: 10.5 and 0.4 give 11 + 0 = 11, not
  // 10.9. An account of zeros and an empty one are refused alike. Line numbers in the messages
  // start at 1 and follow the order of the request.
  struct Case {
    std::string name;
    base::Json lineas;
    int aceptadas;
    double total, solicitado;
    std::vector<std::string> errores;
  } cases[] = {
      {"una cuenta de tres",
       base::Json::array({line("20100000001", 106, "00123456789"), line("20100000002", 99, "00000000000"),
                          line("20100000003", 84, "")}),
       1,
       106,
       289,  // 106 + 99 + 84
       {"Línea 2: Falta la cuenta del Banco de la Nación del proveedor 20100000002",
        "Línea 3: Falta la cuenta del Banco de la Nación del proveedor 20100000003"}},
      {"halves away from zero",
       base::Json::array({line("20100000001", 10.5, "00123456789"), line("20100000002", 0.4, "00123456789")}),
       1,
       11,
       11,  // 10.50 → 11; 0.40 → 0, refused
       {"Línea 2: El monto de S/ 0.40 se redondea a S/ 0: el depósito se hace en soles enteros"}},
  };
  for (const auto& c : cases) {
    Answer a = rig->Post("/api/detracciones/batch", {{"lineas", c.lineas}});
    ASSERT_EQ(a.status, 200) << c.name << a.raw;
    // Counts the lines sent, refused ones included.
    EXPECT_EQ(a.body["cantidad_lineas"], c.lineas.size()) << c.name;
    EXPECT_EQ(a.body["cantidad_aceptadas"], c.aceptadas) << c.name;
    EXPECT_EQ(a.body["total_depositado"], c.total) << c.name;
    EXPECT_EQ(a.body["total_solicitado"], c.solicitado) << c.name;
    EXPECT_EQ(a.body["errores"], base::Json(c.errores)) << c.name;
  }
}

TEST_F(DetraccionesRoutesTest, BatchFile) {
  // The first line mixes loose formats that the route accepts: hyphens in the account and the
  // period, and a code without its leading zero. It also holds both document keys, and
  // ruc_proveedor wins. The second line has only doc_adquiriente, which is then used. The third is
  // refused for its amount.
  const base::Json lines =
      base::Json::array({{{"ruc_proveedor", "20100000001"},
                          {"doc_adquiriente", "ignorado"},
                          {"cuenta_bn", "00-123-456789"},
                          {"codigo_bien", "22"},
                          {"monto", 120.40},
                          {"periodo", "2026-01"},
                          {"tipo_cpe", "01"},
                          {"serie_cpe", "F1"},
                          {"numero_cpe", "1234"},
                          {"importe_factura", 1003.33}},
                         {{"doc_adquiriente", "20100000002"},
                          {"codigo_bien", "022"},
                          {"monto", 35.50},
                          {"periodo", "202601"},
                          {"cuenta_bn", "00987654321"}},
                         {{"doc_adquiriente", "20100000003"}, {"monto", 0}, {"periodo", "202601"}}});
  Answer noCompany = rig->Post("/api/detracciones/batch", {{"lineas", lines}});
  EXPECT_EQ(noCompany.status, 409);
  EXPECT_EQ(noCompany.body["error"],
            "Seleccione una empresa activa con RUC válido antes de generar el lote de detracciones");

  Activate(kRUC);
  Answer a = rig->Post("/api/detracciones/batch", {{"numero_lote", "1"}, {"modo", "INTERNET"}, {"lineas", lines}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // "D", the company's RUC and the batch number padded to six digits.
  EXPECT_EQ(a.body["nombre_archivo"], "D20999999999000001.txt");
  // 120.40 rounds to 120 and 35.50 to 36; the refused line adds nothing.
  EXPECT_EQ(a.body["total_depositado"], 156);
  EXPECT_EQ(a.body["cantidad_lineas"], 3);
  EXPECT_EQ(a.body["errores"], base::Json::array({"Línea 3: El monto debe ser mayor a 0"}));
  const std::string content = a.body["contenido"];
  // The header is 70 bytes: "*" and the RUC (12), 35 spaces, the batch number (6), the total in
  // cents (15) and CRLF (2). 156 soles become 000000000015600.
  EXPECT_EQ(content.substr(0, 70), "*20999999999" + std::string(35, ' ') + "000001000000000015600\r\n");
  EXPECT_EQ(content.substr(70, 12), "620100000001");
  // Two detail records of 109 bytes each: the refused line leaves no record in the file.
  EXPECT_EQ(content.size(), 70u + 2 * 109u);

  EXPECT_EQ(a.body["cantidad_aceptadas"], 2);
  EXPECT_EQ(a.body["total_solicitado"], 156);  // 120 + 36; the line of 0 asks for nothing

  // These run with a company active. A batch with no acceptable line is a 400 that joins the
  // reasons with "; ", whereas one good line is enough for a 200. Each line reports one reason
  // only: the line with amount 0 also lacks a period and an account, yet only the amount is named.
  // The supplier's name follows the RUC when the line carries it.
  struct Case {
    base::Json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"ruc_adquirente", "20100000777"}},
       409,
       "Seleccione una empresa activa con RUC válido antes de generar el lote de detracciones"},
      {{{"numero_lote", "1234567"}}, 400, "Lote inválido: número de lote de hasta 6 dígitos"},
      {{{"lineas", base::Json::array({{{"monto", 0}}, {{"monto", 5}, {"periodo", "2026"}}})}},
       400,
       "Lote inválido: Línea 1: El monto debe ser mayor a 0; Línea 2: Periodo inválido (use AAAAMM)"},
      {{{"lineas", base::Json::array({{{"monto", "5"}}})}}, 400, "Lote inválido: \"monto\" debe ser un número"},
      {{{"lineas", base::Json::array({{{"monto", 0.49}, {"periodo", "202601"}, {"cuenta_bn", "00123456789"}},
                                      {{"monto", 5},
                                       {"periodo", "202601"},
                                       {"ruc_proveedor", "20100000001"},
                                       {"nombre_adquiriente", "PROVEEDOR SAC"},
                                       {"cuenta_bn", "00000000000"}}})}},
       400,
       "Lote inválido: Línea 1: El monto de S/ 0.49 se redondea a S/ 0: el depósito se hace en soles enteros; "
       "Línea 2: Falta la cuenta del Banco de la Nación del proveedor 20100000001 (PROVEEDOR SAC)"},
  };
  for (const auto& c : refusals) {
    Answer r = rig->Post("/api/detracciones/batch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body["error"], c.error) << c.body.dump();
  }
  // Only the prefix is compared, so the rest of the message may change freely.
  Answer bad = rig->Call("POST", "/api/detracciones/batch", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body["error"].get<std::string>().starts_with("Lote inválido: ")) << bad.raw;
}

}  // namespace
}  // namespace qv::detracciones
