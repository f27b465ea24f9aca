/*
 * Turns a JSON request into a tax debt or a fine brought up to a payment date.
 * DecodeCalculationRequest checks and normalises the body, Liquidate runs the calculation and
 * ToJSON shapes the reply. A tax accrues simple daily interest by rate segment in calculateTim; a
 * fine is first priced by CalculateFine and then accrues compound interest in CalculateTile.
 * Rates, UIT values and infraction rows come from repo_; a TILE month missing there may come from
 * the request. Interest is rounded to cents for each segment before it is added.
 */
#include "taxcalc/calculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/strings.h"

namespace qv::taxcalc {
namespace {

using base::RoundHalfAway;

// Liquidate compares notes with this exact text to leave it out when there are partial payments,
// so it must be added to results unchanged.
constexpr std::string_view kTileNote =
    "Actualización con Tasa de Interés Legal Efectiva (Ley N.° 31962 — art. 181 C.T.).";
constexpr std::string_view kRegimeTim = "TIM — Tasa de Interés Moratorio (Art. 33 C.T.)";
constexpr std::string_view kRegimeTile = "TILE — Interés Legal Efectivo (Ley 31962 / Art. 181 C.T.)";

std::string latestNote(std::string_view what) {
  return fmt::format("Se usó el último valor publicado en la tabla ({})", what);
}

// Keeps the order in which notes first appeared; the linear search suits the handful of notes a
// calculation yields.
void addOnce(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

base::Error badField(const char* key) {
  return base::Error::New(base::ErrorKind::kInvalidInput, fmt::format("campo {} inválido", key));
}

bool inRange(double amount) { return std::abs(amount) <= kMaxMonto; }  // false for NaN too

base::Error outOfRange(const char* key) {
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          fmt::format("campo {} fuera de rango (máximo 999,999,999,999.99)", key));
}

// A date the liquidation cannot do without: an empty or unreadable one is
// refused with the field's name, never taken as today.
base::Result<Date> requiredDate(std::string_view text, std::string_view label, std::string_view key) {
  if (auto d = parseDateFlex(text)) return *d;
  const std::string_view t = base::TrimSpace(text);
  // The trimmed text serves the message alone: blank input is reported as missing, anything else
  // is quoted back with the accepted formats.
  if (t.empty()) return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("{} ({}) requerida", label, key));
  return base::Fail(
      base::ErrorKind::kInvalidInput,
      fmt::format("{} ({}) inválida: \"{}\" no es una fecha; use AAAA-MM-DD, DD/MM/AAAA o AAAA/MM/DD", label, key, t));
}

// "Tabla II" in notes and messages.
std::string tableName(std::string_view tabla) { return fmt::format("Tabla {}", tabla); }

}  // namespace

// Reads the main field names first and then a second set (tipo_deuda, codigo, moneda,
// fecha_liquidacion, gradualidad_idx) that fills in what the first left empty. The first bad field
// ends the decoding with an error. Dates stay as text here; Liquidate parses them.
base::Result<CalculationRequest> DecodeCalculationRequest(const base::Json& body) {
  if (!body.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  CalculationRequest r;
  // The first entry spells out std::pair so that the type of the braced entries after it can be
  // deduced.
  for (auto [key, out] : {std::pair{"tipo_calculo", &r.TipoCalculo},
                          {"cod_tributo", &r.CodTributo},
                          {"clave_infraccion", &r.ClaveInfraccion},
                          {"fecha_vencimiento", &r.FechaVencimiento},
                          {"fecha_pago", &r.FechaPago},
                          {"tabla", &r.Tabla},
                          {"regimen_gradualidad", &r.RegimenGradualidad}}) {
    QV_TRY(base::ReadMember(body, key, *out));
  }
  QV_TRY(base::ReadMember(body, "orden_gradualidad", r.OrdenGradualidad));
  QV_TRY(base::ReadMember(body, "anio_infraccion", r.AnioInfraccion));
  QV_TRY(base::ReadMember(body, "monto_base", r.MontoBase));
  QV_TRY(base::ReadMember(body, "moneda_extranjera", r.MonedaExtranjera));
  QV_TRY(base::ReadMember(body, "confirmar_no_vigente", r.ConfirmarNoVigente));
  // The limit applies to the magnitude, so a negative amount passes here; the interest methods
  // return an empty result for a capital of zero or less.
  if (!inRange(r.MontoBase)) return base::Fail(outOfRange("monto_base"));
  if (auto it = body.find("pagos_parciales"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(badField("pagos_parciales"));
    for (const auto& p : *it) {
      if (!p.is_object()) return base::Fail(badField("pagos_parciales"));
      PagoParcial pago;
      // The list's current size is the index of the payment being read, so an error in the second
      // one names pagos_parciales[1].
      base::MemberReader in(p, "pagos_parciales[" + std::to_string(r.PagosParciales.size()) + "]");
      QV_TRY(in.Text("fecha", pago.Fecha).Number("monto", pago.Monto).status());
      if (!inRange(pago.Monto)) return base::Fail(outOfRange("pagos_parciales"));
      r.PagosParciales.push_back(std::move(pago));
    }
  }
  std::string tipoDeuda, codigo, moneda, fechaLiq;
  QV_TRY(base::ReadMember(body, "tipo_deuda", tipoDeuda));
  QV_TRY(base::ReadMember(body, "codigo", codigo));
  QV_TRY(base::ReadMember(body, "moneda", moneda));
  QV_TRY(base::ReadMember(body, "fecha_liquidacion", fechaLiq));
  if (auto it = body.find("tasas_tile"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(badField("tasas_tile"));
    // The length is tested first, so mes[4] and the substr calls stay within the text. Two digits
    // compare as text in numeric order, so 2024-12 passes while 2024-13 and 2024-00 are refused.
    for (const auto& [mes, v] : it->items()) {
      // A month as "YYYY-MM" and a rate a person could read off the SBS page.
      const bool month = mes.size() == 7 && mes[4] == '-' && base::IsDigits(mes.substr(0, 4)) &&
                         base::IsDigits(mes.substr(5)) && mes.substr(5) >= "01" && mes.substr(5) <= "12";
      if (!month || !v.is_number() || !(v.get<double>() > 0 && v.get<double>() < 100))
        return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput,
                                           "campo tasas_tile inválido: use el mes AAAA-MM y la tasa en % anual "
                                           "(mayor que 0 y menor que 100)"));
      r.TasasTile[mes] = v.get<double>();
    }
  }
  // Optional, because index 0 is a real choice and must differ from an absent field.
  std::optional<int> idx;
  if (auto it = body.find("gradualidad_idx"); it != body.end() && !it->is_null()) {
    int v = 0;
    QV_TRY(base::ReadMember(body, "gradualidad_idx", v));
    idx = v;
  }
  if (r.TipoCalculo.empty()) r.TipoCalculo = tipoDeuda;
  if (r.CodTributo.empty()) r.CodTributo = codigo;
  if (base::EqualFoldASCII(moneda, "USD")) r.MonedaExtranjera = true;
  // The index counts from 0 and the order from 1, so index 0 becomes order 1. An order that was
  // sent, even a negative one, wins over the index.
  if (r.OrdenGradualidad == 0 && idx && *idx >= 0 && !r.ClaveInfraccion.empty()) r.OrdenGradualidad = *idx + 1;
  // Ten characters keep the date of a timestamp: 2024-05-31T00:00:00 becomes 2024-05-31. A
  // fecha_pago sent by the client is left uncut, unlike the due date below.
  if (r.FechaPago.empty()) r.FechaPago = fechaLiq.substr(0, std::min<size_t>(10, fechaLiq.size()));
  if (r.FechaVencimiento.size() > 10) r.FechaVencimiento.resize(10);
  return r;
}

// Slashed dates that do not start with the year are read day first, so 03/04/2024 is 3 April.
// Failure is an empty optional, which requiredDate turns into a message naming the field.
std::optional<Date> parseDateFlex(std::string_view text) {
  return base::ParseCivilDate(text, base::kDateISO | base::kDateDMYSlash | base::kDateYMDSlash);
}

// Splits the days from the day after due up to and including pay among the rate segments, and adds
// simple interest for each. The caller keeps segments between calls so that labels are formatted
// once; they depend on foreign, so one TimSegments must serve a single currency.
InterestResult Service::calculateTim(TimSegments& segments, Date due, Date pay, bool foreign, double capital) const {
  InterestResult out;
  if (pay <= due || capital <= 0) return out;
  const Date start = due + std::chrono::days(1);
  double total = 0;
  // Resizing to the same length on later calls keeps the labels already made.
  segments.labels.resize(segments.tramos.size());
  for (size_t k = 0; k < segments.tramos.size(); ++k) {
    const TramoTim& t = segments.tramos[k];
    const Date first = t.Desde;
    // A segment with no end date is the one in force, so it runs up to the payment.
    const Date last = t.Hasta ? *t.Hasta : pay;
    if (last < start || first > pay) continue;
    const Date from = std::max(first, start);
    const Date to = std::min(last, pay);
    // Both ends count. Due 20 March and paid 10 April with a rate change on 1 April gives 21 to 31
    // March, 11 days, and 1 to 10 April, 10 days: 21 in all, the same as pay minus due.
    const int days = static_cast<int>((to - from).count()) + 1;
    if (days <= 0) continue;
    const double monthly = t.Mensual(foreign);
    const double daily = t.Diaria(foreign);
    // The daily rate is a percentage: 0.03 over 10 days gives a factor of 0.003, so a capital of
    // 1000 earns 3.00. The interest uses the full factor; the rounded one is for display.
    const double factor = daily / 100 * days;
    const double interest = base::RoundToCents(capital * factor);
    std::string& label = segments.labels[k];
    if (label.empty())
      label = fmt::format("TIM {:.2f}% mensual ({}) · {:.5f}% diario", monthly, t.NormaDe(foreign), daily);
    out.Tramos.push_back({base::FormatDayMonthYear(from), base::FormatDayMonthYear(to), days, label,
                          RoundHalfAway(factor, 5), interest});
    out.Dias += days;
    total += interest;
  }
  // The terms are already in cents; this rounding removes the binary error of adding them.
  out.Interes = base::RoundToCents(total);
  return out;
}

// Applies one annual effective rate, that of the month of pay, to the whole stretch from the day
// after due. The table's rate wins; dadas is consulted when the table has none. A payment on or
// before due, or no capital, returns empty before any rate is looked up, so no rate is asked for
// needlessly.
base::Result<InterestResult> Service::CalculateTile(Date due, Date pay, double capital,
                                                    const std::map<std::string, double>& dadas) const {
  InterestResult out;
  if (pay <= due || capital <= 0) return out;
  const std::string mes = MonthKey(pay);
  std::optional<double> rate = repo_.TileDelMes(pay);
  const bool given = !rate;
  if (given) {
    if (auto it = dadas.find(mes); it != dadas.end()) rate = it->second;
  }
  if (!rate) {
    // The error carries the month as a payload, so a caller can ask for that rate and send it back
    // in tasas_tile without parsing the message.
    return base::Fail(base::Error::WithPayload(
        base::ErrorKind::kInvalidInput,
        fmt::format("La tabla no tiene la TILE de {}/{}: ingrese la tasa publicada por la SBS para ese mes "
                    "(% efectiva anual)",
                    mes.substr(5, 2), mes.substr(0, 4)),
        TileFaltante{mes}));
  }
  const Date start = due + std::chrono::days(1);
  const int days = static_cast<int>((pay - start).count()) + 1;
  // Compounds over a 360-day year: 3% for 180 days gives 1.03 to the power 0.5, about 1.01489, so
  // a capital of 1000 earns 14.89.
  const double growth = std::pow(1 + *rate / 100, days / 360.0);
  const double interest = base::RoundToCents(capital * (growth - 1));
  out.Tramos.push_back({base::FormatDayMonthYear(start), base::FormatDayMonthYear(pay), days,
                        fmt::format("Interés Legal {:.4f}% efectiva anual", *rate), RoundHalfAway(growth - 1, 5),
                        interest});
  out.Dias = days;
  out.Interes = interest;
  if (given) {
    out.Notas.push_back(fmt::format("TILE de {}/{} ingresada por el usuario (SBS): {:.4f}% efectiva anual",
                                    mes.substr(5, 2), mes.substr(0, 4), *rate));
  }
  out.Notas.emplace_back(kTileNote);
  return out;
}

// Any other regime, including an empty one, falls to Table I. The views point at literals, so they
// outlive the local string.
std::string_view TablaDelRegimen(std::string_view regimen) {
  const std::string r = base::ToUpperASCII(base::Trim(regimen));
  if (r == "RER") return "II";
  if (r == "NRUS") return "III";
  return "I";
}

// Prices a fine in a fixed order: table, UIT, infraction row, base times factor, limits, then the
// reduction. Each refusal comes before any amount is worked out, and the notes record the choices
// made on the way.
base::Result<FineResult> Service::CalculateFine(std::string_view key, int order, int year, double base,
                                                const FineQuery& query) const {
  FineResult out;
  const std::string tabla = query.Tabla.empty() ? std::string("I") : base::ToUpperASCII(base::Trim(query.Tabla));
  if (tabla != "I" && tabla != "II" && tabla != "III")
    return base::Fail(base::ErrorKind::kInvalidInput, "Tabla de infracciones inválida: use I, II o III");
  // Without an infraction year, the year of today_ decides the UIT, not the due or payment date.
  if (year <= 0) year = static_cast<int>(std::chrono::year_month_day(today_).year());
  const UitLookup uit = repo_.LookupUIT(year);
  // No UIT is guessed: a year before the table, or no table, is refused.
  if (uit.hit == TableHit::kBeforeStart || uit.hit == TableHit::kEmpty)
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(kOutOfTables));
  const double uitValue = uit.entry.Valor;
  out.Notas.push_back(fmt::format("UIT aplicable {}: S/ {:.2f} ({})", year, uitValue, uit.entry.Norma));
  // The note above names the year asked for; this one names the year whose value was really used.
  if (uit.hit == TableHit::kLatest) out.Notas.push_back(latestNote(fmt::format("UIT {}", uit.year)));

  // A key has one row per table: the taxpayer's regime decides which.
  const auto& rows = repo_.Infracciones();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const InfraccionCat& i) { return i.Clave == key && i.Tabla == tabla; });
  if (row == rows.end()) {
    // A key found in another table is refused, since its factor there would not apply. A key found
    // in no table takes the caller's amount as the fine, with no reduction and with Tabla left
    // empty.
    if (std::any_of(rows.begin(), rows.end(), [&](const InfraccionCat& i) { return i.Clave == key; })) {
      return base::Fail(
          base::ErrorKind::kInvalidInput,
          fmt::format("La infracción {} no figura en la {} del Código Tributario", key, tableName(tabla)));
    }
    out.Multa = base;
    out.MultaRebajada = base;
    return out;
  }
  out.Tabla = tabla;
  out.Notas.push_back(query.Motivo.empty()
                          ? fmt::format("Sanción de la {} del Código Tributario", tableName(tabla))
                          : fmt::format("Sanción de la {} del Código Tributario ({})", tableName(tabla), query.Motivo));
  // A row whose sanction was not verified would liquidate a fine of 0.
  if (row->TipoBase.empty()) {
    return base::Fail(
        base::ErrorKind::kInvalidInput,
        fmt::format("La sanción de la infracción {} ({}) no está disponible en las tablas", key, tableName(tabla)));
  }
  if (base::ToUpperASCII(row->TipoBase) == "NOMONETARIA") {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      fmt::format("La infracción {} ({}) se sanciona con cierre, comiso o internamiento, no con "
                                  "multa: no hay importe que liquidar",
                                  key, tableName(tabla)));
  }
  if (!row->Vigente) {
    // A conflict, not an invalid input, because the same request is accepted once
    // ConfirmarNoVigente is set; the warning note then stays with the result.
    if (!query.ConfirmarNoVigente) {
      return base::Fail(base::ErrorKind::kConflict,
                        fmt::format("La infracción {} figura como no vigente en la {}: confirme que se cometió "
                                    "mientras estaba vigente para liquidarla",
                                    key, tableName(tabla)));
    }
    out.Notas.push_back(
        fmt::format("Advertencia: la infracción {} figura como no vigente en la {}; se liquidó a pedido del usuario",
                    key, tableName(tabla)));
  }
  // A base type of UIT uses the year's value, so 5000 with a factor of 0.5 gives 2500; other types
  // apply the factor to the amount sent by the caller.
  const double fineBase = base::ToUpperASCII(row->TipoBase) == "UIT" ? uitValue : base;
  double fine = fineBase * row->Factor;
  // The order of the three limits matters: the maximum can lower what the minimum raised, and the
  // 5% floor comes last and can raise the fine again. With a UIT of 5000 that floor is 250. A
  // limit of 0 means there is none.
  if (row->TopeMinUIT > 0 && row->TopeMinUIT * uitValue > fine) {
    fine = row->TopeMinUIT * uitValue;
    out.Notas.push_back(fmt::format("Tope mínimo aplicado: S/ {:.2f} ({:.2f} UIT)", fine, row->TopeMinUIT));
  }
  if (row->TopeMaxUIT > 0 && fine > row->TopeMaxUIT * uitValue) {
    fine = row->TopeMaxUIT * uitValue;
    out.Notas.push_back(fmt::format("Tope máximo aplicado: S/ {:.2f} ({:.2f} UIT)", fine, row->TopeMaxUIT));
  }
  if (row->Min5PctUIT && fine < 0.05 * uitValue) {
    fine = 0.05 * uitValue;
    out.Notas.push_back(fmt::format("Tope 5% UIT aplicado: S/ {:.2f}", fine));
  }
  // Orders repeat across schemes (176.1 has R63A2 and R07-2025 rows), so a
  // named scheme narrows the search; a negative order asks for no reduction.
  const auto& grads = repo_.Gradualidades();
  // Order 0 takes the first row in catalogue order that passes the other filters, and a row marked
  // with an asterisk fits all three tables.
  auto g = std::find_if(grads.begin(), grads.end(), [&](const GradualidadCat& c) {
    return c.ClaveInfraccion == key && (order == 0 || c.Orden == order) &&
           (query.Regimen.empty() || c.Regimen == query.Regimen) && (c.Tabla == "*" || c.Tabla == tabla);
  });
  if (g != grads.end()) {
    out.RebajaPct = g->RebajaPct;
    out.Notas.push_back(
        fmt::format("Régimen Gradualidad {}: {} (Rebaja {:.0f}%)", g->Regimen, g->Escenario, out.RebajaPct));
  }
  // The fine is rounded before the percentage is taken, so the three figures agree to the cent:
  // 2500 less 70% is 1750 off and 750 to pay.
  out.Multa = base::RoundToCents(fine);
  out.Rebaja = base::RoundToCents(out.Multa * out.RebajaPct / 100);
  out.MultaRebajada = base::RoundToCents(out.Multa - out.Rebaja);
  return out;
}

// Parses both dates first, fixes the capital by mode, then accrues interest in one stretch or
// between partial payments. An error from any step ends the calculation with no partial result.
base::Result<CalculationResult> Service::Liquidate(const CalculationRequest& req) const {
  QV_ASSIGN_OR_RETURN(const Date due, requiredDate(req.FechaVencimiento, "Fecha de vencimiento", "fecha_vencimiento"));
  QV_ASSIGN_OR_RETURN(const Date liq, requiredDate(req.FechaPago, "Fecha de pago", "fecha_pago"));
  // An infraction key is enough to select fine mode, whatever TipoCalculo says.
  const bool fineMode = base::EqualFoldASCII(req.TipoCalculo, "MULTA") || !req.ClaveInfraccion.empty();

  CalculationResult r;
  double capital = 0;
  if (fineMode) {
    QV_ASSIGN_OR_RETURN(auto fine,
                        CalculateFine(req.ClaveInfraccion, req.OrdenGradualidad, req.AnioInfraccion, req.MontoBase,
                                      {req.Tabla, req.TablaMotivo, req.RegimenGradualidad, req.ConfirmarNoVigente}));
    r.EsMulta = true;
    r.Tabla = fine.Tabla;
    r.RebajaPct = fine.RebajaPct;
    r.RegimenActualizacion = kRegimeTile;
    // CapitalInicial shows the fine before the reduction, while interest runs on the reduced
    // amount held in capital.
    r.CapitalInicial = r.MultaBruta = fine.Multa;
    r.RebajaGradualidad = fine.Rebaja;
    capital = fine.MultaRebajada;
    r.Notas = std::move(fine.Notas);
  } else {
    r.RegimenActualizacion = kRegimeTim;
    r.CapitalInicial = capital = req.MontoBase;
  }
  // Loaded on the first tax stretch and reused for later ones, so the repository is asked once per
  // request; fine mode never fills it.
  std::optional<TimSegments> segments;
  auto interval = [&](Date from, Date to, double cap) -> base::Result<InterestResult> {
    if (fineMode) return CalculateTile(from, to, cap, req.TasasTile);
    if (!segments) segments.emplace(TimSegments{repo_.TimTramos(req.MonedaExtranjera), {}});
    return calculateTim(*segments, from, to, req.MonedaExtranjera, cap);
  };

  double interest = 0;
  if (req.PagosParciales.empty()) {
    QV_ASSIGN_OR_RETURN(auto res, interval(due, liq, capital));
    r.DiasMora = res.Dias;
    r.Tramos = std::move(res.Tramos);
    interest = res.Interes;
    for (auto& n : res.Notas) r.Notas.push_back(std::move(n));
  } else {
    struct Pago {
      Date fecha;
      double monto;
    };
    std::vector<Pago> pagos;
    for (size_t i = 0; i < req.PagosParciales.size(); ++i) {
      const auto& p = req.PagosParciales[i];
      QV_ASSIGN_OR_RETURN(const Date fecha, requiredDate(p.Fecha, fmt::format("Fecha del pago parcial {}", i + 1),
                                                         fmt::format("pagos_parciales[{}].fecha", i)));
      pagos.push_back({fecha, p.Monto});
    }
    // Imputation depends on date order, not on the order sent. A stable sort keeps payments of the
    // same day as sent; the second of them finds an empty stretch and accrues nothing new.
    std::stable_sort(pagos.begin(), pagos.end(), [](const Pago& a, const Pago& b) { return a.fecha < b.fecha; });
    Date last = due;
    std::vector<std::string> tableNotes;
    // Each stretch may repeat a note about its rate, so duplicates are dropped and the rest go
    // after the payment notes.
    auto keepTableNotes = [&](const InterestResult& res) {
      for (const auto& n : res.Notas) {
        if (n != kTileNote) addOnce(tableNotes, n);
      }
    };
    for (const auto& p : pagos) {
      // Skips payments of zero or less, and those that come after the debt is cleared.
      if (p.monto <= 0 || (capital <= 0 && interest <= 0)) continue;
      // Interest runs on capital alone; unpaid interest is carried in its own variable and earns
      // nothing.
      QV_ASSIGN_OR_RETURN(auto res, interval(last, p.fecha, capital));
      keepTableNotes(res);
      for (auto& t : res.Tramos) r.Tramos.push_back(std::move(t));
      // Everything accrued and unpaid is paid before any capital.
      const double owed = base::RoundToCents(interest + res.Interes);
      // With 1000 of capital and 30 of interest owed, a payment of 100 covers the 30 and lowers
      // the capital to 930. A payment of 20 leaves the capital at 1000 and carries 10 of interest
      // forward. The cap on toCapital keeps an overpayment from making the balance negative.
      const double toInterest = std::min(p.monto, owed);
      const double toCapital = std::min(std::max(0.0, base::RoundToCents(p.monto - toInterest)), capital);
      capital = std::max(0.0, base::RoundToCents(capital - toCapital));
      // A debt in dollars is paid and imputed in dollars.
      const std::string_view cur = req.MonedaExtranjera ? "US$" : "S/";
      r.Notas.push_back(fmt::format(
          "Pago {} por {} {:.2f}: Imputado a Interés {} {:.2f}, Imputado a Capital {} {:.2f} (Saldo Cap: {} {:.2f})",
          base::FormatDayMonthYear(p.fecha), cur, p.monto, cur, toInterest, cur, toCapital, cur, capital));
      r.DiasMora += res.Dias;
      interest = base::RoundToCents(owed - toInterest);
      // A payment before the due date does not move the start of interest back.
      last = std::max(last, p.fecha);
    }
    // Accrues from the last payment to the liquidation date and adds to the interest still
    // carried. If the capital is gone or no days remain, that carried interest stands as it is.
    if (capital > 0 && liq > last) {
      QV_ASSIGN_OR_RETURN(auto res, interval(last, liq, capital));
      keepTableNotes(res);
      for (auto& t : res.Tramos) r.Tramos.push_back(std::move(t));
      r.DiasMora += res.Dias;
      interest = base::RoundToCents(interest + res.Interes);
    }
    for (auto& n : tableNotes) r.Notas.push_back(std::move(n));
  }
  r.CapitalActualizable = capital;
  r.InteresTotal = base::RoundToCents(interest);
  r.DeudaTotal = base::RoundToCents(capital + interest);
  // Rounds the total already in cents to whole units, halves upward: 1234.50 becomes 1235.
  r.DeudaRedondeada = std::round(r.DeudaTotal);
  return r;
}

// Interest and total debt are each sent under two names with the same value, so a change to one
// must be made to its twin.
base::Json ToJSON(const CalculationResult& r) {
  // Starts as null and becomes an array at the first push_back, so a result with no interest rows
  // sends null, not an empty array. Empty notes and an empty table are sent as null too.
  base::Json tramos = nullptr;
  for (const auto& t : r.Tramos) {
    tramos.push_back(base::Json{{"desde", t.Desde},
                                {"hasta", t.Hasta},
                                {"dias", t.Dias},
                                {"tasa", t.Tasa},
                                {"factor_acum", t.FactorAcum},
                                {"interes_soles", t.InteresSoles}});
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["capital_inicial"] = r.CapitalInicial;
  out["multa_bruta"] = r.MultaBruta;
  out["rebaja_gradualidad"] = r.RebajaGradualidad;
  out["capital_actualizable"] = r.CapitalActualizable;
  out["interes_total"] = r.InteresTotal;
  out["interes_acumulado"] = r.InteresTotal;
  out["deuda_total"] = r.DeudaTotal;
  out["total_deuda_pagar"] = r.DeudaTotal;
  out["deuda_redondeada"] = r.DeudaRedondeada;
  out["dias_mora"] = r.DiasMora;
  out["regimen_actualizacion"] = r.RegimenActualizacion;
  out["tramos"] = std::move(tramos);
  out["notas"] = r.Notas.empty() ? base::Json(nullptr) : base::Json(r.Notas);
  out["tabla"] = r.Tabla.empty() ? base::Json(nullptr) : base::Json(r.Tabla);
  // Null marks a tax, where no reduction applies, apart from a fine whose reduction is 0.
  out["rebaja_pct"] = r.EsMulta ? base::Json(r.RebajaPct) : base::Json(nullptr);
  return out;
}

}  // namespace qv::taxcalc
