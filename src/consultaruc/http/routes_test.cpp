// The lookup endpoint through the route table and the session guard: the
// lookup service, then the workspace's register, then the account's own
// companies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "buencontribuyente/http/routes.h"
#include "buencontribuyente/register.h"
#include "consultaruc/http/routes.h"
#include "fakes/lookup_fake.h"
#include "support/api_test_rig.h"

namespace qv::consultaruc {

using api::RouteGroup;

namespace {

using api::testrig::Rig;
using api::testrig::RigOptions;

// Wires the endpoint to two local servers: lookup plays the lookup service, and site offers the
// register as a zip with a single row.
struct ConsultaEndpoint : ::testing::Test {
  ConsultaEndpoint() {
    site.Script("GET", std::string(buencontribuyente::kRegisterPath),
                {{200,
                  {},
                  fakes::BuildZip({{"p.txt", "20600000001|PADRON SOLO S.A.C.|01/01/2024|R.S. 7\n"}}),
                  "application/zip"}});
  }

  // The lambdas capture the fixture and use its servers and cache, so the fixture has to outlive
  // the rig made from these options.
  RigOptions options() {
    RigOptions o;
    o.calendar = false;
    o.services = [this](api::ServerServices& svc, const std::shared_ptr<db::Database>&,
                        const std::filesystem::path& dir) {
      svc.Shared.GoodTaxpayers = std::make_shared<buencontribuyente::Registers>(buencontribuyente::ServiceOptions{
          .folder = dir.string(), .url = site.URL() + std::string(buencontribuyente::kRegisterPath)});
      // The route group takes its address from these settings, which is what points it at the
      // fake.
      svc.Shared.settings.hosts.Set(net::Host::kLookup, lookup.URL());
    };
    o.groups = [this](const std::filesystem::path&) {
      // Uses the fixture's own cache, so its size can be checked and no other test's answers show
      // up. The second group provides the check path that loads the register.
      return std::vector<RouteGroup>{ConsultaDocumentoRoutes({.cache = &cache}),
                                     buencontribuyente::BuenContribuyenteRoutes()};
    };
    return o;
  }

  fakes::LookupFake lookup;
  fakes::FakeServer site;
  consultaruc::DocCache cache;
};

TEST_F(ConsultaEndpoint, AnswersAndErrors) {
  Rig rig(options());
  // The answer has no activity, so the expected text below holds the one guessed from
  // "TECNOLOGIA".
  lookup.Set("v1ruc", "20100047213", R"({"nombre":"TECNOLOGIA ANDINA SAC","estado":"ACTIVO"})");
  lookup.Set("v2dni", "45678912", R"({"nombres":"ANA","apellidoPaterno":"QUISPE","apellidoMaterno":"ROJAS"})");

  // The encoded blanks around the number are trimmed before its length is checked.
  auto ruc = rig.Call("GET", "/api/consulta/documento?numero=%2020100047213%20");
  ASSERT_EQ(ruc.status, 200) << ruc.raw;
  // Exactly these keys, in this order: no name parts, no activity flags.
  EXPECT_EQ(
      ruc.raw,
      R"({"success":true,"tipo_documento":"RUC","documento":"20100047213","razon_social":"TECNOLOGIA ANDINA SAC",)"
      R"("estado":"ACTIVO","condicion":"","direccion":"","ubigeo":"","departamento":"","provincia":"","distrito":"",)"
      R"("actividad_economica":"6201 - ACTIVIDADES DE PROGRAMACIÓN INFORMÁTICA Y CONSULTORÍA TI",)"
      R"("es_agente_retencion":false,"es_buen_contribuyente":false,"fuente":"SUNAT Padrón Oficial"})"
      "\n");

  // The second path with POST reaches the same handler, and the number is still read from the
  // query.
  auto dni = rig.Call("POST", "/api/consulta-ruc?numero=45678912");
  ASSERT_EQ(dni.status, 200) << dni.raw;
  EXPECT_EQ(dni.body["razon_social"], "QUISPE ROJAS ANA");
  EXPECT_EQ(dni.body["fuente"], "RENIEC / Padrón Oficial");
  // A DNI answer has the same fifteen keys as a RUC answer; the name parts are not among them.
  EXPECT_EQ(dni.body.size(), 15u);

  // No parameter, an empty one, and 3, 10 and 12 digits: all of them fail the length check.
  for (const char* bad : {"", "?numero=", "?numero=123", "?numero=1234567890", "?numero=123456789012"}) {
    auto a = rig.Call("GET", std::string("/api/consulta/documento") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body["error"], "El documento debe tener 11 dígitos para RUC o 8 para DNI");
  }
  // A DNI has no fallback, so the lookup's failure goes straight to the caller as a 502.
  auto noDni = rig.Call("GET", "/api/consulta/documento?numero=87654321");
  EXPECT_EQ(noDni.status, 502);
  EXPECT_EQ(noDni.body["error"],
            "no se pudo consultar el DNI 87654321 en el padrón oficial en este momento; ingrese el nombre manualmente");
  // Unknown to the service, the register and the company store, so the lookup's own error survives
  // both fallbacks.
  auto noRuc = rig.Call("GET", "/api/consulta/documento?numero=20999999999");
  EXPECT_EQ(noRuc.status, 502);
  EXPECT_EQ(noRuc.body["error"],
            "no se pudo consultar el RUC 20999999999 en el padrón oficial en este momento; ingrese la razón social "
            "manualmente");

  // The service knows this number, so the 401 is due to the missing session alone.
  auto noSession = rig.Call("GET", "/api/consulta/documento?numero=20100047213", "", false);
  EXPECT_EQ(noSession.status, 401);
}

// Each number is known in a different place, so the source in the answer shows which step supplied
// the name.
TEST_F(ConsultaEndpoint, RegisterAndCompanyFallbacks) {
  Rig rig(options());
  lookup.Set("v1ruc", "20100047213", R"({"nombre":"MINERA LISTADA SA"})");
  // The first company belongs to the account that makes the calls, the second to another account.
  rig.AddCompany("20700000002", "MI PROPIA EMPRESA SAC");
  rig.AddCompany("20800000003", "EMPRESA DE OTRA CUENTA", true, "otra@cuenta.pe");

  // The check loads the register from the site: the zip of the fixture has one row.
  ASSERT_EQ(rig.Call("POST", "/api/buen-contribuyente/check").body["total_padron"], 1);
  // The new file adds the RUC that the lookup service knows too, so that one number is found in
  // both places.
  site.Script("GET", std::string(buencontribuyente::kRegisterPath),
              {{200,
                {},
                fakes::BuildZip({{"p.txt",
                                  "20600000001|PADRON SOLO S.A.C.|01/01/2024|R.S. 7\n"
                                  "20100047213|MINERA LISTADA SA|01/01/2024|R.S. 8\n"}}),
                "application/zip"}});
  // A total of 2 proves that the second file was taken in; the lookups below depend on it.
  ASSERT_EQ(rig.Call("POST", "/api/buen-contribuyente/check").body["total_padron"], 2);

  auto listed = rig.Call("GET", "/api/consulta/documento?numero=20100047213");
  // The service gave a name, so the register adds only its flag and the source remains the
  // service's.
  EXPECT_EQ(listed.body["fuente"], "SUNAT Padrón Oficial");
  EXPECT_EQ(listed.body["es_buen_contribuyente"], true);

  auto reg = rig.Call("GET", "/api/consulta/documento?numero=20600000001");
  ASSERT_EQ(reg.status, 200) << reg.raw;
  // The service does not know this RUC, so both the name and the flag come from the register's
  // row.
  EXPECT_EQ(reg.body["razon_social"], "PADRON SOLO S.A.C.");
  EXPECT_EQ(reg.body["fuente"], "SUNAT Padrón Buenos Contribuyentes");
  EXPECT_EQ(reg.body["es_buen_contribuyente"], true);
  // The register fallback fills neither the state nor the activity; unlike a service answer, it
  // gets no guess from the name.
  EXPECT_EQ(reg.body["estado"], "");
  EXPECT_EQ(reg.body["actividad_economica"], "");

  auto own = rig.Call("GET", "/api/consulta/documento?numero=20700000002");
  ASSERT_EQ(own.status, 200) << own.raw;
  // Found neither by the service nor in the register, so the company store is the last source, and
  // the good-taxpayer flag stays false.
  EXPECT_EQ(own.body["razon_social"], "MI PROPIA EMPRESA SAC");
  EXPECT_EQ(own.body["fuente"], "Directorio Local de Empresas");
  EXPECT_EQ(own.body["es_buen_contribuyente"], false);

  // Another account's company is not this account's directory.
  EXPECT_EQ(rig.Call("GET", "/api/consulta/documento?numero=20800000003").status, 502);
  // Fallbacks are not cached: only the lookup service's answers are.
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace qv::consultaruc
