/*
 * Turns fuel vouchers from JSON into a refund report grouped by plate. Vouchers are parsed one at
 * a time, then consolidated: each plate is normalised, a missing diesel ISC is estimated, and the
 * voucher is added to its plate's summary and to the report's totals. The summaries keep the
 * adjusted vouchers, so their JSON shows the plate and ISC that were actually used.
 */
#include "combustible/combustible.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fields.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/strings.h"

namespace qv::combustible {
namespace {

// Makes spellings of one plate share a group: " abc 123" becomes "ABC-123". Each inner space gives
// its own hyphen, so two spaces give two. A blank plate gets a placeholder, which groups all such
// vouchers together.
std::string cleanPlate(std::string_view p) {
  std::string out = base::ReplaceAll(base::ToUpperASCII(base::Trim(p)), " ", "-");
  return out.empty() ? "SIN-PLACA" : out;
}

}  // namespace

base::Json ItemCombustible::ToJSON() const {
  return base::Json{{"fecha_emision", FechaEmision},
                    {"tipo_cpe", TipoCPE},
                    {"serie", Serie},
                    {"numero", Numero},
                    {"ruc_proveedor", RUCProveedor},
                    {"nombre_proveedor", NombreProveedor},
                    {"placa", Placa},
                    {"tipo_combustible", TipoCombustible},
                    {"cantidad_galones", CantidadGalones},
                    {"precio_unitario", PrecioUnitario},
                    {"isc", ISC},
                    {"igv", IGV},
                    {"total", Total}};
}

// Accepts only an object; a member that cannot be read fails the whole voucher.
base::Result<ItemCombustible> ItemCombustible::FromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "cada comprobante debe ser un objeto");
  ItemCombustible it;
  for (auto [key, out] : {std::pair{"fecha_emision", &it.FechaEmision},
                          {"tipo_cpe", &it.TipoCPE},
                          {"serie", &it.Serie},
                          {"numero", &it.Numero},
                          {"ruc_proveedor", &it.RUCProveedor},
                          {"nombre_proveedor", &it.NombreProveedor},
                          {"placa", &it.Placa},
                          {"tipo_combustible", &it.TipoCombustible}}) {
    QV_TRY(base::ReadMember(j, key, *out));
  }
  // The numbers need their own loop because one initializer list cannot mix string and double
  // pointers.
  for (auto [key, out] : {std::pair{"cantidad_galones", &it.CantidadGalones},
                          {"precio_unitario", &it.PrecioUnitario},
                          {"isc", &it.ISC},
                          {"igv", &it.IGV},
                          {"total", &it.Total}}) {
    QV_TRY(base::ReadMember(j, key, *out));
  }
  return it;
}

// The same voucher list goes out under both "detalle" and "comprobantes".
base::Json ResumenPlaca::ToJSON() const {
  base::Json list = base::Json::array();
  for (const auto& c : Comprobantes) list.push_back(c.ToJSON());
  return base::Json{{"placa", Placa},
                    {"cantidad_documentos", CantidadDocumentos},
                    {"total_galones", TotalGalones},
                    {"total_isc_diesel", TotalISCDiesel},
                    {"devolucion_isc_70pct", DevolucionISC70Pct},
                    {"total_importe", TotalImporte},
                    {"detalle", list},
                    {"comprobantes", list}};
}

// Plate totals are rounded after every voucher, while the report's totals add raw values and round
// once, so the two can differ: two vouchers of 0.004 gallons leave a plate at 0.00 but the report
// at 0.01.
Report ConsolidateReport(std::string_view periodo, std::vector<ItemCombustible> items) {
  Report r;
  r.Periodo = periodo;
  std::map<std::string, ResumenPlaca> byPlate;  // byte order
  double gallons = 0, isc = 0;
  for (auto& it : items) {
    it.Placa = cleanPlate(it.Placa);
    const bool diesel = base::ToUpperASCII(it.TipoCombustible).find("DIESEL") != std::string::npos;
    // A zero or negative ISC counts as not stated: 10 gallons of "Diesel B5" get 14.90.
    if (it.ISC <= 0 && diesel) it.ISC = base::RoundToCents(kISCPerGallon * it.CantidadGalones);
    // Only diesel's ISC is refunded: a stated ISC on other fuels stays on
    // its voucher and out of the totals.
    const double refundable = diesel ? it.ISC : 0;
    auto& p = byPlate[it.Placa];
    p.Placa = it.Placa;
    p.CantidadDocumentos++;
    p.TotalGalones = base::RoundToCents(p.TotalGalones + it.CantidadGalones);
    p.TotalISCDiesel = base::RoundToCents(p.TotalISCDiesel + refundable);
    // Recomputed from the running total, not accumulated, so it always matches the ISC shown
    // beside it.
    p.DevolucionISC70Pct = base::RoundToCents(0.7 * p.TotalISCDiesel);
    p.TotalImporte = base::RoundToCents(p.TotalImporte + it.Total);
    gallons += it.CantidadGalones;
    isc += refundable;
    // Moved last, since the lines above still read the voucher.
    p.Comprobantes.push_back(std::move(it));
  }
  for (auto& [plate, summary] : byPlate) r.Placas.push_back(std::move(summary));
  r.TotalGalones = base::RoundToCents(gallons);
  r.TotalDevolucion = base::RoundToCents(0.7 * isc);
  return r;
}

}  // namespace qv::combustible
