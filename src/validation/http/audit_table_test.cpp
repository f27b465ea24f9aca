// The audits over a register sent as the page sends it, a table holding
// only the keys each route reads, against the same register sent as whole
// item objects: the same report, rows rebuilt by the audit compared on the
// keys sent (the page lays those alone over its rows).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "exchangerate/store.h"
#include "sire/rowformat/row_format.h"
#include "ssco/padron.h"
#include "validation/correlativos.h"
#include "validation/cuadre.h"
#include "validation/http/internal.h"
#include "validation/tipo_cambio.h"
#include "validation/validez.h"

namespace qv::validation {
namespace {

using sirerow::ProposalItem;

// The keys the page sends each route (web/static/audits.js, ROUTE_KEYS).
const std::vector<std::string> kVoucher = {"comp_pago", "tipo", "serie", "numero", "fecha", "ruc", "razon_social"};
const std::vector<std::string> kAmounts = {"bi_ivap",
                                           "bi_gravada",
                                           "descuento_base",
                                           "descuento_igv",
                                           "bi_gravada_10",
                                           "bi_grav_y_no_grav",
                                           "bi_no_gravada",
                                           "adq_no_gravada",
                                           "icbper",
                                           "igv",
                                           "grav_y_no_grav_igv",
                                           "igv_10",
                                           "importe_total",
                                           "isc",
                                           "no_grav_igv",
                                           "otros_conceptos",
                                           "otros_tributos",
                                           "valor_adquisiciones"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A normal row, every value filled, changed by over.
ProposalItem row(const std::map<std::string, std::string>& over) {
  base::Json j = base::Json::object();
  for (const auto& k : sirerow::ItemTableKeys()) {
    if (k == "excluded" || k == "fields") continue;
    j[k] = "v-" + k;
  }
  for (const auto& k : kAmounts) j[k] = "0.00";
  j["draft_row_id"] = "d-1";
  j["origin"] = "sunat";
  j["tipo_doc_ident"] = "6";
  j["comp_pago"] = "01 F001-1";
  j["tipo"] = "01";
  j["serie"] = "F001";
  j["numero"] = "1";
  j["fecha"] = "05/06/2024";
  j["ruc"] = "20100047213";
  j["razon_social"] = "PROVEEDOR UNO SAC";
  j["tipo_doc_ref"] = "";
  j["fecha_ref"] = "";
  j["moneda"] = "PEN";
  j["tipo_cambio"] = "1.000";
  j["bi_gravada"] = "100.00";
  j["igv"] = "18.00";
  j["importe_total"] = "118.00";
  base::Json fields = base::Json::array();
  for (int i = 0; i < 42; ++i) fields.push_back(fmt::format("campo {}", i));
  j["fields"] = fields;
  for (const auto& [k, v] : over) j[k] = v;
  return sirerow::ItemFromJSON(j).value();
}

// A register with a finding for every audit: unbalanced rows, a numbering
// gap, rows in dollars (one a credit note dated by its reference), an
// amount that does not read, suppliers in the list by RUC and by name.
std::vector<ProposalItem> registerRows() {
  return {
      row({}),
      row({{"numero", "2"},
           {"comp_pago", "01 F001-2"},
           {"importe_total", "120.00"},
           {"grav_y_no_grav_igv", "18.00"},
           {"igv_10", "1.00"}}),
      row({{"numero", "5"}, {"moneda", "USD"}, {"tipo_cambio", "3.700"}, {"ruc", "20555555555"}}),
      row({{"tipo", "07"},
           {"serie", "FC01"},
           {"numero", "9"},
           {"comp_pago", "07 FC01-9"},
           {"moneda", "USD"},
           {"tipo_cambio", "3.600"},
           {"tipo_doc_ref", "01"},
           {"fecha_ref", "03/06/2024"},
           {"razon_social", "OTRO PROVEEDOR SRL"}}),
      row({{"numero", "6"}, {"moneda", "USD"}, {"bi_ivap", "abc"}, {"descuento_base", "5.00"}}),
      row({{"numero", "7"}, {"bi_ivap", "10.00"}, {"descuento_igv", "-1.80"}, {"importe_total", "126.20"}}),
  };
}

base::Json objectBody(const std::vector<ProposalItem>& rows) {
  base::Json items = base::Json::array();
  for (const auto& r : rows) items.push_back(sirerow::ItemJSONValue(r));
  return base::Json{{"book", "RCE"}, {"items", items}};
}

// The table the page builds (Kit.rowTableText): the keys given, each value
// a text.
base::Json tableBody(const std::vector<ProposalItem>& rows, const std::vector<std::string>& keys) {
  base::Json list = base::Json::array();
  for (const auto& r : rows) {
    const base::Json whole = sirerow::ItemJSONValue(r);
    base::Json values = base::Json::array();
    for (const auto& k : keys) values.push_back(whole.contains(k) ? whole[k] : base::Json(""));
    list.push_back(values);
  }
  return base::Json{{"book", "RCE"}, {"items", {{"keys", keys}, {"rows", list}}}, {"tc_type", "Venta"}};
}

// The rows of a body as the audit routes read it.
base::Result<AuditRowsRequest> read(const base::Json& body) {
  net::ServerRequest r;
  r.method = "POST";
  r.body = base::EncodeJSON(body);
  return readAuditRowsRequest(r);
}

// The report with every rebuilt row cut to keys.
base::Json cut(base::Json v, const std::vector<std::string>& keys) {
  if (v.is_array()) {
    for (auto& e : v) e = cut(e, keys);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) {
      if (k != "item_recalculado") {
        e = cut(e, keys);
        continue;
      }
      base::Json kept = base::Json::object();
      for (const auto& key : keys)
        if (e.contains(key)) kept[key] = e[key];
      e = kept;
    }
  }
  return v;
}

exchangerate::RateTable rates() {
  exchangerate::RateTable t;
  t["03/06/2024"] =
      t["2024-06-03"] = {.Fecha = "2024-06-03", .Anio = 2024, .Mes = 6, .Dia = 3, .Compra = 3.71, .Venta = 3.74};
  t["05/06/2024"] =
      t["2024-06-05"] = {.Fecha = "2024-06-05", .Anio = 2024, .Mes = 6, .Dia = 5, .Compra = 3.69, .Venta = 3.72};
  return t;
}

ssco::Padron padron() {
  ssco::Padron p;
  p.PorRUC["20555555555"] = {.RUC = "20555555555", .RazonSocial = "FANTASMA SAC", .Resolucion = "R-1"};
  p.PorNombre[ssco::NormalizarNombre("OTRO PROVEEDOR SRL")] = {
      .RUC = "20666666666", .RazonSocial = "OTRO PROVEEDOR SRL", .Resolucion = "R-2"};
  p.Total = 2;
  p.FechaActualizacion = "01/06/2024";
  return p;
}

// Answers every voucher with what it was asked, so the report shows the
// query each row made.
base::Result<cpe::ValidationResult> echo(const base::Context&, std::string_view, const cpe::VoucherQuery& q) {
  cpe::ValidationResult r;
  r.Success = true;
  r.EstadoComprobante = "ACEPTADO";
  r.EstadoRuc = "ACTIVO";
  r.CondicionDomi = "HABIDO";
  r.ObservacionTexto =
      fmt::format("{}|{}|{}|{}|{}|{:.2f}", q.NumRUC, q.CodComp, q.NumeroSerie, q.Numero, q.FechaEmision, q.Monto);
  return r;
}

TEST(AuditTables, ProjectedTableGivesTheReportOfTheObjectList) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::function<base::Json(const std::vector<ProposalItem>&)> audit;
    std::string finding;  // a count the register must make non-zero
  };
  const std::vector<Case> cases = {
      {"validez", join({kVoucher, {"moneda", "importe_total", "tipo_cambio"}}),
       [](const auto& rows) { return ValidateBatch({}, echo, "20100070970", "RCE", rows).ToJSON(); },
       "total_aceptados"},
      {"cuadre de compras", join({kVoucher, kAmounts}),
       [](const auto& rows) { return DetectarDescuadres(rows, "RCE").ToJSON(); }, "total_descuadres"},
      {"cuadre de ventas", join({kVoucher, kAmounts}),
       [](const auto& rows) { return DetectarDescuadres(rows, "RVIE").ToJSON(); }, "total_descuadres"},
      {"correlativos",
       {"comp_pago", "tipo", "serie", "numero", "fecha", "moneda", "tipo_cambio"},
       [](const auto& rows) { return DetectarCorrelativos(rows).ToJSON(); },
       "total_faltantes"},
      {"tipo de cambio", join({kVoucher, {"moneda", "tipo_cambio", "tipo_doc_ref", "fecha_ref"}, kAmounts}),
       [](const auto& rows) { return ValidateTC(rows, "RCE", "Venta", rates()).ToJSON(); }, "total_diferente"},
      {"SSCO",
       join({kVoucher,
             {"importe_total", "igv", "grav_y_no_grav_igv", "no_grav_igv", "igv_10", "moneda", "tipo_cambio"}}),
       [](const auto& rows) { return ssco::ValidateItems(rows, padron()).ToJSON(); }, "count_warning"},
  };
  const auto rows = registerRows();
  auto whole = read(objectBody(rows));
  ASSERT_TRUE(whole) << whole.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read(tableBody(rows, c.keys));
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->book, "RCE");
    EXPECT_EQ(base::EncodeJSON(table->body), R"({"book":"RCE","tc_type":"Venta"})");
    ASSERT_EQ(table->items.size(), rows.size());
    const base::Json expected = c.audit(whole->items);
    EXPECT_GT(expected[c.finding].get<int64_t>(), 0);
    EXPECT_EQ(base::EncodeJSON(cut(c.audit(table->items), c.keys)), base::EncodeJSON(cut(expected, c.keys)));
  }
  // A table that does not read is named as a list that does not.
  base::Json bad = tableBody(rows, kVoucher);
  bad["items"]["rows"][1][2] = 7;
  auto refused = read(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cuerpo de petición JSON no válido: comprobante de propuesta: \"serie\" debe ser texto");

  // The rows in the list and in the other findings make each one count.
  const base::Json tc = ValidateTC(whole->items, "RCE", "Venta", rates()).ToJSON();
  std::set<std::string> states;
  for (const auto& e : tc["items"]) states.insert(e["estado"].get<std::string>());
  EXPECT_EQ(states, (std::set<std::string>{"DIFERENTE", "ERROR_IMPORTE"}));
  EXPECT_GT(ssco::ValidateItems(whole->items, padron()).ToJSON()["count_ssco"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace qv::validation
