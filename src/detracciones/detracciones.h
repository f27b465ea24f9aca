#pragma once
// The detraction system (SPOT): the catalogue of goods and services with
// their percentages and minimum amounts, the evaluation of one invoice, and
// the Banco de la Nación mass-deposit batch file.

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
};
const Repository& GetRepository();

struct Evaluation {
  bool Aplica = false;
  double Porcentaje = 0;
  double Monto = 0;  // whole soles
};

// A code missing from the catalogue is evaluated as "022" (12 %, above 700).
Evaluation EvaluateInvoice(std::string_view code, double amount);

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
};

inline constexpr std::string_view kDefaultLote = "240001";

// Fails (kInvalid, "número de lote de hasta 6 dígitos") for a batch number
// that is not at most six digits. Lines that cannot be written as the
// bank's columns are rejected and listed, never written.
base::Result<BatchFile> GenerateBNBatch(std::string_view ruc, std::string_view lote, std::string_view modo,
                                        const std::vector<LineaLoteBN>& lineas);

}  // namespace qv::detracciones
