#pragma once
// Fee receipts (recibos por honorarios): the one record every fee-receipt
// operation exchanges, its identifier and de-duplication, the normalisers
// that turn the texts of SUNAT's listing into its fields, and the totals by
// currency of the receipts that are not annulled.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <chrono>
#include "base/error.h"
#include "base/json.h"
#include "records/records.h"

namespace qv::rxh {

inline constexpr std::string_view kModoEmitidos = "EMITIDOS";
inline constexpr std::string_view kModoRecibidos = "RECIBIDOS";
inline constexpr std::string_view kTipoRxH = "02";
inline constexpr std::string_view kSheetRxH = "rxh";

struct ReciboRecord {
  std::string ID;
  std::string FechaEmision;
  std::string Periodo;
  std::string TipoDocumento;
  std::string Serie;
  std::string Numero;
  std::string Estado;
  std::string TipoIdentificacion;
  std::string NumeroIdentificacion;
  std::string Nombre;
  std::string TipoRenta;
  std::string Gratuito;
  std::string Moneda;
  double RentaBruta = 0;
  double ImpuestoRenta = 0;
  double AporteSNP = 0;
  double AporteAFP = 0;
  double ComisionAFP = 0;
  double SeguroAFP = 0;
  double RentaNeta = 0;
  double MontoPendiente = 0;
  std::string Descripcion;  // left out of the JSON when empty
  std::string Observacion;  // left out of the JSON when empty
  records::Comprobante Comprobante;

  base::Json ToJSON() const;
  // Reads the page's copy of a record; absent members stay empty.
  static base::Result<ReciboRecord> FromJSON(const base::Json& j);
};

struct TotalMoneda {
  std::string Moneda;
  std::string Simbolo;
  int64_t Cantidad = 0;
  double RentaBruta = 0;
  double ImpuestoRenta = 0;
  double RentaNeta = 0;
  double MontoPendiente = 0;

  base::Json ToJSON() const;
};

// What appendUniqueRecords reads of a search.
struct RecordContext {
  std::chrono::sys_days FechaInicio{};
  std::string RUC;           // the company's RUC
  std::string EmpresaRazon;  // the company's business name
};

// "1", "VENTAS", "EMITIDO", "EMITIDOS" (any case, trimmed) -> "EMITIDOS";
// anything else -> "RECIBIDOS".
std::string NormalizeModo(std::string_view modo);
// "1" for issued receipts, "2" for received ones.
std::string LibroForModo(std::string_view modo);

std::string normalizeFechaDMY(std::string_view s);
std::string periodoFromFecha(std::string_view s);
std::string mapTipoDocRxH(std::string_view s);
std::string normalizeMoneda(std::string_view s);
std::string symbolForMoneda(std::string_view s);
// An amount of SUNAT's listing; a text that does not read gives NaN, never
// 0: its record carries it as null, UnreadableAmounts names it and the
// totals leave it out.
double parseDecimal(std::string_view s);
std::string cleanSerie(std::string_view s);
std::pair<std::string, std::string> splitRxHNumero(std::string_view s);
// Annulled or reverted, and not "NO ANULADO".
bool isAnuladoEstado(std::string_view estado);

// Completes listed rows into records and appends those whose identifier is
// new; the first occurrence of an identifier wins.
void appendUniqueRecords(std::vector<ReciboRecord>& out, std::set<std::string>& seen, std::vector<ReciboRecord> rows,
                         std::string_view modo, const RecordContext& ctx);

// Totals of the receipts not annulled, by currency key in byte order; a
// receipt with an amount that did not read is left out (UnreadableAmounts
// names it).
std::vector<TotalMoneda> CalculateTotals(const std::vector<ReciboRecord>& records);
// One finding per receipt with an amount of the listing that did not read.
std::vector<std::string> UnreadableAmounts(const std::vector<ReciboRecord>& records);

base::Json RecordsJSON(const std::vector<ReciboRecord>& records);
base::Json TotalsJSON(const std::vector<TotalMoneda>& totals);

}  // namespace qv::rxh
