#pragma once
// The fuel ISC refund report: a period's fuel vouchers by vehicle plate,
// the ISC of diesel vouchers that do not state it estimated, and the refund
// estimated as 70 % of the ISC.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::combustible {

struct ItemCombustible {
  std::string FechaEmision;
  std::string TipoCPE;
  std::string Serie;
  std::string Numero;
  std::string RUCProveedor;
  std::string NombreProveedor;
  std::string Placa;
  std::string TipoCombustible;
  double CantidadGalones = 0;
  double PrecioUnitario = 0;
  double ISC = 0;
  double IGV = 0;
  double Total = 0;

  base::Json ToJSON() const;
  static base::Result<ItemCombustible> FromJSON(const base::Json& j);
};

struct ResumenPlaca {
  std::string Placa;
  int CantidadDocumentos = 0;
  double TotalGalones = 0;
  double TotalISCDiesel = 0;
  double DevolucionISC70Pct = 0;
  double TotalImporte = 0;
  std::vector<ItemCombustible> Comprobantes;

  base::Json ToJSON() const;
};

struct Report {
  std::string Periodo;
  std::vector<ResumenPlaca> Placas;  // by plate, byte order
  double TotalGalones = 0;
  double TotalDevolucion = 0;
};

// ISC per gallon of diesel when the voucher does not state it.
inline constexpr double kISCPerGallon = 1.49;

Report ConsolidateReport(std::string_view periodo, std::vector<ItemCombustible> items);

}  // namespace qv::combustible
