#pragma once
// Liquidation of one overdue debt at a date: a tax debt with the moratorium
// interest (TIM) over the segments it crosses, or a fine computed from the
// infraction tables and updated with the legal effective interest (TILE).
// Partial payments go to unpaid interest first, then to capital.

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
};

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
  double Multa = 0;
  double Rebaja = 0;
  double MultaRebajada = 0;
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
};

// The endpoint's 14 keys.
base::Json ToJSON(const CalculationResult& r);

// The said layouts (2025-01-31, 31/01/2025, 2025/01/31) after trimming;
// anything else is today.
Date parseDateFlex(std::string_view text, Date today);

inline constexpr std::string_view kOutOfTables = "Fecha fuera de las tablas de UIT o TILE disponibles";

class Service {
 public:
  // today: the local calendar date of the request.
  Service(const Repository& repo, Date today) : repo_(repo), today_(today) {}

  InterestResult CalculateTim(Date due, Date pay, bool foreign, double capital) const;
  // Fails (kInvalid) for a payment month before the TILE table.
  base::Result<InterestResult> CalculateTile(Date due, Date pay, double capital) const;
  // Fails (kInvalid) for a year before the UIT table, and for an
  // infraction whose sanction the tables do not hold.
  base::Result<FineResult> CalculateFine(std::string_view key, int order, int year, double base) const;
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
