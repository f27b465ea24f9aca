// The import search refuses without a RUC and otherwise says the query is
// not available.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "importaciones/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::importaciones {

using api::RouteGroup;

namespace {

using api::testrig::Rig;
using api::testrig::RigOptions;

TEST(ImportacionesSearch, RucOrActiveCompanyThen501) {
  RigOptions o;
  o.calendar = false;
  o.groups = [](const std::filesystem::path&) { return std::vector<RouteGroup>{ImportacionesRoutes()}; };
  Rig rig(o);
  const std::string unavailable =
      "la consulta directa a Aduanet (DAM / Importaciones) aún no se encuentra habilitada en Quorvane 2.0";

  auto none = rig.Call("GET", "/api/importaciones/search?ruc=");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "Seleccione una empresa activa con RUC válido");
  auto given = rig.Call("GET", "/api/importaciones/search?ruc=20100047213&anio_ini=2020&anio_fin=2024");
  EXPECT_EQ(given.status, 501);
  EXPECT_EQ(given.body["error"], unavailable);

  rig.server->Workspace().activateCompanySession(7, "20100047213", "ACTIVA SAC");
  auto active = rig.Call("POST", "/api/importaciones/search");
  EXPECT_EQ(active.status, 501);
  EXPECT_EQ(active.body["success"], false);
  // A RUC given that is none is the caller's mistake, named as such.
  auto shortRUC = rig.Call("POST", "/api/importaciones/search?ruc=2010004721");
  EXPECT_EQ(shortRUC.status, 400);
  EXPECT_EQ(shortRUC.body["error"], "el RUC debe tener 11 dígitos (parámetro \"ruc\")");
  EXPECT_EQ(rig.Call("GET", "/api/importaciones/search", "", false).status, 401);
}

}  // namespace
}  // namespace qv::importaciones
