/*
 * Drives the export route through a test server with a fake SIRE behind it. The first test covers
 * requests turned away before a package exists, and the empty package. The fixture's tests then
 * follow the two-step upload: one export gives the digest, a later one sends it back with the
 * phrase. Besides the answers, they count the requests that reached the fake, which proves that a
 * refused upload sent nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/hash.h"
#include "nodomiciliados/http/routes.h"
#include "support/sire_test_rig.h"

namespace qv::nodomiciliados {
namespace {

using api::testrig::Answer;
using base::Json;
using siretest::kRUC;

// The address the fake sees for an upload; Uploads() counts the POST requests to it.
constexpr const char* kPreliminarReceiver =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpreliminar/web/preliminar/upload";

// One valid record with its own exchange rate, 3.5, which differs on purpose from the 3.75 that
// Export puts in the body.
Json items() {
  return Json::array({Json{{"fecha_emision", "2025-07-03"},
                           {"numero_cpe", "INV-1"},
                           {"importe_total", 100},
                           {"moneda", "USD"},
                           {"tipo_cambio", 3.5},
                           {"razon_social", "CLOUD INC"}}});
}

TEST(NoDomRoutes, Refusals) {
  api::testrig::Rig rig(api::testrig::RigOptions{.calendar = false});
  struct Case {
    const char* method;
    std::string body;
    int status;
    const char* error;
  } before[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", R"({"items":[]})", 409,
       "Seleccione una empresa activa con RUC válido antes de generar el paquete de No Domiciliados"},
      // A RUC the account does not hold is named as such.
      {"POST", R"({"ruc":"20100047223","items":[]})", 409,
       "El RUC 20100047223 no es una de las empresas de su cuenta; elija una de sus empresas antes de generar el "
       "paquete de No Domiciliados"},
      {"POST", R"({"enviar_sunat":"si"})", 400, "Datos inválidos: \"enviar_sunat\" debe ser verdadero o falso"},
  };
  // These run while no company is active, so a request without a RUC cannot be resolved and gets
  // 409. The wrongly typed flag gets 400 because the body is read before the company is looked up.
  for (const auto& c : before) {
    Answer a = rig.Call(c.method, "/api/sire/nodom/export", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  const auto id = rig.AddCompany("20100066603", "MI EMPRESA SAC");
  rig.server->Workspace().activateCompanySession(id, "20100066603", "MI EMPRESA SAC");
  // Both records fail, so none is left and the answer is 400 with the messages joined. The service
  // counts records from 1, and the second fails for being in EUR without a rate.
  Answer all =
      rig.Post("/api/sire/nodom/export",
               Json{{"items", Json::array({Json{{"numero_cpe", ""}}, Json{{"numero_cpe", "X"}, {"moneda", "EUR"}}})}});
  EXPECT_EQ(all.status, 400);
  EXPECT_EQ(all.body["error"], "Registro 1: Falta número de comprobante; Registro 2: Falta tipo de cambio");

  // No records and no errors is a valid request. The file name tells it apart: the digit before
  // the last two is 0 here and 1 in the package with a record.
  Answer empty = rig.Post("/api/sire/nodom/export", Json{{"periodo", "202507"}, {"items", Json::array()}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["nombre_zip"], "LE2010006660320250700080500001012.zip");
  EXPECT_TRUE(empty.body["errores"].is_null());
  EXPECT_EQ(empty.body["contenido_txt"], "");
  EXPECT_FALSE(empty.body.contains("sunat_error"));
}

class NoDomUploadTest : public ::testing::Test {
 protected:
  // Keys in extra replace those of the default body, so a case states only what it changes. The
  // period is written with a dash to make the route normalize it.
  Answer Export(Json extra = Json::object()) {
    Json body = {{"periodo", "2025-07"}, {"tipo_cambio", 3.75}, {"items", items()}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return r.rig.Post("/api/sire/nodom/export", body);
  }
  size_t Uploads() { return r.rig.sire.Requests("POST", kPreliminarReceiver).size(); }
  siretest::SireRig r;
};

TEST_F(NoDomUploadTest, PackageIsStableAndItsDigestIsSent) {
  // Two builds of the same data must match byte for byte; otherwise the digest from the first
  // request could never confirm the second.
  Answer a = Export(), b = Export();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["zip_base64"], b.body["zip_base64"]);
  auto zip = base::Base64Decode(a.body["zip_base64"].get<std::string>());
  ASSERT_TRUE(zip);
  EXPECT_EQ(a.body["sha256_zip"], base::Sha256Hex(*zip));
  // 100 USD at the record's own rate of 3.5 is 350; the body's rate would have given 375. The tax
  // of 63 is 18% of 350.
  EXPECT_EQ(a.body["total_adquisicion"], 350.0);
  EXPECT_EQ(a.body["total_igv"], 63.0);
  EXPECT_EQ(a.body["nombre_txt"], std::string("LE") + kRUC + "20250700080500001112.txt");
}

TEST_F(NoDomUploadTest, UploadNeedsPhraseDigestCompanyAndOpenPeriod) {
  const std::string digest = Export().body["sha256_zip"];
  // The period is open from the start, so the refusals below come from the route's own checks and
  // not from SUNAT's state.
  r.rig.sire.SetPeriodRows("080000", {{"202507", "0", "No presentado"}});
  // Each row fails at a different check of upload. The other company's RUC is caught first, before
  // its phrase and digest are looked at.
  struct Case {
    const char* name;
    Json extra;
    const char* error;
  } refused[] = {
      {"no phrase",
       {{"enviar_sunat", true}, {"sha256_zip", digest}},
       "La confirmación escrita debe ser 'REGISTRAR NODOM 202507'"},
      {"stale digest",
       {{"enviar_sunat", true}, {"confirmacion", "REGISTRAR NODOM 202507"}, {"sha256_zip", std::string(64, 'a')}},
       "Los datos cambiaron después de preparar el paquete; vuelva a generarlo"},
      {"another company's RUC",
       {{"enviar_sunat", true},
        {"ruc", "20100066603"},
        {"confirmacion", "REGISTRAR NODOM 202507"},
        {"sha256_zip", digest}},
       "La empresa activa no coincide con el RUC del paquete SIRE"},
  };
  // The account must own this company, or the request would end with 409 before a package is
  // built. It is added but not made active.
  r.rig.AddCompany("20100066603", "OTRA SAC");
  for (const auto& c : refused) {
    Answer a = Export(c.extra);
    // A refused upload still answers 200, as the package itself was built.
    ASSERT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body["sunat_error"], c.error) << c.name;
    EXPECT_FALSE(a.body.contains("sunat_upload")) << c.name;
  }
  EXPECT_EQ(Uploads(), 0u);

  // Confirmed: the package goes up as a preliminary of the purchases register.
  fakes::FakeSIRE::Ticket t;
  t.number = "20250700000077";
  t.processCode.clear();
  t.informed = 1;
  t.errors = 0;
  fakes::FakeSIRE::TUSOptions tus;
  tus.ticketsOnComplete = {t};
  r.rig.sire.EnableTUS(tus);
  // The digest goes back in capitals to show that letter case does not matter.
  Answer ok = Export(
      {{"enviar_sunat", true}, {"confirmacion", "REGISTRAR NODOM 202507"}, {"sha256_zip", base::ToUpperASCII(digest)}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.body.contains("sunat_error")) << ok.raw;
  EXPECT_EQ(ok.body["sunat_upload"]["process_code"], "56");
  EXPECT_EQ(ok.body["sunat_upload"]["ticket"], "20250700000077");
  EXPECT_EQ(Uploads(), 1u);
  // The fake received exactly the bytes that the answer offers for download.
  EXPECT_EQ(r.rig.sire.Uploaded(), *base::Base64Decode(ok.body["zip_base64"].get<std::string>()));
  // The metadata carries the period without its dash, and the names of both the ZIP and the text
  // inside it.
  auto meta = r.rig.sire.UploadMetadata();
  EXPECT_EQ(meta["codProceso"], "56");
  EXPECT_EQ(meta["perTributario"], "202507");
  EXPECT_EQ(meta["numRuc"], kRUC);
  EXPECT_EQ(meta["codTipoCorrelativo"], "01");
  EXPECT_EQ(meta["filename"], ok.body["nombre_zip"]);
  EXPECT_EQ(meta["nomArchivoImportacion"], ok.body["nombre_txt"]);

  // A presented period: SUNAT's refusal, nothing sent.
  r.rig.sire.SetPeriodRows("080000", {{"202507", "1", "Presentado"}});
  Answer presented =
      Export({{"enviar_sunat", true}, {"confirmacion", "REGISTRAR NODOM 202507"}, {"sha256_zip", digest}});
  EXPECT_EQ(presented.body["sunat_error"], "El registro ya está presentado en SUNAT; consulte el registro generado");
  EXPECT_FALSE(presented.body.contains("sunat_upload"));
  EXPECT_EQ(Uploads(), 1u);
}

}  // namespace
}  // namespace qv::nodomiciliados
