#pragma once
// Liquidation of one overdue debt at a date: a tax debt with the moratorium
// interest (TIM) over the segments it crosses, or a fine computed from the
// infraction tables and updated with the legal effective interest (TILE).
// Partial payments go to unpaid interest first, then to capital.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "taxcalc/tables.h"

namespace qv::taxcalc {

struct PagoParcial {
  std::string Fecha;
  double Monto = 0;
};

struct CalculationRequest {
  std::string TipoCalculo;
  std::string CodTributo;
  std::string ClaveInfraccion;
  int OrdenGradualidad = 0;
  int AnioInfraccion = 0;
  double MontoBase = 0;
  bool MonedaExtranjera = false;
  std::string FechaVencimiento;
  std::string FechaPago;
  std::vector<PagoParcial> PagosParciales;
  // The sanction table of the Tax Code ("I", "II", "III"; empty: Table I)
  // and why it applies, told in the fine's notes.
  std::string Tabla;
  std::string TablaMotivo;
  // The reduction scheme of the chosen row: orders repeat across schemes.
  std::string RegimenGradualidad;
  // An infraction marked not in force is liquidated only when confirmed.
  bool ConfirmarNoVigente = false;
  // TILE the user read from the SBS, by month ("YYYY-MM", percent a
  // year), for months the table lacks; a month the table has keeps its own.
  std::map<std::string, double> TasasTile;
};

// The payment month whose TILE the table lacks and the request did not
// carry: the answer names it so the page can ask for it.
struct TileFaltante {
  std::string Mes;  // "YYYY-MM"
};

// The largest amount a request may carry: cents stay exact in a double and
// every figure of the answer is written without an exponent.
inline constexpr double kMaxMonto = 999'999'999'999.99;

// The sanction table of the Tax Code that applies to a taxpayer's regime:
// Table II for the RER, Table III for the NRUS, Table I for the general
// regime and the RMT.
std::string_view TablaDelRegimen(std::string_view regimen);

// The request the page posts, with its alternative keys applied.
base::Result<CalculationRequest> DecodeCalculationRequest(const base::Json& body);

struct DetalleTramo {
  std::string Desde, Hasta;
  int Dias = 0;
  std::string Tasa;
  double FactorAcum = 0;
  double InteresSoles = 0;
};

struct InterestResult {
  int Dias = 0;
  std::vector<DetalleTramo> Tramos;
  std::vector<std::string> Notas;
  double Interes = 0;
};

struct FineResult {
  std::vector<std::string> Notas;
  std::string Tabla;  // the table whose row was applied; empty for a key the catalogue lacks
  double Multa = 0;
  double RebajaPct = 0;
  double Rebaja = 0;
  double MultaRebajada = 0;
};

// Which row of the catalogue a fine is computed with.
struct FineQuery {
  std::string_view Tabla;    // empty: Table I
  std::string_view Motivo;   // why that table, for the notes
  std::string_view Regimen;  // reduction scheme; empty: any
  bool ConfirmarNoVigente = false;
};

struct CalculationResult {
  double CapitalInicial = 0;
  double MultaBruta = 0;
  double RebajaGradualidad = 0;
  double CapitalActualizable = 0;
  double InteresTotal = 0;
  double DeudaTotal = 0;
  double DeudaRedondeada = 0;
  int DiasMora = 0;
  std::string RegimenActualizacion;
  std::vector<DetalleTramo> Tramos;
  std::vector<std::string> Notas;
  // Fines only: the table applied and the reduction percent applied.
  bool EsMulta = false;
  std::string Tabla;
  double RebajaPct = 0;
};

// The endpoint's keys: the 14 of every liquidation, then "tabla" and
// "rebaja_pct" (null for a tax debt).
base::Json ToJSON(const CalculationResult& r);

// The said layouts (2025-01-31, 31/01/2025, 2025/01/31) after trimming;
// none for an empty text, another layout or a day the calendar lacks
// (2025-02-30). Never today: a missing date would liquidate a debt at 0.
std::optional<Date> parseDateFlex(std::string_view text);

inline constexpr std::string_view kOutOfTables = "Fecha fuera de las tablas de UIT o TILE disponibles";

class Service {
 public:
  // today: the local calendar date of the request.
  Service(const Repository& repo, Date today) : repo_(repo), today_(today) {}

  // The rate of the payment month: the table's, else the one given for
  // that month. Fails (kInvalid, with a TileFaltante payload) when neither
  // has it.
  base::Result<InterestResult> CalculateTile(Date due, Date pay, double capital,
                                             const std::map<std::string, double>& dadas = {}) const;
  // Fails (kInvalid) for a year before the UIT table, for an infraction
  // whose sanction the tables do not hold or is not a fine, or that is
  // missing from the taxpayer's table; (kConflict) for an infraction marked
  // not in force, unless the query confirms it.
  base::Result<FineResult> CalculateFine(std::string_view key, int order, int year, double base,
                                         const FineQuery& query = {}) const;
  // Fails (kInvalid, naming the field) for a due date, liquidation date or
  // partial payment date that is empty or not a date.
  base::Result<CalculationResult> Liquidate(const CalculationRequest& req) const;

 private:
  // The TIM segments read once for a whole liquidation, with each
  // segment's label written the first time a period crosses it.
  struct TimSegments {
    std::vector<TramoTim> tramos;
    std::vector<std::string> labels;  // by segment; empty until needed
  };
  InterestResult calculateTim(TimSegments& segments, Date due, Date pay, bool foreign, double capital) const;

  const Repository& repo_;
  Date today_;
};

}  // namespace qv::taxcalc
