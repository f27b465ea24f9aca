#pragma once
// The inventory card: a month's stock movements valued product by product
// with the weighted moving average ("PROMEDIO") or first-in first-out
// ("PEPS"), and the two inventory books written from them, 12.1 (units)
// and 13.1 (valued). Stateless: every call starts from nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qv::kardex {

struct MovimientoInput {
  std::string Fecha;
  std::string TipoOperacion;
  std::string TipoTabla12;  // "16" marks an opening balance
  std::string TipoCPE;
  std::string Serie;
  std::string Numero;
  std::string CodigoProducto;
  std::string Descripcion;
  std::string UnidadMedida;
  double Cantidad = 0;
  double CostoUnitario = 0;
  double PrecioVenta = 0;  // carried, never used
};

struct LineaKardex {
  std::string Fecha;
  std::string TipoCPE;
  std::string Serie;
  std::string Numero;
  std::string TipoOperacion;  // the label, "02 - COMPRA" and so on
  double EntradaCant = 0, EntradaCostoUnit = 0, EntradaTotal = 0;
  double SalidaCant = 0, SalidaCostoUnit = 0, SalidaTotal = 0;
  double SaldoCant = 0, SaldoCostoUnit = 0, SaldoTotal = 0;
};

inline constexpr double kStockMinimo = 2;

struct ResumenProducto {
  std::string CodigoProducto;  // the grouping key
  std::string Descripcion;
  std::string UnidadMedida;
  double TotalEntradas = 0;
  double TotalSalidas = 0;
  double StockFinal = 0;
  double CostoPromedio = 0;
  double ValorInventario = 0;
  double CostoVentas = 0;
  double StockMinimo = kStockMinimo;
  std::string AlertaStock;
  std::vector<LineaKardex> Movimientos;
};

struct KardexResult {
  std::string Periodo;  // as received
  std::string Metodo;   // "PEPS" or "PROMEDIO"
  int TotalProductos = 0;
  double ValorTotalStock = 0;
  double CostoVentas = 0;
  int AlertasStock = 0;
  std::vector<ResumenProducto> Productos;
  std::string ContenidoPLE121;
  std::string ContenidoPLE131;
};

class Service {
 public:
  // clock gives the month of a book whose period is missing (null: the
  // system clock).
  explicit Service(std::shared_ptr<base::Clock> clock = nullptr);
  KardexResult CalculateKardexWithMethod(std::string_view periodo, std::string_view metodo,
                                         std::vector<MovimientoInput> movimientos) const;

 private:
  std::shared_ptr<base::Clock> clock_;
};

// "COMPRA", "ENTRADA", "SALDO_INICIAL", "02" or "16" (trimmed, any case);
// anything else is an exit.
bool isEntrada(std::string_view operacion);
// The grouping key of a product code: trimmed, upper case, blanks as "_",
// at most 24 bytes (never splitting a character).
std::string normalizeCode(std::string_view code);

}  // namespace qv::kardex
