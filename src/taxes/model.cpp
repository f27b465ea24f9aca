/*
 * Works out a monthly Peruvian tax liquidation, from entered sales, purchase and income boxes to
 * the IGV, income tax and total to pay. Recalculate settles the regime first, rounds the entered
 * boxes, then derives IGV, renta and total in that order, since each step reads the boxes before
 * it. One table of keys and member pointers drives the JSON form, the amounts in cents and the
 * range checks. Reading JSON and validating do not recalculate, so a caller that changes a box
 * must call Recalculate before it relies on the derived ones. Approval repeats the basic
 * validation and the pro-rata calculation, then adds stricter regime rules.
 */
#include "taxes/model.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/fields.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/period.h"
#include "base/strings.h"

namespace qv::taxes {

namespace {

// A percentage with two decimals, or as many more (up to six) as it takes
// to show how it differs from a limit: 29.500001, not 29.50.
std::string shownPercent(double v) {
  // Starts from six decimals and drops trailing zeros until the point is third from the end, so
  // 30.000000 becomes 30.00 and 29.500001 keeps all its digits.
  std::string t = base::FormatDecimal(v, 6);
  while (t.size() > 3 && t.back() == '0' && t[t.size() - 3] != '.') t.pop_back();
  return t;
}

}  // namespace

namespace {

using P = PreliminarImpuestos;

constexpr std::int64_t kMaxProposalUnits = 1'000'000'000'000;  // 10^12 soles
// Bounds the size of each box in soles. At this limit box 111 is 10^14 cents, and 10,000 basis
// points of it make 10^18, which still fits in 64 bits inside mixedCredit.
constexpr double kMaxBox = 1e12;
// The highest accepted monthly rate, as a fraction: 0.295 is 29.5 %.
constexpr double kMaxTasaRenta = 0.295;

double fmax0(double v) { return std::max(0.0, v) + 0.0; }  // + 0.0 turns -0 into 0

// bp x cents of box 111 as whole soles, half away from zero.
std::int64_t mixedCredit(std::int64_t bp, std::int64_t cents) {
  // The product is in millionths of a sole, because 10,000 basis points of 100 cents is 1,000,000.
  // Adding half a million to the absolute value and restoring the sign afterwards rounds both
  // signs alike: 5,000 bp of 300 cents is 1,500,000, which gives 2, and -300 cents gives -2.
  const std::int64_t n = bp * cents;
  const std::int64_t a = (n < 0 ? -n : n) + 500'000;
  return n < 0 ? -(a / 1'000'000) : a / 1'000'000;
}

// Fixed texts and tax code for one regime. The views point at string literals, so rows can be kept
// for the whole run.
struct RegimeRow {
  std::string_view code, texto, codigo, desc;
  bool aplica;
};

}  // namespace

// ---- patterns ----
namespace rx {
// Each pattern becomes a function with a local static, so it is compiled once, on the first call,
// and does not depend on the initialization order of other source files.
#define QV_TAX_PATTERN(name, text)  \
  const re2::RE2& name() {          \
    static const re2::RE2 re(text); \
    return re;                      \
  }
// Takes a plain number with an optional sign and one or two decimals; thousands separators do not
// match, so 1234.5 passes and 1,234.50 does not.
QV_TAX_PATTERN(proposalAmount, R"(^[+-]?\d+(?:\.\d{1,2})?$)")
QV_TAX_PATTERN(paymentRUC, R"((?i)(?:RUC)\s*[:\-]?\s*(\d{11}))")
QV_TAX_PATTERN(paymentPeriod, R"((?i)(?:PERIODO(?:\s+TRIBUTARIO)?)\s*[:\-]?\s*(\d{6}))")
QV_TAX_PATTERN(paymentTax, R"((?i)(?:TRIBUTO|COD(?:IGO)?\s+DE\s+TRIBUTO)\s*[:\-]?\s*(1011|3111|3121|3031))")
QV_TAX_PATTERN(paymentOrder, R"((?i)(?:N(?:RO|ÚMERO)?\.?\s*(?:DE\s+)?ORDEN)\s*[:\-]?\s*(\d{6,20}))")
QV_TAX_PATTERN(paymentDeclOrder, R"((?i)(?:ORDEN\s+(?:DE\s+)?DECLARACI[ÓO]N)\s*[:\-]?\s*(\d{6,20}))")
QV_TAX_PATTERN(paymentAmount,
               R"((?i)(?:IMPORTE(?:\s+PAGADO)?|MONTO(?:\s+PAGADO)?)\s*[:\-]?\s*(?:S/?\.?\s*)?([0-9][0-9.,]*))")
QV_TAX_PATTERN(paymentDate, R"((?i)(?:FECHA(?:\s+DE\s+PAGO)?)\s*[:\-]?\s*(\d{2}[/-]\d{2}[/-]\d{4}))")
QV_TAX_PATTERN(codigo, R"(^\d{3}$)")
QV_TAX_PATTERN(importe, R"(^-?(\d{1,3}(,\d{3})*|\d+)\.\d{2}$)")
QV_TAX_PATTERN(periodo6, R"(^\d{6}$)")
QV_TAX_PATTERN(ruc, R"(^\d{11}$)")
QV_TAX_PATTERN(orden, R"(^\d{10}$)")
#undef QV_TAX_PATTERN
}  // namespace rx

// ---- money and periods ----

std::int64_t centsToSoles(std::int64_t c) { return base::CentsToUnits(c); }

// Adds in integer cents and converts to soles once, at the end, so binary fractions cannot build
// up across the terms. Subtractions are passed as negated values.
double roundSum(std::initializer_list<double> values) {
  std::int64_t total = 0;
  for (double v : values) total += base::AmountCents(v);
  return static_cast<double>(centsToSoles(total));
}

// A lone dash counts as zero, and so does text that does not parse. The caller therefore cannot
// tell a bad amount from a real 0 by the result.
double ParseMoney(std::string_view in) {
  const std::string_view t = base::TrimSpace(in);
  if (t == "-") return 0;
  auto v = base::ParseTypedAmount(t, "importe");
  return v ? *v : 0;
}

// Keeps ASCII digits only, so 2025-03 becomes 202503; a sign or decimal point is lost as well,
// which makes this unfit for amounts.
std::string sanitizeDigits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Only the first six digits count, so 2025-01-15 is read as 202501 and gives 202412. Text that is
// not a period gives an empty string.
std::string PreviousPeriod(std::string_view period) {
  const std::string d = sanitizeDigits(period);
  const auto p = base::Period::Parse(std::string_view(d).substr(0, 6));
  if (!p) return "";
  return (*p - std::chrono::months(1)).str();
}

std::string CurrentPeriod(base::Clock& clock) { return base::PeruPeriod(clock.Now()); }

// ---- record ----

int P::Anio(base::Clock& clock) const {
  // The year is the first four characters of the period. from_chars stops at the first character
  // that is not a digit, so the end pointer is compared too: 20-5 would otherwise be read as the
  // year 20.
  if (PeriodoRaw.size() >= 4) {
    int y = 0;
    auto [end, ec] = std::from_chars(PeriodoRaw.data(), PeriodoRaw.data() + 4, y);
    if (ec == std::errc() && end == PeriodoRaw.data() + 4 && y >= 2000) return y;
  }
  // Without a usable year from 2000 on, the current year in Peru stands in, which makes the result
  // depend on the clock.
  return static_cast<int>(base::PeruDate(clock.Now()).year());
}

int P::Anio() const { return Anio(*base::SystemClock()); }

void P::Recalculate() { Recalculate(*base::SystemClock()); }

void P::Recalculate(base::Clock& clock) {
  // A read-only record keeps its stored figures, texts and calculation version exactly as they
  // were; nothing may be written before this test.
  if (ReadOnly) return;
  CalculationVersion = kCalculationVersion;
  // 202503 is shown as 03/2025; a period of any other length is shown as it stands.
  PeriodoMostrar = PeriodoRaw.size() == 6 ? PeriodoRaw.substr(4, 2) + "/" + PeriodoRaw.substr(0, 4) : PeriodoRaw;
  // The label follows the year of the liquidation's period, not the day it is calculated: 202512
  // gives 10% even when it is recalculated in 2026.
  TasaReducidaLabel = Anio(clock) >= 2026 ? "10.5%" : "10%";

  static const RegimeRow kRegimes[] = {
      {"RG", "Régimen General", "3031", "RENTA - 3RA CATEG. - CTA PROPIA", true},
      {"RER", "Régimen Especial (RER)", "3111", "RENTA - REGIMEN ESPECIAL", true},
      {"RMT", "Régimen MYPE Tributario", "3121", "RENTA - REGIMEN MYPE", true},
      {"NRUS", "Nuevo RUS", "", "NRUS - NO APLICA 0621", false},
  };
  // The lookup uses a trimmed, upper-case copy, so " rmt " finds its row while Regimen keeps the
  // text that was entered.
  const std::string regime = base::ToUpperASCII(base::Trim(Regimen));
  const RegimeRow* row = nullptr;
  for (const auto& r : kRegimes)
    if (r.code == regime) row = &r;
  if (row) {
    RegimenTexto = row->texto;
    CodigoRenta = row->codigo;
    DescRenta = row->desc;
    RentaAplica = row->aplica;
  } else {
    // An unknown or empty regime shows its own text but takes the code and description of the RMT
    // row, so the figures can still be computed. ValidateApproval refuses it later.
    RegimenTexto = regime;
    CodigoRenta = "3121";
    DescRenta = "RENTA - REGIMEN MYPE";
    RentaAplica = true;
  }
  if (regime == "RER") {
    // The RER rate is fixed and replaces whatever was entered. The other regimes that pay renta
    // keep a positive entered rate and get a default only when it is zero or negative: 1 % for
    // RMT, 1.5 % for the rest.
    TasaRenta = 0.015;
  } else if (regime == "RMT") {
    if (TasaRenta <= 0) TasaRenta = 0.01;
  } else if (regime != "NRUS") {
    if (TasaRenta <= 0) TasaRenta = 0.015;
  }

  if (regime == "NRUS") {
    // No form 0621: nothing is derived from the entered boxes.
    ProrrataBasisPoints = 0;
    ProrrataWarning.clear();
    EsSaldoFavorIgv = false;
    // Clears the derived money boxes, so results computed under an earlier regime do not linger.
    // The entered boxes stay as typed, cents included, because the return below comes before the
    // rounding.
    for (double P::*out : {&P::DebitoFiscal, &P::CreditoDGNG, &P::CreditoFiscal, &P::ImpuestoResultanteIgv,
                           &P::TributoIgv184, &P::SaldoPercepNoApl, &P::SaldoRetencNoApl, &P::SubTotalIgv681,
                           &P::IgvAPagar, &P::SaldoFavorIgv, &P::ImpuestoRenta, &P::ResultanteRenta302,
                           &P::TributoRenta304, &P::SubTotalRenta682, &P::RentaAPagar, &P::TotalAPagar})
      this->*out = 0;
    return;
  }

  // The form holds whole soles in every box: each entered or carried box is
  // rounded once, here, and every derived box is computed from the rounded
  // ones, so the screen, the files and the declaration show the same sums
  // (120.40 and 30.10 of perceptions are 120 + 30, never 151).
  for (double P::*in : EnteredBoxes()) this->*in = base::RoundToUnits(this->*in);

  // The IGV on discounts lowers the debit whichever sign it was entered with: 180 of tax with 18
  // or -18 in box 103 gives 162.
  DebitoFiscal = roundSum({VtaIgv18, VtaIgvRed, -std::fabs(DsctoIgv103)});

  ProrrataBasisPoints = 0;
  CreditoDGNG = 0;
  ProrrataWarning.clear();
  // The pro-rata history is needed only when there is IGV on mixed purchases. Share, credit and
  // warning were reset just above, so an old result cannot survive when box 111 goes back to zero.
  if (IgvDGNG111 != 0) {
    auto bp = CalculateProrrata(Prorrata, PeriodoRaw);
    if (!bp) {
      // A failed pro-rata does not stop the calculation: the mixed credit stays at 0, the reason
      // is kept for display, and ValidateApproval refuses the record for the same cause.
      ProrrataWarning = bp.error().message();
    } else {
      ProrrataBasisPoints = *bp;
      CreditoDGNG = static_cast<double>(mixedCredit(*bp, base::AmountCents(IgvDGNG111)));
    }
  }
  CreditoFiscal = roundSum({CompIgv18, CompIgvRed, CreditoDGNG});

  ImpuestoResultanteIgv = roundSum({DebitoFiscal, -CreditoFiscal});
  // May be negative: a credit larger than the debit, or an earlier balance, carries through as a
  // balance in the taxpayer's favor.
  TributoIgv184 = roundSum({ImpuestoResultanteIgv, -SaldoFavorAntIgv});

  // Perceptions and retentions can only use up a positive tax. With a balance in favor nothing is
  // available, and both are carried forward whole.
  const double available = fmax0(TributoIgv184);
  const double perceptions = fmax0(roundSum({Percepciones, SaldoPercepAnt}));
  const double retentions = fmax0(roundSum({Retenciones, SaldoRetencAnt}));
  // Perceptions go first and retentions take what is left. With a tax of 100, perceptions of 80
  // and retentions of 50, 80 and 20 are applied, and 0 and 30 remain unapplied.
  const double appliedPerceptions = std::min(perceptions, available);
  SaldoPercepNoApl = perceptions - appliedPerceptions;
  const double appliedRetentions = std::min(retentions, available - appliedPerceptions);
  SaldoRetencNoApl = retentions - appliedRetentions;

  SubTotalIgv681 = roundSum({TributoIgv184, -appliedPerceptions, -appliedRetentions});
  // Earlier payments and interest come in after the subtotal, and the floor at zero means that an
  // overpayment here does not become a balance in favor.
  IgvAPagar = fmax0(roundSum({SubTotalIgv681, -PagosPreviosIgv, InteresIgv}));
  // The balance in favor comes from box 184 alone, so unapplied perceptions and retentions are not
  // counted in it; they have their own boxes.
  SaldoFavorIgv = fmax0(-TributoIgv184);
  // Interest can leave an amount to pay next to a balance: with 184 at -40 and interest of 50, 10
  // is payable, SaldoFavorIgv is 40 and the flag stays false.
  EsSaldoFavorIgv = SaldoFavorIgv > 0 && IgvAPagar == 0;

  if (RentaAplica) {
    if (regime == "RER") {
      // The RER's 1.5 % is done in integers so that halves are exact: cents times 15 over 100,000
      // is whole soles. For 1,100 soles, 110,000 x 15 is 1,650,000; adding 50,000 and dividing
      // gives 17, from 16.5.
      const std::int64_t c = base::AmountCents(IngresosNetos) * 15;
      const std::int64_t a = (c < 0 ? -c : c) + 50'000;
      ImpuestoRenta = static_cast<double>(c < 0 ? -(a / 100'000) : a / 100'000);
    } else {
      ImpuestoRenta = std::round(IngresosNetos * TasaRenta) + 0.0;
    }
    // Box 302 stops at zero, so a larger PagosCuentaExceso is not carried into 304. Boxes 304 and
    // 682 may go negative; only the amount to pay is floored again.
    ResultanteRenta302 = fmax0(roundSum({ImpuestoRenta, -PagosCuentaExceso}));
    TributoRenta304 = roundSum({ResultanteRenta302, -SaldoFavorAntRenta});
    SubTotalRenta682 = roundSum({TributoRenta304, -Retenc3ra, -Retenc3raAnt, -CompSaldoExp305, -Itan328});
    RentaAPagar = fmax0(roundSum({SubTotalRenta682, -PagosPreviosRenta, InteresRenta}));
  } else {
    ImpuestoRenta = ResultanteRenta302 = TributoRenta304 = SubTotalRenta682 = RentaAPagar = 0;
  }
  // Both parts are already floored at zero, so an IGV balance does not reduce the renta: a balance
  // of 40 with 100 of renta leaves 100 to pay.
  TotalAPagar = roundSum({IgvAPagar, RentaAPagar});
}

const std::vector<MoneyField>& MoneyFields() {
  // The keys are the JSON names for both writing and reading, so renaming one breaks stored
  // records. The order matters too: ToJSON splits the list at credito_dgng and adds fields after
  // ingresos_netos.
  static const std::vector<MoneyField> kFields = {
      {"vta_base_18", &P::VtaBase18},
      {"vta_igv_18", &P::VtaIgv18},
      {"vta_base_red", &P::VtaBaseRed},
      {"vta_igv_red", &P::VtaIgvRed},
      {"dscto_102", &P::Dscto102},
      {"dscto_igv_103", &P::DsctoIgv103},
      {"vta_no_gravadas", &P::VtaNoGravadas},
      {"exportacion", &P::Exportacion},
      {"debito_fiscal", &P::DebitoFiscal},
      {"comp_base_18", &P::CompBase18},
      {"comp_igv_18", &P::CompIgv18},
      {"comp_base_red", &P::CompBaseRed},
      {"comp_igv_red", &P::CompIgvRed},
      {"base_dgng_110", &P::BaseDGNG110},
      {"igv_dgng_111", &P::IgvDGNG111},
      {"base_dng_113", &P::BaseDNG113},
      {"valor_adq_ng_120", &P::ValorAdqNG120},
      {"credito_fiscal", &P::CreditoFiscal},
      {"credito_dgng", &P::CreditoDGNG},
      {"impuesto_resultante_igv", &P::ImpuestoResultanteIgv},
      {"saldo_favor_ant_igv", &P::SaldoFavorAntIgv},
      {"tributo_igv_184", &P::TributoIgv184},
      {"percepciones", &P::Percepciones},
      {"saldo_percep_ant", &P::SaldoPercepAnt},
      {"saldo_percep_no_apl", &P::SaldoPercepNoApl},
      {"retenciones", &P::Retenciones},
      {"saldo_retenc_ant", &P::SaldoRetencAnt},
      {"saldo_retenc_no_apl", &P::SaldoRetencNoApl},
      {"sub_total_igv_681", &P::SubTotalIgv681},
      {"pagos_previos_igv", &P::PagosPreviosIgv},
      {"interes_igv", &P::InteresIgv},
      {"igv_a_pagar", &P::IgvAPagar},
      {"saldo_favor_igv", &P::SaldoFavorIgv},
      {"ingresos_netos", &P::IngresosNetos},
      {"impuesto_renta", &P::ImpuestoRenta},
      {"pagos_cuenta_exceso", &P::PagosCuentaExceso},
      {"resultante_renta_302", &P::ResultanteRenta302},
      {"saldo_favor_ant_renta", &P::SaldoFavorAntRenta},
      {"tributo_renta_304", &P::TributoRenta304},
      {"retenc_3ra", &P::Retenc3ra},
      {"retenc_3ra_ant", &P::Retenc3raAnt},
      {"comp_saldo_exp_305", &P::CompSaldoExp305},
      {"itan_328", &P::Itan328},
      {"sub_total_renta_682", &P::SubTotalRenta682},
      {"pagos_previos_renta", &P::PagosPreviosRenta},
      {"interes_renta", &P::InteresRenta},
      {"renta_a_pagar", &P::RentaAPagar},
      {"total_a_pagar", &P::TotalAPagar},
  };
  return kFields;
}

const std::vector<double P::*>& EnteredBoxes() {
  // These are the boxes that Recalculate rounds and never derives; the remaining entries of
  // MoneyFields are its outputs. A new input box belongs in both lists, or it will miss either the
  // rounding or the JSON and range checks.
  static const std::vector<double P::*> kBoxes = {
      &P::VtaBase18,          &P::VtaIgv18,         &P::VtaBaseRed,   &P::VtaIgvRed,       &P::Dscto102,
      &P::DsctoIgv103,        &P::VtaNoGravadas,    &P::Exportacion,  &P::CompBase18,      &P::CompIgv18,
      &P::CompBaseRed,        &P::CompIgvRed,       &P::BaseDGNG110,  &P::IgvDGNG111,      &P::BaseDNG113,
      &P::ValorAdqNG120,      &P::SaldoFavorAntIgv, &P::Percepciones, &P::SaldoPercepAnt,  &P::Retenciones,
      &P::SaldoRetencAnt,     &P::PagosPreviosIgv,  &P::InteresIgv,   &P::IngresosNetos,   &P::PagosCuentaExceso,
      &P::SaldoFavorAntRenta, &P::Retenc3ra,        &P::Retenc3raAnt, &P::CompSaldoExp305, &P::Itan328,
      &P::PagosPreviosRenta,  &P::InteresRenta,
  };
  return kBoxes;
}

// Covers entered and derived boxes alike, zeros included, as integer cents that can be compared
// exactly; the map orders them by key, not by form position.
std::map<std::string, std::int64_t> MonetaryAmounts(const P& p) {
  std::map<std::string, std::int64_t> out;
  for (const auto& f : MoneyFields()) out[std::string(f.key)] = base::AmountCents(p.*f.member);
  return out;
}

base::Json AmountsJSON(const std::map<std::string, std::int64_t>& amounts) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : amounts) j[k] = v;
  return j;
}

namespace {

base::Json prorrataJSON(const ProrrataInput& in) {
  base::Json months = base::Json::array();
  for (const auto& m : in.Months)
    months.push_back({{"period", m.Period},
                      {"taxable_exports_cents", m.TaxableExportsCents},
                      {"non_taxable_cents", m.NonTaxableCents}});
  return {{"activity_start_period", in.ActivityStartPeriod}, {"reference", in.Reference}, {"months", months}};
}

}  // namespace

base::Json P::ToJSON() const {
  base::Json j = base::Json::object();
  auto money = [&](std::string_view key, double v) { j[std::string(key)] = v; };
  j["read_only"] = ReadOnly;
  j["calculation_version"] = CalculationVersion;
  j["company_id"] = CompanyID;
  j["context_version"] = ContextVersion;
  j["empresa"] = Empresa;
  j["ruc"] = RUC;
  j["regimen"] = Regimen;
  j["periodo_raw"] = PeriodoRaw;
  j["periodo_previo"] = PeriodoPrevio;
  j["saldos_de_previo"] = SaldosDePrevio;
  // The due-date texts and warnings are written only when they hold something, so a reader must
  // accept their absence.
  if (!Vencimiento.empty()) j["vencimiento"] = Vencimiento;
  if (!VencimientoSIRE.empty()) j["vencimiento_sire"] = VencimientoSIRE;
  if (!VencimientoFuente.empty()) j["vencimiento_fuente"] = VencimientoFuente;
  if (!VencimientoClasificacion.empty()) j["vencimiento_clasificacion"] = VencimientoClasificacion;
  if (!VencimientoAdvertencia.empty()) j["vencimiento_advertencia"] = VencimientoAdvertencia;
  if (!MonedaAdvertencia.empty()) j["moneda_advertencia"] = MonedaAdvertencia;
  const auto& fields = MoneyFields();
  // Money fields up to credito_fiscal, then the pro-rata block, then the rest
  // with tasa_renta and renta_aplica after ingresos_netos.
  size_t i = 0;
  // This loop has no bounds test and relies on credito_dgng being in the table; removing or
  // renaming that key would run past the end.
  for (; fields[i].key != "credito_dgng"; ++i) money(fields[i].key, this->*fields[i].member);
  if (Prorrata) j["prorrata"] = prorrataJSON(*Prorrata);
  j["prorrata_basis_points"] = ProrrataBasisPoints;
  money("credito_dgng", CreditoDGNG);
  if (!ProrrataWarning.empty()) j["prorrata_warning"] = ProrrataWarning;
  // Steps over credito_dgng first, since it was written by hand above.
  for (++i; i < fields.size(); ++i) {
    money(fields[i].key, this->*fields[i].member);
    if (fields[i].key == "ingresos_netos") {
      j["tasa_renta"] = TasaRenta;
      j["renta_aplica"] = RentaAplica;
    }
  }
  j["periodo_mostrar"] = PeriodoMostrar;
  j["regimen_texto"] = RegimenTexto;
  j["codigo_renta"] = CodigoRenta;
  j["desc_renta"] = DescRenta;
  j["tasa_reducida_label"] = TasaReducidaLabel;
  j["es_saldo_favor_igv"] = EsSaldoFavorIgv;
  return j;
}

base::Result<P> P::FromJSON(const base::Json& j) {
  // Takes the record as stored, derived boxes and calculation version included, so a closed
  // liquidation comes back with its own figures.
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "la liquidación debe ser un objeto JSON");
  P p;
  base::MemberReader r(j);
  r.Bool("read_only", p.ReadOnly);
  r.Text("calculation_version", p.CalculationVersion);
  r.Int64("company_id", p.CompanyID);
  r.Uint64("context_version", p.ContextVersion);
  r.Text("empresa", p.Empresa);
  r.Text("ruc", p.RUC);
  r.Text("regimen", p.Regimen);
  r.Text("periodo_raw", p.PeriodoRaw);
  r.Text("periodo_previo", p.PeriodoPrevio);
  r.Bool("saldos_de_previo", p.SaldosDePrevio);
  r.Text("vencimiento", p.Vencimiento);
  r.Text("vencimiento_sire", p.VencimientoSIRE);
  r.Text("vencimiento_fuente", p.VencimientoFuente);
  r.Text("vencimiento_clasificacion", p.VencimientoClasificacion);
  r.Text("vencimiento_advertencia", p.VencimientoAdvertencia);
  r.Text("moneda_advertencia", p.MonedaAdvertencia);
  for (const auto& f : MoneyFields()) r.Number(f.key, p.*f.member);
  r.Int64("prorrata_basis_points", p.ProrrataBasisPoints);
  r.Text("prorrata_warning", p.ProrrataWarning);
  r.Number("tasa_renta", p.TasaRenta);
  r.Bool("renta_aplica", p.RentaAplica);
  r.Text("periodo_mostrar", p.PeriodoMostrar);
  r.Text("regimen_texto", p.RegimenTexto);
  r.Text("codigo_renta", p.CodigoRenta);
  r.Text("desc_renta", p.DescRenta);
  r.Text("tasa_reducida_label", p.TasaReducidaLabel);
  r.Bool("es_saldo_favor_igv", p.EsSaldoFavorIgv);
  // A missing or null pro-rata leaves Prorrata unset, which CalculateProrrata treats differently
  // from a zero share: it reports the history as required.
  if (auto pr = j.find("prorrata"); r.ok() && pr != j.end() && !pr->is_null()) {
    ProrrataInput in;
    base::MemberReader rp(*pr, "prorrata");
    const base::Json* ms = nullptr;
    rp.Text("activity_start_period", in.ActivityStartPeriod).Text("reference", in.Reference).Array("months", ms);
    for (std::size_t i = 0; rp.ok() && ms && i < ms->size(); ++i) {
      ProrrataMonth pm;
      // The index goes into the reader's path, so an error in the third month is reported under
      // prorrata.months[2].
      base::MemberReader rm((*ms)[i], "prorrata.months[" + std::to_string(i) + "]");
      rm.Text("period", pm.Period).Int64("taxable_exports_cents", pm.TaxableExportsCents);
      if (!rm.Int64("non_taxable_cents", pm.NonTaxableCents).ok()) return base::Fail(rm.status().error());
      in.Months.push_back(std::move(pm));
    }
    if (!rp.ok()) return base::Fail(rp.status().error());
    p.Prorrata = std::move(in);
  }
  if (!r.ok()) return base::Fail(r.status().error());
  return p;
}

// ---- checks ----

base::Status ValidatePreliminar(const P* p, base::ErrorKind refused) {
  // The null test must come first, as the others read through the pointer. The caller picks the
  // error kind, which lets ValidateApproval report the same faults as a conflict.
  if (!p || p->CompanyID <= 0 || !re2::RE2::FullMatch(p->RUC, rx::ruc()) || !base::ValidPeriod(p->PeriodoRaw, true))
    return base::Fail(refused, "identidad o periodo de liquidación inválido");
  // Refuses NaN and infinities as well as oversized values. It has to run before the sign checks
  // below, because NaN < 0 is false and would slip through them.
  auto inRange = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxBox; };
  bool ok = inRange(p->TasaRenta);
  for (const auto& f : MoneyFields()) ok = ok && inRange(p->*f.member);
  if (!ok) return base::Fail(refused, "importe tributario fuera de rango");
  // Balances, deductions, payments and interest are subtracted from (or
  // added to) the tax: a negative one would turn it the other way (336 at
  // -5 with no income gave 302 = 5). Sales and purchase boxes may be
  // negative (credit notes above the month's sales); 102 and 103 are taken
  // as their absolute value.
  for (double v : {p->SaldoFavorAntIgv, p->Percepciones, p->SaldoPercepAnt, p->Retenciones, p->SaldoRetencAnt,
                   p->PagosPreviosIgv, p->InteresIgv, p->PagosPreviosRenta, p->InteresRenta, p->PagosCuentaExceso,
                   p->SaldoFavorAntRenta, p->Retenc3ra, p->Retenc3raAnt, p->CompSaldoExp305, p->Itan328}) {
    if (v < 0) return base::Fail(refused, "saldos, deducciones, pagos e intereses no pueden ser negativos");
  }
  if (p->IngresosNetos < 0) return base::Fail(refused, "los ingresos netos (301) no pueden ser negativos");
  // The rate is a fraction (0.015 = 1.5 %); a monthly advance rate cannot
  // pass the general regime's annual one, so 10 (1000 %) or 1.5 sent as a
  // percent is refused rather than multiplied into box 312.
  if (p->TasaRenta < 0 || p->TasaRenta > kMaxTasaRenta)
    return base::Fail(refused, "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió " +
                                   shownPercent(p->TasaRenta * 100) + " %");
  return base::Ok();
}

base::Result<std::int64_t> CalculateProrrata(const std::optional<ProrrataInput>& input, std::string_view period) {
  auto fail = [](std::string m) { return base::Fail(base::ErrorKind::kInvalidInput, std::move(m)); };
  const auto end = base::Period::Parse(period, true);
  // With no history at all, start stays empty and the general message below applies.
  const auto start = input ? base::Period::Parse(input->ActivityStartPeriod, true) : std::nullopt;
  // A start that was typed but names no month (202013) is said as such, not
  // as a missing one.
  if (input && !start && !base::TrimSpace(input->ActivityStartPeriod).empty())
    return fail("el inicio de actividades " + input->ActivityStartPeriod +
                " no es un periodo válido: año y mes como AAAAMM, mes 01 a 12");
  if (!end || !start || input->Reference.empty())
    return fail("historial, inicio de actividades y referencia de prorrata requeridos");
  if (*start > *end) return fail("inicio de actividades posterior al periodo");
  // The window is the period and the eleven months before it, cut short at the start of
  // activities: 202503 reaches back to 202404, or to 202411 if activities began then.
  const base::Period windowStart = std::max(*start, *end - std::chrono::months(11));
  const std::string from = windowStart.str();
  // Keeps the sums small enough for the last line: twelve months of 10^12 taxable cents times
  // 10,000 is 1.2 x 10^17, well within 64 bits.
  constexpr std::int64_t kMaxCents = 1'000'000'000'000;
  // Holds pointers into input->Months, so that vector must not change while the map is in use.
  std::map<std::string, const ProrrataMonth*> seen;
  for (const auto& m : input->Months) {
    // Periods are compared as text, which matches date order only for the fixed year-month form;
    // that is why validity is tested first.
    if (!base::ValidPeriod(m.Period, true) || m.Period < from || m.Period > period)
      return fail("mes fuera de la ventana de prorrata");
    if (!seen.emplace(m.Period, &m).second) return fail("mes de prorrata duplicado");
    if (m.TaxableExportsCents < 0 || m.TaxableExportsCents > kMaxCents || m.NonTaxableCents < 0 ||
        m.NonTaxableCents > kMaxCents)
      return fail("importes de prorrata inválidos");
  }
  std::int64_t total = 0, taxable = 0;
  // Every month in the window must be present, so one without operations has to be listed with
  // zeros; a gap is refused instead of being counted as zero.
  for (auto ym = windowStart.YearMonth(); ym <= end->YearMonth(); ym += std::chrono::months(1)) {
    const std::string p = base::Period(ym).str();
    auto it = seen.find(p);
    if (it == seen.end()) return fail("falta el mes " + p + " del historial de prorrata");
    total += it->second->TaxableExportsCents + it->second->NonTaxableCents;
    taxable += it->second->TaxableExportsCents;
  }
  if (total == 0) return fail("prorrata sin operaciones: requiere tratamiento específico y no se asume 100%");
  // Basis points, rounded half up by adding half the divisor. Taxable 200 of 300 gives 2,000,150 /
  // 300 = 6,667, that is 66.67 %. As no amount is negative, the result stays between 0 and 10,000.
  return (taxable * 10000 + total / 2) / total;
}

bool IsNRUS(std::string_view regimen) { return base::EqualFoldASCII(base::Trim(regimen), "NRUS"); }

base::Status ValidateApproval(const P& p) {
  // Checks the record without changing or recalculating it, and stops at the first reason for
  // refusal.
  QV_TRY(ValidatePreliminar(&p, base::ErrorKind::kConflict));
  if (IsNRUS(p.Regimen)) return base::Fail(base::ErrorKind::kConflict, std::string(kNoPresenta0621));
  if (!p.MonedaAdvertencia.empty())
    return base::Fail(base::ErrorKind::kConflict,
                      "No se puede aprobar: " + p.MonedaAdvertencia +
                          ". Corrija el tipo de cambio en el registro y regenere la liquidación");
  // Computes the share again from the history instead of trusting ProrrataWarning, which may be
  // out of date if the record changed after its last calculation.
  if (p.IgvDGNG111 != 0) {
    // A pro-rata history that does not compute is, here, a liquidation not
    // yet fit for approval.
    if (auto share = CalculateProrrata(p.Prorrata, p.PeriodoRaw); !share)
      return base::Fail(base::WrapKeep(share.error(), base::ErrorKind::kConflict, share.error().message()));
  }
  if (base::EqualFoldASCII(base::Trim(p.Regimen), "RER")) {
    // Recalculate subtracts these boxes under any regime that pays renta, so for the RER they must
    // be zero here; even a small amount would lower the tax.
    for (double v :
         {p.Itan328, p.SaldoFavorAntRenta, p.PagosCuentaExceso, p.Retenc3ra, p.Retenc3raAnt, p.CompSaldoExp305}) {
      if (v != 0)
        return base::Fail(base::ErrorKind::kConflict,
                          "el RER no puede aprobarse con deducciones de renta de otros regímenes; revise las casillas "
                          "303/305/326/327/328/336");
    }
  }
  // A regime the liquidation does not know keeps the MYPE fallback so that
  // no figure changes, but it is not approved on a guess.
  const std::string regime = base::ToUpperASCII(base::Trim(p.Regimen));
  // An empty regime is refused here as well.
  if (regime != "RG" && regime != "RER" && regime != "RMT" && regime != "NRUS")
    return base::Fail(base::ErrorKind::kConflict,
                      "Defina el régimen tributario de la empresa y regenere la liquidación antes de aprobarla");
  return base::Ok();
}

}  // namespace qv::taxes
