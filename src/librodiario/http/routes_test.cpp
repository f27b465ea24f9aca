/*
 * Exercises POST /api/libro-diario/generate end to end through a test rig, checking the JSON
 * answer, the PLE text and the stored snapshot. Vouchers reach the journal in two ways: as
 * "documentos" in the request, or as SIRE proposals bound to the workspace, which are gathered
 * with RCE ahead of RVIE. That order fixes the entry numbers and array indexes the assertions rely
 * on. A company has to be activated before anything can be generated, so the tests that expect a
 * journal do this first. Expected amounts are worked out by hand in soles.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "librodiario/http/routes.h"
#include "sire/row/proposal_item.h"
#include "support/api_test_rig.h"

namespace qv::librodiario {

using api::proposalBinding;

namespace {

using api::testrig::Answer;
using base::Json;

// kRUC is the company the fixture activates. kOtherRUC is not added to the account here, so it
// serves both as a RUC to refuse and as the owner of proposals that gathering must skip.
constexpr const char* kRUC = "20100066603";
constexpr const char* kOtherRUC = "20100047223";

// Amounts are passed as text because a recorded row holds text, so each test also goes through the
// amount parsing. The row is always F001-10 dated 15/03/2024 with no currency, which posts as
// soles; tests that need something else overwrite the fields afterwards.
sirerow::ProposalItem item(std::string tipo, std::string bi, std::string igv, std::string total) {
  sirerow::ProposalItem it;
  it.Tipo = std::move(tipo);
  it.Serie = "F001";
  it.Numero = "10";
  it.Fecha = "15/03/2024";
  it.RUC = "20999999991";
  it.RazonSocial = "PROVEEDOR SAC";
  it.BIGravada = std::move(bi);
  it.IGV = std::move(igv);
  it.ImporteTotal = std::move(total);
  return it;
}

// GoogleTest builds a new fixture for each TEST_F, so proposals bound in one test are not seen by
// the next. Within a test they persist from call to call.
class LibroDiarioRoutesTest : public ::testing::Test {
 protected:
  // Adding the company to the account and activating it are separate steps; gathering compares the
  // active RUC with the RUC on each proposal.
  void Activate() {
    const auto id = rig.AddCompany(kRUC, "MI EMPRESA SAC");
    rig.server->Workspace().activateCompanySession(id, kRUC, "MI EMPRESA SAC");
  }
  api::testrig::Rig rig{api::testrig::RigOptions{.calendar = false}};
};

// Activate() is deliberately not called, since the 409 answers depend on there being no active
// company. The last case still gets 400, which shows that the body's types are checked before the
// company is.
TEST_F(LibroDiarioRoutesTest, Refusals) {
  struct Case {
    const char* method;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", "{}", 409, "Seleccione una empresa activa con RUC válido antes de generar el Libro Diario"},
      // A RUC the account does not hold is never taken.
      {"POST", R"({"ruc":"20100047223"})", 409,
       "El RUC 20100047223 no es una de las empresas de su cuenta; elija una de sus empresas antes de generar el "
       "Libro Diario"},
      {"POST", R"({"documentos":[{"total":"100"}]})", 400,
       "Datos inválidos: \"documentos[0].total\" debe ser un número"},
  };
  for (const auto& c : cases) {
    Answer a = rig.Call(c.method, "/api/libro-diario/generate", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  // rfind with position 0 is a starts-with test: only the fixed prefix is pinned, not the JSON
  // parser's own wording after it.
  EXPECT_EQ(rig.Call("POST", "/api/libro-diario/generate", "{").body.value("error", "").rfind("Datos inválidos: ", 0),
            0u);
}

TEST_F(LibroDiarioRoutesTest, FromRecordedProposals) {
  Activate();
  // Nothing recorded, or only another company's record: no entries.
  rig.server->Workspace().BindProposal(
      "RVIE", proposalBinding{kOtherRUC, "202402", "T0", "", "", {item("01", "100", "18", "118")}});
  // The other company's record is for 202402, yet asking for 202403 is no conflict: gathering
  // skips a record by its RUC before it compares periods.
  Answer none = rig.Post("/api/libro-diario/generate", Json{{"periodo", "202403"}, {"formato", "5.2"}});
  ASSERT_EQ(none.status, 200);
  // An empty list of entries is answered as null, not as an empty array.
  EXPECT_TRUE(none.body["asientos"].is_null());
  EXPECT_TRUE(none.body["lineas"].is_null());
  EXPECT_EQ(none.body["total_debe"], 0);
  EXPECT_EQ(none.body["contenido"], "");
  // The name is built even for an empty book: LE, the RUC, 202403, 00, then 050200 for format 5.2,
  // then 001111.
  EXPECT_EQ(none.body["nombre_archivo"], "LE2010006660320240300050200001111.txt");

  rig.server->Workspace().BindProposal(
      "RCE", proposalBinding{kRUC,
                             "202403",
                             "T1",
                             "",
                             "",
                             {item("01", "1,000.00", "180", "1,180.00"), item("07", "-100", "-18", "-118")}});
  // Proposals are looked up by book alone, so this record is the RVIE one seen from here on, not
  // the other company's.
  rig.server->Workspace().BindProposal("RVIE",
                                       proposalBinding{kRUC, "202403", "T2", "", "", {item("01", "", "", "100")}});
  // An empty "documentos" array counts as none posted, so the proposals are still used. The blank
  // period is filled from the first matching record.
  Answer a =
      rig.Post("/api/libro-diario/generate",
               Json{{"periodo", ""}, {"formato", "5.2"}, {"cuenta_gasto", "63111"}, {"documentos", Json::array()}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total_asientos"], 3);
  // The purchase and its credit note give five lines each: cost, IGV, payable and the two
  // destination lines. The sale gives two, so 5 + 5 + 2 = 12.
  EXPECT_EQ(a.body["total_lineas"], 12);
  EXPECT_EQ(a.body["nombre_archivo"], "LE2010006660320240300050200001111.txt");  // the RCE record's period
  const Json& first = a.body["asientos"][0];
  EXPECT_EQ(first["cuo"], "M000001");
  EXPECT_EQ(first["lineas"][0]["cuenta"], "63111");
  // The cost is the total less the IGV, 1,180 - 180 = 1,000, rather than the base column.
  EXPECT_EQ(first["lineas"][0]["debe"], 1000.0);
  // Account 63111 does not start with 60, so the destination pair is 9411 against 7911 instead of
  // 20111 against 6111.
  EXPECT_EQ(first["lineas"][3]["cuenta"], "9411");
  // The credit note reverses: the payable is debited.
  const Json& note = a.body["asientos"][1]["lineas"];
  EXPECT_EQ(note[2]["cuenta"], "4212");
  EXPECT_EQ(note[2]["debe"], 118.0);
  // A sale row without base or IGV: its base is the total less the IGV,
  // and no 0.00 line for the IGV it does not have.
  const Json& sale = a.body["asientos"][2]["lineas"];
  ASSERT_EQ(sale.size(), 2u);
  EXPECT_EQ(sale[1]["cuenta"], "70121");
  EXPECT_EQ(sale[1]["haber"], 100.0);
  EXPECT_EQ(a.body["lineas"].size(), 12u);
  EXPECT_EQ(a.body["total_debe"], a.body["total_haber"]);
  EXPECT_TRUE(a.body["errores"].is_null());
  EXPECT_NE(a.body["contenido"].get<std::string>().find("|M000003|M002|70121|"), std::string::npos);

  // The snapshot is filed under the period taken from the proposals, although the request left it
  // blank.
  auto saved = base::ParseJSON(rig.Scalar(
      "SELECT payload_json FROM workspace_module_snapshots WHERE module_key = 'LIBRO_DIARIO' AND ruc = '20100066603' "
      "AND period = '202403'"));
  ASSERT_TRUE(saved) << "snapshot";
  EXPECT_EQ((*saved)["total_asientos"], 3);
  // The stored payload uses its own keys: numero_asiento and contenido_ple where the answer has
  // cuo and contenido.
  EXPECT_EQ((*saved)["asientos"][0]["numero_asiento"], "M000001");
  EXPECT_EQ((*saved)["contenido_ple"], a.body["contenido"]);
}

// The book carries its vouchers' period: a period that is not the
// proposals' is refused naming both, and so are proposals of two periods.
TEST_F(LibroDiarioRoutesTest, PeriodOfTheProposals) {
  Activate();
  // This RCE record stays bound for all the cases; only the RVIE record changes between them.
  rig.server->Workspace().BindProposal(
      "RCE", proposalBinding{kRUC, "202511", "T1", "", "", {item("01", "100.00", "18.00", "118.00")}});
  // RCE is compared first, so 202611 is refused naming RCE, while 202511 passes RCE and is refused
  // at RVIE. With a blank period RCE supplies 202511, and the clash with RVIE's 202510 gets the
  // message about two proposals.
  struct Case {
    std::string periodo;
    std::string rvie;  // the sales proposal's period; empty: none
    int status;
    std::string want;  // the file name, or the refusal
  } cases[] = {
      {"", "", 200, "LE2010006660320251100050200001111.txt"},
      {"2025-11", "202511", 200, "LE2010006660320251100050200001111.txt"},
      {"202611", "", 409,
       "El periodo 202611 no corresponde a los comprobantes de la propuesta RCE, que son del periodo 202511; deje el "
       "periodo en blanco para usar el de la propuesta"},
      {"202511", "202510", 409,
       "El periodo 202511 no corresponde a los comprobantes de la propuesta RVIE, que son del periodo 202510; deje el "
       "periodo en blanco para usar el de la propuesta"},
      {"", "202510", 409,
       "La propuesta RCE es del periodo 202511 y la propuesta RVIE del periodo 202510; un Libro Diario lleva los "
       "comprobantes de un solo periodo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.periodo + "/" + c.rvie);
    // The rig is shared by the cases, so "no sales proposal" is made by binding one of another
    // RUC, which gathering skips. Without it the RVIE record of an earlier case would remain.
    if (c.rvie.empty())
      rig.server->Workspace().BindProposal("RVIE", proposalBinding{kOtherRUC, "202401", "T0", "", "", {}});
    else
      rig.server->Workspace().BindProposal(
          "RVIE", proposalBinding{kRUC, c.rvie, "T2", "", "", {item("01", "100.00", "18.00", "118.00")}});
    Answer a = rig.Post("/api/libro-diario/generate", Json{{"periodo", c.periodo}, {"formato", "5.2"}});
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status != 200) {
      EXPECT_EQ(a.body["error"], c.want);
      continue;
    }
    EXPECT_EQ(a.body["nombre_archivo"], c.want);
    for (const auto& line : base::Split(a.body["contenido"].get<std::string>(), "\r\n")) {
      // Every PLE line ends in \r\n, so the split can leave an empty last piece.
      if (!line.empty()) {
        // The first field is the book's period plus 00, not the voucher's date: these rows are
        // dated March 2024 and still start with 20251100.
        EXPECT_TRUE(line.starts_with("20251100|")) << line;
      }
    }
  }
}

TEST_F(LibroDiarioRoutesTest, PostedDocumentsAndUnbalancedEntries) {
  Activate();
  const Json docs = Json::array({Json{{"libro", "VENTAS"},
                                      {"fecha_emision", "2024-03-15"},
                                      {"tipo_cpe", "01"},
                                      {"serie", "F001"},
                                      {"numero", "1"},
                                      {"base_imponible", 100},
                                      {"igv", 18},
                                      {"total", 120}}});
  Answer a = rig.Post("/api/libro-diario/generate", Json{{"ruc", kRUC}, {"periodo", "2024-03"}, {"documentos", docs}});
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["errores"].size(), 1u);
  EXPECT_EQ(a.body["errores"][0], "Documento F001-1: sus importes suman 118.00 y su total es 120.00; no se registró");
  EXPECT_TRUE(a.body["asientos"].is_null());
  // With no "formato" in the request the book code is 050100, and the period 2024-03 is written as
  // 202403.
  EXPECT_EQ(a.body["nombre_archivo"], "LE2010006660320240300050100001111.txt");
}

// Gathered from SIRE: a sale with a discount, a dollar export and a dollar
// purchase each post a balanced entry in soles.
TEST_F(LibroDiarioRoutesTest, GatheredVouchersBalanceInSoles) {
  Activate();
  // The discounts are written positive but count as reductions: 1,000 + 180 - 100 - 18 = 1,062,
  // which matches the total.
  auto discounted = item("01", "1000.00", "180.00", "1062.00");
  discounted.DescuentoBase = "100.00";
  discounted.DescuentoIGV = "18.00";
  auto exportSale = item("01", "0.00", "0.00", "5000.00");
  exportSale.ValorAdquisiciones = "5000.00";
  exportSale.Moneda = "USD";
  exportSale.TipoCambio = "3.700";
  auto purchase = item("01", "200.00", "36.00", "236.00");
  purchase.Moneda = "USD";
  purchase.TipoCambio = "3.760";
  // A credit note in the discount columns, as the sales register writes it.
  auto note = item("07", "", "", "-236.00");
  note.Serie = "FC01";
  note.Numero = "6";
  // Discounts already written negative keep that sign, so the parts are -200 - 36 = -236 and match
  // the total without any base or IGV.
  note.DescuentoBase = "-200.00";
  note.DescuentoIGV = "-36.00";
  rig.server->Workspace().BindProposal("RCE", proposalBinding{kRUC, "202403", "T1", "", "", {purchase}});
  rig.server->Workspace().BindProposal("RVIE",
                                       proposalBinding{kRUC, "202403", "T2", "", "", {discounted, exportSale, note}});
  // In soles the purchase is 200 x 3.76 = 752.00 plus 36 x 3.76 = 135.36, or 887.36, and the
  // export is 5,000 x 3.7 = 18,500.
  Answer a = rig.Post("/api/libro-diario/generate", Json{{"periodo", "202403"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.body["errores"].is_null()) << a.raw;
  // 887.36 + 752 (destination) + 1,180 + 18,500 + 236.
  EXPECT_DOUBLE_EQ(a.body["total_debe"].get<double>(), 21555.36);
  EXPECT_DOUBLE_EQ(a.body["total_haber"].get<double>(), 21555.36);
  // Entry 0 is the purchase, because RCE is gathered first; the sales follow in the order they
  // were bound.
  const Json& sale = a.body["asientos"][1]["lineas"];
  ASSERT_EQ(sale.size(), 5u);
  EXPECT_EQ(sale[3]["cuenta"], "7411");
  EXPECT_EQ(sale[3]["debe"], 100.0);
  const Json& expo = a.body["asientos"][2]["lineas"];
  ASSERT_EQ(expo.size(), 2u);
  EXPECT_EQ(expo[1]["cuenta"], "70111");
  // The line's amount is in soles, while the PLE text checked next keeps USD as the voucher's
  // currency of origin.
  EXPECT_EQ(expo[1]["haber"], 18500.0);
  EXPECT_NE(a.body["contenido"].get<std::string>().find("|M000003|M002|70111|||USD|"), std::string::npos);
  // FC01-6: Dr 7411 200.00, Dr 40111 36.00, Cr 1212 236.00.
  const Json& fc = a.body["asientos"][3]["lineas"];
  ASSERT_EQ(fc.size(), 3u);
  const Json want = Json::array(
      {Json::array({"1212", 0.0, 236.0}), Json::array({"7411", 200.0, 0.0}), Json::array({"40111", 36.0, 0.0})});
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Json::array({fc[i]["cuenta"], fc[i]["debe"], fc[i]["haber"]}), want[i]) << i;
    EXPECT_EQ(fc[i]["documento_ref"], "FC01-6");
  }
}

// A recorded row whose amount does not read is left out and named, never
// posted with that amount as 0.
TEST_F(LibroDiarioRoutesTest, GatheredRowThatDoesNotReadIsNamed) {
  Activate();
  auto bad = item("01", "100.00", "18.00", "118.00");
  bad.Numero = "11";
  // The other amounts of this row add up to its total, so reading the ISC as 0 would post a
  // balanced entry and hide the problem. The row has to be rejected for the unread amount itself.
  bad.ISC = "1,234";
  rig.server->Workspace().BindProposal(
      "RVIE", proposalBinding{kRUC, "202403", "T1", "", "", {item("01", "100.00", "18.00", "118.00"), bad}});
  Answer a = rig.Post("/api/libro-diario/generate", Json{{"periodo", "202403"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total_asientos"], 1);
  EXPECT_DOUBLE_EQ(a.body["total_debe"].get<double>(), 118.0);
  ASSERT_EQ(a.body["omitidos"].size(), 1u) << a.raw;
  EXPECT_TRUE(
      a.body["omitidos"][0].get<std::string>().starts_with("Documento F001-11: ISC: el importe \"1,234\" es ambiguo"))
      << a.body["omitidos"][0];
}

// Every voucher left out of the book is named with its reason in
// "omitidos"; notes on vouchers that were posted are not among them.
TEST_F(LibroDiarioRoutesTest, VouchersLeftOutAreNamed) {
  Activate();
  auto doc = [](std::string numero, std::string moneda, double tc, double base, double igv, double total) {
    return Json{{"libro", "VENTAS"}, {"fecha_emision", "2024-03-15"},
                {"tipo_cpe", "01"},  {"serie", "F001"},
                {"numero", numero},  {"moneda", moneda},
                {"tipo_cambio", tc}, {"base_imponible", base},
                {"igv", igv},        {"total", total}};
  };
  // Each refused case fails for one reason only: 3,389.83 + 610.17 does make 4,000, so the first
  // is left out for its missing rate and not for its sum.
  struct Case {
    std::string name;
    Json doc;
    std::string omitido;  // empty: posted
    double debe;          // the entry's debit in soles, by hand
  } cases[] = {
      // US$ 4,000 without a rate: out, told.
      {"dólares sin tipo de cambio", doc("1", "USD", 0, 3389.83, 610.17, 4000),
       "Documento F001-1 en USD: sin tipo de cambio válido; no se registró", 0},
      // US$ 118 at 3.75: 375.00 + 67.50 = 442.50.
      {"dólares con tipo de cambio", doc("2", "USD", 3.75, 100, 18, 118), "", 442.50},
      {"partes que no suman", doc("3", "PEN", 0, 100, 18, 120),
       "Documento F001-3: sus importes suman 118.00 y su total es 120.00; no se registró", 0},
      // Only the total: posted, the split told as a note but not as left out.
      {"solo total", doc("4", "PEN", 0, 0, 0, 100), "", 100},
  };
  Json docs = Json::array();
  for (const auto& c : cases) docs.push_back(c.doc);
  // All the cases go in one request, which also checks that a voucher left out does not stop those
  // after it.
  Answer a = rig.Post("/api/libro-diario/generate", Json{{"ruc", kRUC}, {"periodo", "2024-03"}, {"documentos", docs}});
  ASSERT_EQ(a.status, 200) << a.raw;
  Json omitidos = Json::array();
  double debe = 0;
  for (const auto& c : cases) {
    if (!c.omitido.empty()) omitidos.push_back(c.omitido);
    debe += c.debe;
  }
  // Whole arrays are compared, so the order matters too: reasons come in the order of the
  // vouchers. The note on F001-4 must be absent here because that voucher was posted.
  EXPECT_EQ(a.body["omitidos"], omitidos);
  EXPECT_EQ(a.body["total_asientos"], 2);
  // The two posted vouchers give 442.50 + 100.00 = 542.50; those left out add nothing.
  EXPECT_DOUBLE_EQ(a.body["total_debe"].get<double>(), debe);
  EXPECT_EQ(a.body["errores"].size(), 3u);  // the two left out and the split note
}

}  // namespace
}  // namespace qv::librodiario
