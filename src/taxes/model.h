#pragma once
// The monthly PDT 0621 liquidation of one company (IGV and the income-tax
// advance) as one record, and the money rules every part of the liquidation
// shares: register amount texts read into integer cents, sums rounded to
// whole soles half away from zero, the previous month of a period, and
// Recalculate, the one routine that derives every computed box.
//
// Boxes are carried as doubles holding whole soles once computed, as the
// form does: Recalculate rounds each entered or carried box once and
// derives every other box from the rounded ones; every decision is taken in
// int64 cents.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace re2 {
class RE2;
}

namespace qv::taxes {

inline constexpr std::string_view kCalculationVersion = "rer-2026.10.02.1";

struct ProrrataMonth {
  std::string Period;  // AAAAMM
  std::int64_t TaxableExportsCents = 0;
  std::int64_t NonTaxableCents = 0;
};

struct ProrrataInput {
  std::string ActivityStartPeriod;
  std::string Reference;
  std::vector<ProrrataMonth> Months;
};

struct PreliminarImpuestos {
  bool ReadOnly = false;
  std::string CalculationVersion;
  std::int64_t CompanyID = 0;
  std::uint64_t ContextVersion = 0;
  std::string Empresa;
  std::string RUC;
  std::string Regimen;
  std::string PeriodoRaw;
  std::string PeriodoPrevio;
  bool SaldosDePrevio = false;
  std::string Vencimiento;
  std::string VencimientoSIRE;
  std::string VencimientoFuente;
  std::string VencimientoClasificacion;
  std::string VencimientoAdvertencia;
  // The foreign-currency vouchers left out of the boxes for want of a
  // usable exchange rate; while not empty the liquidation is not approved.
  std::string MonedaAdvertencia;

  double VtaBase18 = 0, VtaIgv18 = 0, VtaBaseRed = 0, VtaIgvRed = 0, Dscto102 = 0, DsctoIgv103 = 0;
  double VtaNoGravadas = 0, Exportacion = 0, DebitoFiscal = 0;
  double CompBase18 = 0, CompIgv18 = 0, CompBaseRed = 0, CompIgvRed = 0, BaseDGNG110 = 0, IgvDGNG111 = 0;
  double BaseDNG113 = 0, ValorAdqNG120 = 0, CreditoFiscal = 0;
  std::optional<ProrrataInput> Prorrata;
  std::int64_t ProrrataBasisPoints = 0;
  double CreditoDGNG = 0;
  std::string ProrrataWarning;
  double ImpuestoResultanteIgv = 0, SaldoFavorAntIgv = 0, TributoIgv184 = 0;
  double Percepciones = 0, SaldoPercepAnt = 0, SaldoPercepNoApl = 0;
  double Retenciones = 0, SaldoRetencAnt = 0, SaldoRetencNoApl = 0;
  double SubTotalIgv681 = 0, PagosPreviosIgv = 0, InteresIgv = 0, IgvAPagar = 0, SaldoFavorIgv = 0;
  double IngresosNetos = 0, TasaRenta = 0;
  bool RentaAplica = false;
  double ImpuestoRenta = 0, PagosCuentaExceso = 0, ResultanteRenta302 = 0, SaldoFavorAntRenta = 0;
  double TributoRenta304 = 0, Retenc3ra = 0, Retenc3raAnt = 0, CompSaldoExp305 = 0, Itan328 = 0;
  double SubTotalRenta682 = 0, PagosPreviosRenta = 0, InteresRenta = 0, RentaAPagar = 0, TotalAPagar = 0;
  std::string PeriodoMostrar;
  std::string RegimenTexto;
  std::string CodigoRenta;
  std::string DescRenta;
  std::string TasaReducidaLabel;
  bool EsSaldoFavorIgv = false;

  // The year of PeriodoRaw when it starts with one of at least 2000, else
  // the current year in Peru.
  int Anio(base::Clock& clock) const;
  int Anio() const;
  // Derives every computed field from the entered ones; nothing when
  // ReadOnly.
  void Recalculate();
  void Recalculate(base::Clock& clock);

  // Every field by its JSON key, in declaration order.
  base::Json ToJSON() const;
  // Reads an object with the JSON keys; absent keys keep their zero value,
  // a key of the wrong type fails.
  static base::Result<PreliminarImpuestos> FromJSON(const base::Json& j);
};

// A money field of the record: its JSON key and member.
struct MoneyField {
  std::string_view key;
  double PreliminarImpuestos::*member;
};
// The 48 money amounts (every double but tasa_renta), in declaration order.
const std::vector<MoneyField>& MoneyFields();

// The boxes the user or the registers enter (every "in" box but the rate
// of box 315); Recalculate rounds each to whole soles before it derives
// the others.
const std::vector<double PreliminarImpuestos::*>& EnteredBoxes();

// The amounts in cents by JSON key.
std::map<std::string, std::int64_t> MonetaryAmounts(const PreliminarImpuestos& p);
// As a JSON object, keys in byte order.
base::Json AmountsJSON(const std::map<std::string, std::int64_t>& amounts);

// ---- money and periods ----

// The values rounded to cents each, summed in cents, then rounded to whole
// soles half away from zero.
double roundSum(std::initializer_list<double> values);
// cents rounded half away from zero to whole soles.
std::int64_t centsToSoles(std::int64_t cents);

// A printed amount of a declaration, read as a typed amount is
// (base::ParseTypedAmount); 0 when unreadable, "-" included.
double ParseMoney(std::string_view text);

// "202501" -> "202412"; "" when the text has no valid year and month.
std::string PreviousPeriod(std::string_view period);
// The ASCII digits of text, in order.
std::string sanitizeDigits(std::string_view text);

// "AAAAMM" of the current month in Peru (UTC-5, no daylight saving).
std::string CurrentPeriod(base::Clock& clock);

// ---- checks ----

// Errors: "identidad o periodo de liquidación inválido", "importe
// tributario fuera de rango", "saldos, deducciones, pagos e intereses no
// pueden ser negativos", negative net income (301), and a rate (315, a
// fraction) below 0 or above 0.295 (29.5 %). Each of kind `refused`: the
// caller's input where the liquidation is being made, a conflict where it
// comes back to be output or stored against the workspace's state.
base::Status ValidatePreliminar(const PreliminarImpuestos* p, base::ErrorKind refused = base::ErrorKind::kInvalidInput);

// Creditable share of the mixed purchases' IGV in basis points (10000 =
// 100 %), from the twelve months (fewer after a start of activities) up to
// period.
base::Result<std::int64_t> CalculateProrrata(const std::optional<ProrrataInput>& input, std::string_view period);

// Whether a liquidation may be approved; every refusal is a conflict (the
// liquidation as it stands cannot be approved).
base::Status ValidateApproval(const PreliminarImpuestos& p);

// The Nuevo RUS pays a monthly quota and files no form 0621.
inline constexpr std::string_view kNoPresenta0621 =
    "La empresa está en el Nuevo RUS: no presenta el PDT 0621, por lo que no se liquida IGV ni renta; "
    "paga su cuota mensual del Nuevo RUS";
// The regime, trimmed and in any case, is "NRUS".
bool IsNRUS(std::string_view regimen);

// ---- the package's patterns ----
namespace rx {
const re2::RE2& proposalAmount();
const re2::RE2& paymentRUC();
const re2::RE2& paymentPeriod();
const re2::RE2& paymentTax();
const re2::RE2& paymentOrder();
const re2::RE2& paymentDeclOrder();
const re2::RE2& paymentAmount();
const re2::RE2& paymentDate();
const re2::RE2& codigo();
const re2::RE2& importe();
const re2::RE2& periodo6();
const re2::RE2& ruc();
const re2::RE2& orden();
}  // namespace rx

}  // namespace qv::taxes
