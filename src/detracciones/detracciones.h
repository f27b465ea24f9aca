#pragma once
// The detraction system (SPOT): the catalogue of goods and services with
// their percentages and minimum amounts, the evaluation of one invoice, and
// the Banco de la Nación mass-deposit batch file.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::detracciones {

struct TasaSPOT {
  std::string Codigo;
  std::string Descripcion;
  std::string Anexo;
  double Porcentaje = 0;
  double MontoMinimo = 0;
  std::string Desde;
  std::string Hasta;  // empty: in force
  std::string Tipo;   // "B" goods, "S" services

  bool Vigente() const { return Hasta.empty(); }
};

// The catalogue answer's entry.
base::Json CatView(const TasaSPOT& t);

// Every "BIEN" row of a table text, in text order.
std::vector<TasaSPOT> ParseRows(std::string_view raw);
// Builds the catalogue from a table text: a code with a row in force is
// listed once (its last such row) where it first occurs; a code without one
// is listed with each of its rows.
std::vector<TasaSPOT> ParseCatalogue(std::string_view raw);
// The embedded text.
std::string_view RawTasas();

// The process-wide catalogue, built on first use.
class Repository {
 public:
  std::vector<TasaSPOT> Listar() const;
  std::optional<TasaSPOT> BuscarPorCodigo(std::string_view code) const;
  // The code's row whose validity holds the day, superseded rows included.
  std::optional<TasaSPOT> VigenteEn(std::string_view code, std::chrono::sys_days day) const;
};
const Repository& GetRepository();

struct Evaluation {
  bool Aplica = false;
  double Porcentaje = 0;
  double Monto = 0;     // whole soles
  bool Vigente = true;  // the code had a row in force on the day asked
};

// A code missing from the catalogue is evaluated as "022" (12 %, above 700).
// Given a day, only the code's row in force that day counts (a code with
// none does not apply and is told as not in force); without one, the row
// in force today.
Evaluation EvaluateInvoice(std::string_view code, double amount,
                           std::optional<std::chrono::sys_days> day = std::nullopt);

// One purchase voucher as the evaluation reads it.
struct VoucherSPOT {
  std::string Tipo, Serie, Numero;
  std::string RUC, RazonSocial;                // the supplier
  std::optional<std::chrono::sys_days> Fecha;  // issue date
  std::string Moneda;                          // empty or "PEN": soles
  double TipoCambio = 0;
  double ImporteTotal = 0;                   // in its currency
  std::string RefTipo, RefSerie, RefNumero;  // the voucher a note modifies
};

struct LineaSPOT {
  size_t Voucher = 0;       // index of the voucher evaluated
  double ImporteSoles = 0;  // in soles at its rate, net of its credit notes
  Evaluation Eval;
};

struct EvaluacionSPOT {
  std::vector<LineaSPOT> Lineas;
  std::vector<std::string> Avisos;  // vouchers left out, and why
};

// Evaluates a purchases register for one code: amounts compared in soles at
// each voucher's rate, credit notes netted against the voucher they modify,
// each voucher at the row in force on its date; a voucher whose amount or
// deposit cannot be known is left out with a warning.
EvaluacionSPOT EvaluateVouchers(std::string_view code, const std::vector<VoucherSPOT>& vouchers);

// ---- deposit batch ----

struct LineaLoteBN {
  std::string TipoDocAdquiriente;
  std::string DocAdquiriente;
  std::string NombreAdquiriente;
  std::string Proforma;
  std::string CodigoBien;
  std::string CuentaBN;
  double Monto = 0;
  std::string TipoOperacion;
  std::string Periodo;
  std::string TipoCPE;
  std::string SerieCPE;
  std::string NumeroCPE;
  double ImporteFactura = 0;
  double Tasa = 0;
  std::string DetalleDeterminacion;
};

struct BatchFile {
  std::string NombreArchivo;
  std::string Contenido;
  int CantidadLineas = 0;  // lines given, rejected ones included
  int Aceptadas = 0;
  std::vector<std::string> Errores;
  double Total = 0;  // whole soles
  // Whole soles of every line with an amount, rejected ones included: what
  // the file was asked to hold.
  double TotalPedido = 0;
};

inline constexpr std::string_view kDefaultLote = "240001";

// Fails (kInvalid, "número de lote de hasta 6 dígitos") for a batch number
// that is not at most six digits. Lines that cannot be written as the
// bank's columns are rejected and listed, never written.
base::Result<BatchFile> GenerateBNBatch(std::string_view ruc, std::string_view lote, std::string_view modo,
                                        const std::vector<LineaLoteBN>& lineas);

}  // namespace qv::detracciones
