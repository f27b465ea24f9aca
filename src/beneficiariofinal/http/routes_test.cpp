/*
 * Drives both routes through a test server and checks statuses, JSON members and error texts.
 * Evaluate needs no company, so its calls stand alone. The export test depends on its order: it
 * first asks with no company, then adds and activates one, and the later calls rely on that
 * session.
 */
#include <gtest/gtest.h>

#include "beneficiariofinal/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::beneficiariofinal {
namespace {

using api::testrig::Answer;

class BeneficiarioFinalRoutesTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so a company activated in one test is not
  // there in the other.
  std::unique_ptr<api::testrig::Rig> rig =
      std::make_unique<api::testrig::Rig>(api::testrig::RigOptions{.calendar = false});
};

TEST_F(BeneficiarioFinalRoutesTest, Evaluate) {
  // Zero in both UIT members passes the range check and leads to the table's latest UIT: 2,000,000
  // / 5,500 = 363.636..., shown as 363.64.
  Answer a = rig->Post("/api/beneficiario-final/evaluate", {{"ingresos_netos", 2000000}, {"uit", 0}, {"valor_uit", 0}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["obligado"], true);
  EXPECT_EQ(a.body["es_obligado"], true);
  EXPECT_EQ(a.body["tramo"], "Tramo III — Más de 300 UIT hasta 500 UIT");
  EXPECT_EQ(a.body["uit_calculada"], 363.64);
  EXPECT_EQ(a.body["ingresos_en_uit"], "363.64");
  // Exactly 300 UIT does not oblige. "uit" is left out here, so "valor_uit" is the one used.
  Answer v = rig->Post("/api/beneficiario-final/evaluate", {{"ingresos_netos", 1650000}, {"valor_uit", 5500}});
  EXPECT_EQ(v.body["ingresos_en_uit"], "300.00");
  EXPECT_EQ(v.body["obligado"], false);
  // With 5,500 the answer would be 0.18, so "10.00" shows which of the two was taken.
  Answer u =
      rig->Post("/api/beneficiario-final/evaluate", {{"ingresos_netos", 1000}, {"uit", 100}, {"valor_uit", 5500}});
  EXPECT_EQ(u.body["ingresos_en_uit"], "10.00");  // "uit" first
  // Sent as raw text because the body has to be broken JSON.
  Answer bad = rig->Call("POST", "/api/beneficiario-final/evaluate", "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body["error"].get<std::string>().starts_with("Datos inválidos: "));
  EXPECT_EQ(rig->Call("GET", "/api/beneficiario-final/evaluate").status, 405);
}

TEST_F(BeneficiarioFinalRoutesTest, Export) {
  const base::Json owners = base::Json::array({{{"tipo_doc", "01"},
                                                {"num_doc", "12345678"},
                                                {"apellido_paterno", "PÉREZ"},
                                                {"apellido_materno", "SOTO"},
                                                {"nombres", "ANA"},
                                                {"fecha_nacimiento", "1980-12-31"},
                                                {"pais_residencia", "PE"},
                                                {"nacionalidad", "PE"},
                                                {"criterio", "01"},
                                                {"porcentaje_participacion", 60},
                                                {"fecha_determinacion", "2026-01-15"}}});
  // Has to run before the company below is added: with no RUC in the body and no active company
  // there is nothing to export for.
  Answer none = rig->Post("/api/beneficiario-final/export", {{"periodo", "202601"}, {"beneficiarios", owners}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "Seleccione una empresa activa con RUC válido antes de exportar el Formulario 3800");

  const auto id = rig->AddCompany("20999999999", "EMPRESA");
  // Adding the company puts it in the store; activating it makes it the one an empty "ruc" stands
  // for.
  rig->server->Workspace().activateCompanySession(id, "20999999999", "EMPRESA");
  Answer a =
      rig->Post("/api/beneficiario-final/export", {{"ruc", ""}, {"periodo", "2026-01"}, {"beneficiarios", owners}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["nombre_archivo"], "RP_20999999999_202601.txt");
  // The owner gives no estado_civil or tipo_propiedad, so both columns hold the default "01". The
  // "criterio" sent does not appear in the line.
  EXPECT_EQ(a.body["contenido"], "01|12345678|PE|PÉREZ|SOTO|ANA|PE|31/12/1980|01|01|60.00|15/01/2026|\r\n");
  EXPECT_EQ(a.body["total_filas"], 1);
  EXPECT_TRUE(a.body["errores"].is_null());

  // No "periodo" at all: the file name falls back to the month of the server's clock.
  Answer current = rig->Post("/api/beneficiario-final/export", {{"beneficiarios", owners}});
  EXPECT_EQ(current.body["nombre_archivo"], "RP_20999999999_202508.txt");  // the rig's month

  // A well-formed RUC that is not among the account's companies is refused, even though another
  // company is active.
  Answer foreign = rig->Post("/api/beneficiario-final/export", {{"ruc", "20100000777"}, {"beneficiarios", owners}});
  EXPECT_EQ(foreign.status, 409);

  // A missing number and a blank one count alike. As no line remains, the row errors become the
  // error text, joined by "; ".
  Answer noDocs = rig->Post("/api/beneficiario-final/export",
                            {{"beneficiarios", base::Json::array({{{"nombres", "A"}}, {{"num_doc", " "}}})}});
  EXPECT_EQ(noDocs.status, 400);
  EXPECT_EQ(noDocs.body["error"], "Fila 1: falta número de documento; Fila 2: falta número de documento");
}

}  // namespace
}  // namespace qv::beneficiariofinal
