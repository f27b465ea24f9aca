// The SIRE pass-through routes through the route table, against the fake
// SIRE's services.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "support/sire_test_rig.h"

namespace qv::sire {
namespace {

using siretest::kRUC;
using siretest::SireRig;

// Drives HTTP requests through a fake-backed rig and compares statuses, JSON answers and raw
// bytes. SetUp switches the fake's services on and gives it two periods, 202401 not presented and
// 202402 presented, and the tests lean on that difference to tell an accepted change from a 409.
// GoogleTest builds a fresh fixture for each test, so a session cleared or a request counted in
// one test can't reach another. Within a test the rig is shared, so requests run in order against
// the same state.
class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.rig.sire.EnableServices();
    // Both codes get the same two rows, so a period has the same state whichever code a route
    // looks up: 202401 is open to changes and 202402 counts as presented.
    r_.rig.sire.SetPeriodRows("080000", {{"202401", "0", "No presentado"}, {"202402", "1", "Presentado"}});
    r_.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}, {"202402", "1", "Presentado"}});
  }
  SireRig r_;
};

// Table test: each row is one request with its expected status and one key of the JSON answer.
// Presented period 202402 refuses delete_registered and update_fv0621_rce with 409, yet still
// answers query_fv0621_rce and the adjustments with 200, so the block belongs to the action, not
// to the period alone.
TEST_F(PassThroughTest, EachRouteAnswers) {
  const std::string kPresented = "El registro ya está presentado en SUNAT; consulte el registro generado";
  struct Case {
    std::string method, target, body;
    int status;
    std::string key;   // a key of the answer to look at
    base::Json value;  // its value; null: only present
  };
  // Some inputs are untidy on purpose. " ELIMINAR_REGISTRADO " with book "rce" must be accepted
  // despite its spaces and case, and " Bulk_TC_RVIE " must run yet come back in "action" exactly
  // as sent. The type "%20NADA" is decoded, trimmed and lowercased, so its error quotes «nada».
  for (
      const auto& c : std::vector<Case>{
          {"GET", "/api/sire/preliminaries?period=202401", "", 200, "data",
           base::Json{{"registros", base::Json::array()}, {"numTicket", "SVC-1"}}},
          {"POST", "/api/sire/preliminaries", R"({"action":"borrar","book":"RCE","period":"202401"})", 400, "error",
           "Acción inválida; use delete_elaboration o delete_registered"},
          {"POST", "/api/sire/preliminaries",
           R"({"action":"delete_registered","book":"RCE","period":"202402","id":"7"})", 409, "error", kPresented},
          {"POST", "/api/sire/preliminaries",
           R"({"action":" ELIMINAR_REGISTRADO ","book":"rce","period":"202401","id":"7"})", 200, "data", nullptr},
          {"GET", "/api/sire/tickets?per_ini=202401&download=true", "", 200, "data", nullptr},
          {"POST", "/api/sire/tickets", R"({"book":"RVIE","period":"202401","report_kind":"RVIE_AJUSTE"})", 200,
           "num_ticket", "SVC-1"},
          {"POST", "/api/sire/stage2/operations",
           R"({"action":" Bulk_TC_RVIE ","book":"RCE","period":"202401","mass_tc":[{"fecEmision":"15/01/2024","codMoneda":"USD","mtoTipoCambio":"3.750","mtoCambioMonedaExt":"1"}]})",
           200, "action", " Bulk_TC_RVIE "},
          {"POST", "/api/sire/stage2/operations", R"({"action":"query_fv0621_rce","period":"202402"})", 200, "data",
           nullptr},
          {"POST", "/api/sire/stage2/operations",
           R"({"action":"update_fv0621_rce","period":"202402","fv0621_field":"rcf","fv0621_value":1.5})", 409, "error",
           kPresented},
          {"POST", "/api/sire/stage2/operations", R"({"action":"exclude_rvie_voucher","vouchers":{}})", 400, "error",
           "Solicitud inválida: \"vouchers\" debe ser una lista"},
          {"GET", "/api/sire/adjustments/manage?period=202402&download=yes", "", 200, "data", nullptr},
          {"POST", "/api/sire/adjustments/manage", R"({"action":"request_rvie_ticket","period":"202402"})", 200,
           "num_ticket", "SVC-1"},
          {"POST", "/api/sire/adjustments/manage", R"({"action":"otra","period":"202402"})", 400, "error",
           "Acción de ajustes posteriores inválida"},
          {"GET", "/api/sire/reports?type=%20NADA", "", 400, "error", "Tipo de reporte SIRE inválido: «nada»"},
          {"GET", "/api/sire/reports?type=", "", 400, "error", "Indique el tipo de reporte SIRE"},
          {"GET", "/api/sire/reports?type=inconsistency_summary&period=202401", "", 200, "data", nullptr},
          {"GET", "/api/sire/reports?type=estadistico&period=202401&ruc=20600000001", "", 403, "error",
           "Solo puede consultar reportes de la empresa activa"},
          {"GET", "/api/sire/reports?type=cumplimiento_pdf&period=202401&format=json", "", 200, "text_preview", ""},
          {"PUT", "/api/sire/summary", "", 405, "error", "Método no permitido"},
      }) {
    auto a = r_.rig.Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << a.raw;
    // Has to come before the lookup below: operator[] on a mutable JSON object inserts a null for
    // a missing key, which would hide the absence behind a value mismatch. Being an ASSERT, it
    // also ends the whole table at the first missing key.
    ASSERT_TRUE(a.body.contains(c.key)) << c.target << " " << a.raw;
    // A null in the table skips the comparison, but an empty string does not: the "text_preview"
    // row really demands "".
    if (!c.value.is_null()) {
      EXPECT_EQ(a.body[c.key], c.value) << c.target << " " << c.body;
    }
  }
}

// A stage-2 request the caller got wrong is answered 400 before anything,
// the period's state included, is asked of SUNAT.
TEST_F(PassThroughTest, Stage2MistakesAskNothing) {
  // A fragment without outer braces, spliced into a body after its comma and closed with "}". Its
  // row is one that the bulk action accepts in the table test above, which leaves the malformed
  // period "2024-01" to explain the 400.
  const std::string mass =
      R"("mass_tc":[{"fecEmision":"15/01/2024","codMoneda":"USD","mtoTipoCambio":"3.750","mtoCambioMonedaExt":"1"}])";
  // The unknown action "Otra" is sent for both the open and the presented period and must give the
  // same 400; a 409 for 202402 would mean the period's state was looked at first.
  struct Case {
    std::string body, error;  // error: the start of the answer's text
  } cases[] = {
      {R"({"action":"Otra","book":"RVIE","period":"202401"})", "Acción de Etapa 2 desconocida: «Otra»"},
      {R"({"action":"Otra","book":"RVIE","period":"202402"})", "Acción de Etapa 2 desconocida: «Otra»"},
      {R"({"action":"  ","book":"RVIE","period":"202401"})", "Indique la acción de Etapa 2"},
      {R"({"action":"bulk_tc_rvie","period":"2024-01",)" + mass + "}", "Libro o periodo inválido"},
      {R"({"action":"bulk_tc_rvie","period":"202401","mass_tc":[]})", ""},
      {R"({"action":"single_tc_rvie","period":"202401"})", ""},
      {R"({"action":"update_fv0621_rce","period":"202401","fv0621_field":"otro","fv0621_value":1})", ""},
      {R"({"action":"exclude_rvie_voucher","period":"202401"})", ""},
      {R"({"action":"delete_nodom_vouchers","period":"202401","vouchers":[]})", ""},
      {R"({"action":"delete_proposal_vouchers","book":"XX","period":"202401","vouchers":[{"codCar":"1"}]})", ""},
      {R"({"action":"delete_preliminary_vouchers","book":"RCE","period":"202401","vouchers":[]})", ""},
      {R"({"action":"query_fv0621_rce","period":"24"})", ""},
      {R"({"action":"exclude_rvie_voucher","vouchers":{}})", "Solicitud inválida"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so the check compares against this request alone and not against
    // traffic from SetUp or earlier cases.
    const size_t before = r_.rig.sire.Server().Received().size();
    auto a = r_.rig.Call("POST", "/api/sire/stage2/operations", c.body);
    EXPECT_EQ(a.status, 400) << c.body << "\n" << a.raw;
    ASSERT_TRUE(a.body.contains("error")) << a.raw;
    // Every string starts with "", so cases with an empty expected text check just the status, the
    // presence of a string error and the unchanged request count.
    EXPECT_TRUE(a.body["error"].get<std::string>().starts_with(c.error)) << a.raw;
    EXPECT_EQ(r_.rig.sire.Server().Received().size(), before) << c.body;
  }
}

// Checks one report in its two forms, raw PDF bytes and base64 inside JSON, then the capabilities
// answer with and without an active company.
TEST_F(PassThroughTest, FilesAndCatalogue) {
  auto pdf = r_.rig.Call("GET", "/api/sire/reports?type=cumplimiento_pdf&book=rce&period=202401");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.raw, "%PDF-1.4 reporte de prueba");
  auto json = r_.rig.Call("GET", "/api/sire/reports?type=cumplimiento_pdf&period=202401&format=json");
  EXPECT_EQ(base::Base64Decode(json.body["content_base64"].get<std::string>()).value(), "%PDF-1.4 reporte de prueba");
  // The request names no book, and the file name shows that it falls back to rvie.
  EXPECT_EQ(json.body["file_name"], "reporte-cumplimiento-rvie-202401.pdf");

  auto get = r_.rig.Call("GET", "/api/sire/capabilities");
  // Must sit between the two calls: equal raw answers then prove that the catalogue depends
  // neither on the active company nor on GET versus POST.
  r_.server().clearActiveCompanySession();
  auto post = r_.rig.Call("POST", "/api/sire/capabilities", "{}");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.raw, post.raw);
  EXPECT_EQ(get.body["stages"].size(), 4u);
  // Pins the key order too. A JSON object that sorts its keys would put "stages" before "success"
  // and fail here.
  EXPECT_EQ(get.body.begin().key(), "success");
  // Relies on the session still being cleared: the answer is 409, whereas PUT on the summary route
  // with a company active gives 405 in the table test.
  EXPECT_EQ(r_.rig.Call("PUT", "/api/sire/tickets").status, 409);
}

}  // namespace
}  // namespace qv::sire
