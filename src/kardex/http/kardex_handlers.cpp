/*
 * Calculates an inventory card from the movements in a request and answers with the products,
 * totals and ledger texts. The body is read in full and each movement checked before anything is
 * computed, so one bad member refuses the whole request and saves nothing. The result is stored as
 * the account's snapshot first and then sent. The card itself is computed by the kardex service,
 * and the code here only translates to and from JSON.
 */
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "kardex/http/routes.h"
#include "kardex/kardex.h"

namespace qv::kardex {

using namespace api::kit;
using base::MemberReader;

namespace {

using base::Json;

// 16 MiB, or 16,777,216 bytes. The limit is given to the route, and the handler's own decoding
// sets none.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
// Quantities and unit costs the card computes with: within these every
// total, balance and weighted average stays a finite number that prints.
constexpr base::Magnitude kCardRange{1e-9, 1e12};
// The route's words before the member at fault.
constexpr std::string_view kBadCard = "Datos de kárdex inválidos";

base::Result<kardex::MovimientoInput> readMovimiento(const Json& j, size_t i) {
  kardex::MovimientoInput m;
  // The prefix puts the movement's index into the error text, as in "docs[0].cantidad".
  MemberReader rd(j, "docs[" + std::to_string(i) + "]");
  // The reads are chained and the status is checked once, after the last. Quantity and unit cost
  // must lie within kCardRange, but precio_venta has no such bound. A number sent as text, such as
  // "10", is refused and not converted.
  rd.Text("fecha", m.Fecha)
      .Text("tipo_operacion", m.TipoOperacion)
      .Text("tipo_tabla_12", m.TipoTabla12)
      .Text("tipo_cpe", m.TipoCPE)
      .Text("serie", m.Serie)
      .Text("numero", m.Numero)
      .Text("codigo_producto", m.CodigoProducto)
      .Text("descripcion", m.Descripcion)
      .Text("unidad_medida", m.UnidadMedida)
      .Number("cantidad", m.Cantidad, kCardRange)
      .Number("costo_unitario", m.CostoUnitario, kCardRange)
      .Number("precio_venta", m.PrecioVenta);
  if (!rd.ok()) return base::Fail(base::Wrap(rd.status().error(), kBadCard));
  return m;
}

Json productJSON(const kardex::ResumenProducto& p) {
  Json movs = Json::array();
  // Code, description and unit come from the product and are repeated on each row. A movement sent
  // without a description therefore still shows the one its product has.
  for (const auto& l : p.Movimientos) {
    movs.push_back(Json{{"fecha", l.Fecha},
                        {"tipo_cpe", l.TipoCPE},
                        {"serie_cpe", l.Serie},
                        {"numero_cpe", l.Numero},
                        {"tipo_operacion", l.TipoOperacion},
                        {"codigo_item", p.CodigoProducto},
                        {"descripcion_item", p.Descripcion},
                        {"unidad_medida", p.UnidadMedida},
                        {"cantidad_entrada", l.EntradaCant},
                        {"costo_unit_entrada", l.EntradaCostoUnit},
                        {"costo_total_entrada", l.EntradaTotal},
                        {"cantidad_salida", l.SalidaCant},
                        {"costo_unit_salida", l.SalidaCostoUnit},
                        {"costo_total_salida", l.SalidaTotal},
                        {"saldo_cantidad", l.SaldoCant},
                        {"saldo_costo_unit", l.SaldoCostoUnit},
                        {"saldo_costo_total", l.SaldoTotal}});
  }
  // The closing unit cost is CostoPromedio whatever the method. With first-in-first-out, 5 units
  // left at 6 give 6.
  return Json{{"codigo", p.CodigoProducto},  {"descripcion", p.Descripcion},        {"unidad_medida", p.UnidadMedida},
              {"stock_final", p.StockFinal}, {"costo_unit_final", p.CostoPromedio}, {"movimientos", std::move(movs)}};
}

}  // namespace

RouteGroup KardexRoutes() {
  return {"kardex", [](Server& s) {
            return std::vector<Route>{
                {"/api/kardex/calculate", Bind(s, HandleKardexCalculate), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleKardexCalculate(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit);
  if (!body) return respondError(w, body.error());
  std::string ruc, periodo, metodo;
  // Points into body and does not own the array, so body has to stay alive through the loop. When
  // it stays null the card is calculated with no movements.
  const Json* docs = nullptr;
  MemberReader rd(*body, "");
  rd.Text("ruc", ruc).Text("periodo", periodo).Text("metodo", metodo).Array("docs", docs);
  if (!rd.ok()) return respondError(w, base::Wrap(rd.status().error(), kBadCard));
  std::vector<kardex::MovimientoInput> movs;
  if (docs) {
    movs.reserve(docs->size());
    // Stops at the first movement that fails, and its error already names the index and member.
    for (size_t i = 0; i < docs->size(); ++i) {
      auto m = readMovimiento((*docs)[i], i);
      if (!m) return respondError(w, m.error());
      movs.push_back(std::move(*m));
    }
  }

  kardex::Service svc(s.CompanyOptions().clock);
  // The method is passed on as the text received. The movements are moved in, so movs must not be
  // used after this.
  const auto res = svc.CalculateKardexWithMethod(periodo, metodo, std::move(movs));
  // No products are sent as null and not as an empty list, in the snapshot as well as in the
  // answer.
  Json productos = nullptr;
  if (!res.Productos.empty()) {
    productos = Json::array();
    for (const auto& p : res.Productos) productos.push_back(productJSON(p));
  }
  // The books go with the saved result, so a screen re-drawn from it can
  // still export the server's own files.
  s.saveAccountSnapshot(&r, ruc, periodo, "KARDEX",
                        Json{{"productos", productos},
                             {"total_productos", res.TotalProductos},
                             {"valor_total_stock", res.ValorTotalStock},
                             {"contenido_ple_121", res.ContenidoPLE121},
                             {"contenido_ple_131", res.ContenidoPLE131}});
  Json out = Json::object();
  out["success"] = true;
  // Moved only now because the snapshot above needed its own copy. Moving it earlier would save an
  // empty product list.
  out["productos"] = std::move(productos);
  out["total_productos"] = res.TotalProductos;
  out["valor_total_stock"] = res.ValorTotalStock;
  // The cost of sales and the stock alerts are in the answer but not in the snapshot.
  out["costo_ventas"] = res.CostoVentas;
  out["alertas_stock"] = res.AlertasStock;
  out["contenido_ple_121"] = res.ContenidoPLE121;
  out["contenido_ple_131"] = res.ContenidoPLE131;
  respondJSON(w, 200, out);
}

}  // namespace qv::kardex
