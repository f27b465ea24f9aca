/*
 * Sends the card route bad input, an empty card and a small first-in-first-out card, then compares
 * the answer with the snapshot row saved in the database. The figures are small enough to check by
 * hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kardex/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::kardex {
namespace {

using api::testrig::Answer;
using base::Json;

TEST(KardexRoutes, CalculateAnswersBooksAndSavesSnapshot) {
  api::testrig::Rig rig(api::testrig::RigOptions{.calendar = false});
  Answer a = rig.Call("GET", "/api/kardex/calculate");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body.value("error", ""), "Método no permitido");
  a = rig.Call("POST", "/api/kardex/calculate", "{");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.body.value("error", "").empty());
  // A quantity sent as text is refused, and the message names the movement and the member.
  a = rig.Call("POST", "/api/kardex/calculate", R"({"docs":[{"cantidad":"10"}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.value("error", ""), "Datos de kárdex inválidos: \"docs[0].cantidad\" debe ser un número");

  // An empty list of movements is valid: the answer is 200 with null products and an empty ledger.
  a = rig.Call("POST", "/api/kardex/calculate", R"({"periodo":"202403","docs":[]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["productos"].is_null());
  EXPECT_EQ(a.body["contenido_ple_131"], "");

  // The codes p1 and P1 must count as one product, and only the first purchase carries a
  // description.
  const Json body = {
      {"ruc", "20100066603"},
      {"periodo", "2024-03"},
      {"metodo", "PEPS"},
      {"docs",
       {{{"fecha", "2024-03-01"},
         {"tipo_operacion", "COMPRA"},
         {"codigo_producto", "p1"},
         {"descripcion", "Tornillo"},
         {"cantidad", 10},
         {"costo_unitario", 5}},
        {{"fecha", "2024-03-02"},
         {"tipo_operacion", "COMPRA"},
         {"codigo_producto", "P1"},
         {"cantidad", 10},
         {"costo_unitario", 6}},
        {{"fecha", "2024-03-03"}, {"tipo_operacion", "VENTA"}, {"codigo_producto", "P1"}, {"cantidad", 15}}}}};
  a = rig.Post("/api/kardex/calculate", body);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total_productos"], 1);
  // The 15 units sold take 10 at 5 and 5 at 6, which is 80. The 5 units left at 6 are worth 30.
  EXPECT_EQ(a.body["valor_total_stock"], 30.0);
  EXPECT_EQ(a.body["costo_ventas"], 80.0);
  EXPECT_EQ(a.body["alertas_stock"], 0);
  const Json& p = a.body["productos"][0];
  EXPECT_EQ(p["codigo"], "P1");
  EXPECT_EQ(p["costo_unit_final"], 6.0);
  const Json& exit = p["movimientos"][2];
  EXPECT_EQ(exit["tipo_operacion"], "01 - VENTA");
  // 80 divided by 15 units, rounded to four decimals.
  EXPECT_EQ(exit["costo_unit_salida"], 5.3333);
  EXPECT_EQ(exit["codigo_item"], "P1");
  EXPECT_EQ(exit["descripcion_item"], "Tornillo");
  // The period 2024-03 opens the ledger line as 20240300, the month followed by 00.
  EXPECT_EQ(a.body["contenido_ple_121"].get<std::string>().substr(0, 27), "20240300|M000001|M000001|00");

  // The snapshot is stored under period 202403 although the request said 2024-03, so the query
  // uses the form without the dash.
  auto saved = base::ParseJSON(rig.Scalar(
      "SELECT payload_json FROM workspace_module_snapshots WHERE module_key = 'KARDEX' AND ruc = '20100066603' "
      "AND period = '202403'"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["total_productos"], 1);
  EXPECT_EQ((*saved)["productos"], a.body["productos"]);
  EXPECT_EQ((*saved)["contenido_ple_131"], a.body["contenido_ple_131"]);
}

}  // namespace
}  // namespace qv::kardex
