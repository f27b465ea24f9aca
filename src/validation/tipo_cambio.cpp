/*
 * Audits the rows in a foreign currency against a table of official rates and builds a
 * recalculated copy of each one that finds a rate. ValidateTC filters by currency, picks the date,
 * makes sure the amounts read, looks for a rate and only then compares and recalculates; a step
 * that fails ends the row with its own estado. ExtractMonthsFromItems makes the same choice of
 * rows and dates, so it can run first to tell a caller which months to load. Nothing is kept
 * between calls: results go into the returned report.
 */
#include "validation/tipo_cambio.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/calendar_date.h"
#include "base/money.h"
#include "base/strings.h"
#include "sire/rowformat/row_format.h"
#include "validation/cuadre.h"

namespace qv::validation {

namespace {

using namespace std::chrono;
using sirerow::ProposalItem;

double roundTo(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// Proposals are seen with every written form of a date.
std::optional<year_month_day> parseDate(std::string_view text) {
  const auto d = base::ParseCivilDate(text, base::kDateAllForms);
  if (!d) return std::nullopt;
  return year_month_day{*d};
}

// Fills moneda with the trimmed, upper-case code even when the answer is false, so " eur" gives
// "EUR" and true. Callers may reuse one string across rows.
bool isForeign(const ProposalItem& it, std::string& moneda) {
  moneda = base::ToUpperASCII(base::TrimSpace(it.Moneda));
  return !base::IsSoles(moneda);
}

bool isNotaCredito(const ProposalItem& it) {
  std::string_view tipo = base::TrimSpace(it.Tipo);
  if (tipo == "07" || tipo == "7") return true;
  // The voucher text alone is not enough: "FC01-5" makes a credit note only when the row also
  // names a referenced document type.
  if (base::TrimSpace(it.TipoDocRef).empty()) return false;
  std::string_view comp = it.CompPago;
  return comp.starts_with("07") || comp.starts_with("FC") || comp.starts_with("BC");
}

// The date a row is audited on: the chosen text, its origin and its value.
struct ChosenDate {
  std::string text;
  std::string origin;
  std::optional<year_month_day> day;
};

ChosenDate chooseDate(const ProposalItem& it, bool notaCredito) {
  ChosenDate c;
  // A credit note with a blank reference date is audited on its own date, with origin "emision".
  const bool byRef = notaCredito && !base::TrimSpace(it.FechaRef).empty();
  c.text = byRef ? it.FechaRef : it.Fecha;
  c.origin = byRef ? "referencia" : "emision";
  c.day = parseDate(c.text);
  // A reference date that does not read, such as 31/02/2024, gives way to the row's own date. If
  // that fails too, day stays empty and the text reported is the row's own date.
  if (!c.day && notaCredito && !base::TrimSpace(it.Fecha).empty()) {
    c.text = it.Fecha;
    c.origin = "emision (fallback)";
    c.day = parseDate(c.text);
  }
  return c;
}

// The pointer returned points into the caller's table, so it holds only while that table lives and
// the entry stays in it.
const exchangerate::Rate* findRate(year_month_day date, const exchangerate::RateTable& rates) {
  // Looks at the date itself and then up to seven days before it, nearest first: Sunday 10 March
  // takes the rate of Friday 8 March. Going through sys_days lets the step cross months and years.
  for (int back = 0; back <= 7; ++back) {
    const year_month_day d{sys_days(date) - days(back)};
    // Both spellings of a day are tried before going back another day, so the table may be keyed
    // by either.
    for (const std::string& key : {exchangerate::FormatISODate(d), exchangerate::FormatDMYDate(d)}) {
      auto it = rates.find(key);
      // An entry with neither side above zero counts as no rate, and the search goes on.
      if (it != rates.end() && (it->second.Compra > 0 || it->second.Venta > 0)) return &it->second;
    }
  }
  return nullptr;
}

// Works on a copy and moves amounts from the proposal's rate to SUNAT's: 1234.50 at 3.70 becomes
// 1234.50 / 3.70 * 3.80 = 1267.86. With no proposal rate, 100 becomes 380.00.
ProposalItem recalculateItem(double tcArchivo, double tcSunat, const ProposalItem& row) {
  ProposalItem out = row;
  // Only the amounts listed here are rewritten. Others, such as DescuentoBase and BIIVAP, pass
  // through as they were, so a new column must be added here to be recalculated.
  for (sirerow::ItemText* f :
       {&out.BIGravada, &out.BIGravada10, &out.BIGravYNoGrav, &out.BINoGravada, &out.AdqNoGravada, &out.ICBPER,
        &out.IGV, &out.GravYNoGravIGV, &out.IGV10, &out.ImporteTotal, &out.ISC, &out.NoGravIGV, &out.OtrosConceptos,
        &out.OtrosTributos, &out.ValorAdquisiciones}) {
    const auto read = AmountOf(*f);
    if (!read) continue;  // left as written: the row is named before it is recalculated
    const double v = *read;
    // A blank amount reads as zero, so it leaves here as "0.00" and not as blank.
    if (v == 0) {
      *f = "0.00";
      continue;
    }
    // Amounts without a proposal rate are taken to be in the foreign
    // currency; otherwise they go back to it at the proposal's rate first.
    const double soles = tcArchivo > 0 ? (v / tcArchivo) * tcSunat : v * tcSunat;
    *f = fmt::format("{:.2f}", roundTo(soles, 2));
  }
  out.TipoCambio = fmt::format("{:.3f}", tcSunat);
  return out;
}

}  // namespace

std::vector<exchangerate::YearMonth> ExtractMonthsFromItems(const std::vector<ProposalItem>& items) {
  std::set<exchangerate::YearMonth> months;
  std::string moneda;
  for (const ProposalItem& it : items) {
    if (!isForeign(it, moneda)) continue;
    const bool nc = isNotaCredito(it);
    std::optional<year_month_day> d;
    // Must follow the same order as chooseDate; otherwise ValidateTC could look for a rate in a
    // month that was not asked for.
    if (nc && !base::TrimSpace(it.FechaRef).empty()) d = parseDate(it.FechaRef);
    if (!d) d = parseDate(it.Fecha);
    if (!d) continue;
    months.insert({static_cast<int>(d->year()), static_cast<int>(static_cast<unsigned>(d->month()))});
    // Matches the seven days findRate steps back: from day 7 it can reach the last day of the
    // month before, from day 8 no further than day 1.
    if (static_cast<unsigned>(d->day()) <= 7) {
      // Month arithmetic carries the year, so January 2024 gives December 2023.
      const year_month prev = d->year() / d->month() - std::chrono::months{1};
      months.insert({static_cast<int>(prev.year()), static_cast<int>(static_cast<unsigned>(prev.month()))});
    }
  }
  return {months.begin(), months.end()};
}

// Each foreign row adds one entry to items and one to exactly one of the ok, diferente, vacio,
// sin_tc and error totals, so these add up to total_usd.
TCValidationReport ValidateTC(const std::vector<ProposalItem>& items, std::string_view book, std::string_view tcType,
                              const exchangerate::RateTable& rates) {
  TCValidationReport rep;
  rep.book = std::string(book);
  // The caller's spelling is kept and shown in the observations; case is ignored only when
  // choosing the side of the rate.
  rep.tc_type = tcType.empty() ? "Venta" : std::string(tcType);
  const bool compra = base::EqualFoldASCII(rep.tc_type, "Compra");
  for (size_t i = 0; i < items.size(); ++i) {
    const ProposalItem& row = items[i];
    ValidatedItem v;
    if (!isForeign(row, v.moneda)) continue;
    ++rep.total_usd;
    // The position in the input, not in the report, since rows in soles are skipped.
    v.index = static_cast<int64_t>(i);
    v.comp_pago = row.CompPago;
    v.ruc = row.RUC;
    v.razon_social = row.RazonSocial;
    v.tipo = row.Tipo;
    v.serie = row.Serie;
    v.numero = row.Numero;
    v.es_nota_credito = isNotaCredito(row);
    ChosenDate date = chooseDate(row, v.es_nota_credito);
    v.fecha_usada = date.text;
    v.fecha_origen = date.origin;
    // The early exits below hand back the row unchanged; only a row with a rate has this copy
    // replaced.
    v.item_recalculado = row;
    auto tcArchivo = base::ParseRegisterAmount(row.TipoCambio, "tipo_cambio");
    // Amounts are checked before the rate and both before the date, so a row with several faults
    // is named by the first of these.
    std::optional<base::Error> bad = sirerow::UnreadableAmount(row);
    if (!bad && !tcArchivo) bad = tcArchivo.error();
    if (bad) {
      // Never recalculated from a figure that did not read: named instead.
      v.estado = "ERROR_IMPORTE";
      v.observacion = bad->message();
      ++rep.total_error;
      rep.items.push_back(std::move(v));
      continue;
    }
    v.tc_archivo = *tcArchivo;
    v.importe_original = *AmountOf(row.ImporteTotal);  // read: checked above

    if (!date.day) {
      v.estado = "ERROR_FECHA";
      v.observacion = fmt::format("Fecha no válida ({})", date.text);
      ++rep.total_error;
      rep.items.push_back(std::move(v));
      continue;
    }
    const exchangerate::Rate* rate = findRate(*date.day, rates);
    // The observation gives the row's own date, although the seven days before it were tried too.
    if (rate == nullptr) {
      v.estado = "SIN_TC";
      v.observacion = fmt::format("SUNAT no publicó cotización oficial para {:02d}/{:02d}/{:04d}",
                                  static_cast<unsigned>(date.day->day()), static_cast<unsigned>(date.day->month()),
                                  static_cast<int>(date.day->year()));
      ++rep.total_sin_tc;
      rep.items.push_back(std::move(v));
      continue;
    }
    v.tc_sunat = compra ? rate->Compra : rate->Venta;
    // Negative when the proposal is lower: 3.70 against 3.75 gives -0.05. The comparison below
    // uses the unrounded difference.
    v.diferencia = roundTo(v.tc_archivo - v.tc_sunat, 4);
    const std::string suffix = v.es_nota_credito ? " [NC fecha ref]" : "";
    // Must come before the difference test, or a row without a rate would be reported as
    // DIFERENTE.
    if (!(v.tc_archivo > 0)) {
      v.estado = "VACIO";
      v.observacion = fmt::format("Sin T/C en propuesta. SUNAT {}: {:.4f}{}", rep.tc_type, v.tc_sunat, suffix);
      ++rep.total_vacio;
    } else if (std::abs(v.tc_archivo - v.tc_sunat) > 0.0001) {
      v.estado = "DIFERENTE";
      v.observacion =
          fmt::format("Propuesta {:.4f} ≠ SUNAT {} {:.4f}{}", v.tc_archivo, rep.tc_type, v.tc_sunat, suffix);
      ++rep.total_diferente;
    } else {
      v.estado = "OK";
      v.observacion = fmt::format("Coincide con SUNAT {} {:.4f}{}", rep.tc_type, v.tc_sunat, suffix);
      ++rep.total_ok;
    }
    // Rows that are OK pass here as well; at equal rates this mostly just writes the amounts with
    // two decimals.
    v.item_recalculado = recalculateItem(v.tc_archivo, v.tc_sunat, row);
    v.importe_recalculado = AmountOf(v.item_recalculado.ImporteTotal).value_or(v.importe_original);
    rep.items.push_back(std::move(v));
  }
  return rep;
}

// Keys are encoded in the order they are added, and a test compares the whole text of an empty
// report, so a new or moved report key changes that test.
base::Json TCValidationReport::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = book;
  j["tc_type"] = tc_type;
  j["total_usd"] = total_usd;
  j["total_ok"] = total_ok;
  j["total_diferente"] = total_diferente;
  j["total_vacio"] = total_vacio;
  j["total_sin_tc"] = total_sin_tc;
  j["total_error"] = total_error;
  base::Json list = base::Json::array();
  for (const ValidatedItem& v : items) {
    base::Json e = base::Json::object();
    e["index"] = v.index;
    e["comp_pago"] = v.comp_pago;
    e["ruc"] = v.ruc;
    e["razon_social"] = v.razon_social;
    e["tipo"] = v.tipo;
    e["serie"] = v.serie;
    e["numero"] = v.numero;
    e["fecha_usada"] = v.fecha_usada;
    e["fecha_origen"] = v.fecha_origen;
    e["es_nota_credito"] = v.es_nota_credito;
    e["moneda"] = v.moneda;
    e["tc_archivo"] = v.tc_archivo;
    e["tc_sunat"] = v.tc_sunat;
    e["diferencia"] = v.diferencia;
    e["estado"] = v.estado;
    e["observacion"] = v.observacion;
    e["importe_original"] = v.importe_original;
    e["importe_recalculado"] = v.importe_recalculado;
    e["item_recalculado"] = sirerow::ItemJSONValue(v.item_recalculado);
    list.push_back(std::move(e));
  }
  j["items"] = std::move(list);
  return j;
}

}  // namespace qv::validation
