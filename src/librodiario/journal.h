#pragma once
// The general journal: a month's sales and purchase vouchers posted as
// double entries on fixed accounts of the chart, written as the PLE
// journal book (5.1, or 5.2 for the simplified journal).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qv::sirerow {
struct ProposalItem;
}

namespace qv::librodiario {

struct DocumentoContable {
  std::string Libro;  // "RVIE", "VENTAS"... is a sale; anything else a purchase
  std::string FechaEmision;
  std::string TipoCPE;
  std::string Serie;
  std::string Numero;
  std::string RUCTercero;
  std::string NombreTercero;
  std::string Moneda;     // "" or "PEN": soles; any other is converted at TipoCambio
  double TipoCambio = 0;  // soles per unit of Moneda
  double BaseImponible = 0;
  double IGV = 0;
  double Total = 0;
  // The rest of the voucher's total, each posted to its own account.
  double DescuentoBase = 0;     // sales: discount on the base (7411)
  double DescuentoIGV = 0;      // sales: its IGV (40111, debit)
  double ValorExportacion = 0;  // sales: exports (70111)
  double NoGravado = 0;         // exempt, unaffected or IVAP-based value; purchases: non-creditable part
  double ISC = 0;               // sales: 4012
  double OtrosTributos = 0;     // ICBPER, IVAP and other taxes; sales: 40189
  double OtrosCargos = 0;       // other charges outside the base; sales: 7599
  std::string CuentaGasto;      // purchases: expense account
  std::string CuentaDestino;    // purchases: cost-destination debit
};

// The journal documents of one register book's rows: "RCE" rows are
// purchases (charged to cuentaGasto), any other book's sales. A row's
// breakdown goes to its accounts; a row with only its total and IGV gets the
// rest as its base. A row with an amount that does not read is left out and
// named in omitted, never posted with a 0 in its place.
std::vector<DocumentoContable> DocumentsFromRegister(std::string_view book, std::span<const sirerow::ProposalItem> rows,
                                                     std::string_view cuentaGasto, std::vector<std::string>& omitted);

struct LineaAsiento {
  std::string Correlativo;  // "M001".."M005"
  std::string Fecha;
  std::string Cuenta;
  std::string NombreCuenta;
  std::string Glosa;
  double Debe = 0;
  double Haber = 0;
  std::string DocumentoRef;
};

struct AsientoContable {
  std::string NumeroAsiento;  // the CUO
  std::string Fecha;
  std::string GlosaGeneral;
  std::string Origen;
  double TotalDebe = 0;
  double TotalHaber = 0;
  std::vector<LineaAsiento> Lineas;
};

struct DiarioResult {
  std::string NombreArchivo;
  std::string Formato;
  int TotalAsientos = 0;
  int TotalLineas = 0;
  double TotalDebe = 0;
  double TotalHaber = 0;
  std::vector<AsientoContable> Asientos;
  std::string ContenidoPLE;
  std::vector<std::string> Errores;
  // The vouchers left out of the book, each with its reason (also in Errores).
  std::vector<std::string> Omitidos;
};

class Service {
 public:
  // clock gives "today" and the month of a book without a period (null:
  // the system clock).
  explicit Service(std::shared_ptr<base::Clock> clock = nullptr);
  DiarioResult GenerateDiario(std::string_view ruc, std::string_view periodo, std::string_view formato,
                              std::string_view cuentaGastoDefault, const std::vector<DocumentoContable>& docs) const;

 private:
  std::shared_ptr<base::Clock> clock_;
};

// The date as DD/MM/YYYY; a text in no known form gives the first day of
// the (clean, six-digit) period.
std::string formatDatePLE(std::string_view fecha, std::string_view period);

}  // namespace qv::librodiario
