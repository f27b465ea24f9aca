#include "validation/cuadre.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "base/money.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/rowformat/row_format.h"

namespace qv::validation {

namespace {

// Half away from zero, to cents. From 2^52 on every double is a whole
// number already, and scaling by 100 could overflow: kept as it is.
double centsOrWhole(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 0x1p52) return v;
  return base::RoundToCents(v);
}

// A number JSON can hold, else null.
base::Json number(double v) { return std::isfinite(v) ? base::Json(v) : base::Json(nullptr); }

constexpr std::string_view kFueraDeRango =
    "La diferencia entre el importe total y la suma de componentes excede el rango numérico; revise los importes "
    "del comprobante.";

bool isSales(std::string_view book) { return base::EqualFoldASCII(book, records::kBookRVIE); }

// Past this a difference has no cents to add up (and no sense in a
// register): the row is its own finding.
constexpr double kLargestDifference = 1e13;

// A row's difference in soles cents: at the row's own rate when it is in
// another currency; none without a usable rate.
std::optional<std::int64_t> solesCents(double diff, const ProposalItem& row) {
  const std::int64_t cents = base::AmountCents(diff);
  if (base::IsSoles(row.Moneda)) return cents;
  const auto rate = base::ParseExchangeRateMicros(row.TipoCambio);
  if (!rate) return std::nullopt;
  return base::ConvertCents(cents, *rate);
}

sirerow::ItemText* column(ProposalItem& it, std::string_view id) {
  if (id == "igv") return &it.IGV;
  if (id == "bi_no_gravada") return &it.BINoGravada;
  if (id == "adq_no_gravada") return &it.AdqNoGravada;
  if (id == "otros_conceptos") return &it.OtrosConceptos;
  if (id == "bi_grav_y_no_grav") return &it.BIGravYNoGrav;
  return &it.BIGravada;
}

}  // namespace

std::optional<double> AmountOf(std::string_view text) {
  auto v = base::ParseRegisterAmount(text, "importe");
  if (!v) return std::nullopt;
  return *v;
}

std::vector<ColumnaAjusteOpcion> ObtenerColumnasAjuste(std::string_view book) {
  if (isSales(book)) {
    return {{"bi_gravada", "Base Imponible Gravada"},
            {"igv", "IGV"},
            {"adq_no_gravada", "Operación Exonerada"},
            {"bi_no_gravada", "Operación Inafecta"},
            {"otros_conceptos", "Otros Tributos y Cargos"}};
  }
  return {{"bi_gravada", "Base Imponible Gravada (Recomendado)"},
          {"igv", "IGV (Operaciones Gravadas)"},
          {"adq_no_gravada", "Adquisiciones No Gravadas"},
          {"bi_grav_y_no_grav", "Base Gravada y No Gravada"},
          {"otros_conceptos", "Otros Tributos y Cargos"}};
}

std::optional<double> SumarComponentes(bool compras, const ProposalItem& it) {
  const sirerow::ItemText* rce[] = {&it.BIGravada,      &it.BIGravada10,        &it.BIGravYNoGrav, &it.BINoGravada,
                                    &it.AdqNoGravada,   &it.ValorAdquisiciones, &it.IGV,           &it.IGV10,
                                    &it.GravYNoGravIGV, &it.NoGravIGV,          &it.ISC,           &it.ICBPER,
                                    &it.OtrosConceptos, &it.OtrosTributos};
  const sirerow::ItemText* rvie[] = {
      &it.BIGravada, &it.BIGravada10,   &it.ValorAdquisiciones, &it.AdqNoGravada, &it.BINoGravada,
      &it.BIIVAP,    &it.DescuentoBase, &it.DescuentoIGV,       &it.IGV,          &it.IGV10,
      &it.ISC,       &it.ICBPER,        &it.OtrosConceptos,     &it.OtrosTributos};
  double sum = 0;
  for (const sirerow::ItemText* f :
       compras ? std::span<const sirerow::ItemText* const>(rce) : std::span<const sirerow::ItemText* const>(rvie)) {
    const auto v = AmountOf(*f);
    if (!v) return std::nullopt;
    // A discount reduces the sale whatever sign it is written with, as the
    // liquidation and the journal read it.
    const bool discount = f == &it.DescuentoBase || f == &it.DescuentoIGV;
    sum += discount ? -std::fabs(*v) : *v;
  }
  return sum;
}

std::optional<Ajuste> AplicarAjuste(std::string_view columna, double diferencia, const ProposalItem& item) {
  Ajuste a;
  a.item = item;
  sirerow::ItemText* col = column(a.item, columna);
  const auto antes = AmountOf(*col);
  if (!antes) return std::nullopt;
  a.antes = *antes;
  a.despues = centsOrWhole(diferencia + a.antes);
  *col = fmt::format("{:.2f}", a.despues);
  return a;
}

CuadreReport DetectarDescuadres(const std::vector<ProposalItem>& items, std::string_view book) {
  const bool sales = isSales(book);
  CuadreReport rep;
  rep.book = sales ? records::kBookRVIE : records::kBookRCE;
  rep.columnas_disponibles = ObtenerColumnasAjuste(book);
  rep.columna_default = "bi_gravada";
  rep.total_items = static_cast<int64_t>(items.size());
  rep.items.emplace();
  // The net is said in soles: each row's difference at its own rate, summed
  // in cents (a row in another currency without a usable rate is left out).
  std::int64_t net = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const ProposalItem& row = items[i];
    // The finding of this row, its figures to fill.
    auto finding = [&] {
      return CuadreItem{.index = static_cast<int64_t>(i),
                        .comp_pago = row.CompPago,
                        .tipo = row.Tipo,
                        .serie = row.Serie,
                        .numero = row.Numero,
                        .fecha = row.Fecha,
                        .ruc = row.RUC,
                        .razon_social = row.RazonSocial,
                        .columna_ajuste = "bi_gravada"};
    };
    if (auto bad = sirerow::UnreadableAmount(row)) {
      // Judged by no figure: the row is a finding that names the amount.
      ++rep.total_descuadres;
      const double none = std::numeric_limits<double>::quiet_NaN();
      CuadreItem c = finding();
      c.suma_componentes = c.importe_total = c.diferencia = c.valor_actual = c.valor_ajustado = none;
      c.item_recalculado = row;
      c.observacion = bad->message();
      rep.items->push_back(std::move(c));
      continue;
    }
    // Every amount of the row read (checked above).
    const double total = *AmountOf(row.ImporteTotal);
    const double sum = *SumarComponentes(!sales, row);
    if (total == 0 && sum == 0) {
      ++rep.total_cuadrados;
      continue;
    }
    const double diff = centsOrWhole(total - sum);
    if (std::fabs(diff) < 0.005) {
      ++rep.total_cuadrados;
      continue;
    }
    ++rep.total_descuadres;
    ++(diff > 0 ? rep.total_por_exceso : rep.total_por_defecto);
    CuadreItem c = finding();
    c.suma_componentes = centsOrWhole(sum);
    c.importe_total = centsOrWhole(total);
    c.diferencia = diff;
    // A difference no number holds is this row's finding: nothing can
    // absorb it, and the other rows are judged as usual.
    const double antes = *AmountOf(row.BIGravada);
    std::optional<std::int64_t> soles;
    if (std::fabs(diff) < kLargestDifference && std::isfinite(antes + diff)) soles = solesCents(diff, row);
    std::int64_t summed = 0;
    const bool fits = std::fabs(diff) < kLargestDifference && std::isfinite(antes + diff) &&
                      !__builtin_add_overflow(net, soles.value_or(0), &summed);
    if (!fits) {
      c.valor_actual = antes;
      c.valor_ajustado = std::numeric_limits<double>::quiet_NaN();
      c.item_recalculado = row;
      c.observacion = kFueraDeRango;
    } else {
      net = summed;
      Ajuste aj = *AplicarAjuste("bi_gravada", diff, row);
      c.valor_actual = aj.antes;
      c.valor_ajustado = aj.despues;
      c.item_recalculado = std::move(aj.item);
    }
    rep.items->push_back(std::move(c));
  }
  rep.diferencia_neta = static_cast<double>(net) / 100;
  return rep;
}

base::Json CuadreReport::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = book;
  j["total_items"] = total_items;
  j["total_descuadres"] = total_descuadres;
  j["total_cuadrados"] = total_cuadrados;
  j["total_por_exceso"] = total_por_exceso;
  j["total_por_defecto"] = total_por_defecto;
  j["diferencia_neta"] = diferencia_neta;
  if (!columnas_disponibles) {
    j["columnas_disponibles"] = nullptr;
  } else {
    base::Json a = base::Json::array();
    for (const auto& c : *columnas_disponibles) a.push_back(base::Json{{"id", c.id}, {"nombre", c.nombre}});
    j["columnas_disponibles"] = std::move(a);
  }
  j["columna_default"] = columna_default;
  if (!items) {
    j["items"] = nullptr;
  } else {
    base::Json a = base::Json::array();
    for (const auto& c : *items) {
      base::Json e = base::Json::object();
      e["index"] = c.index;
      e["comp_pago"] = c.comp_pago;
      e["tipo"] = c.tipo;
      e["serie"] = c.serie;
      e["numero"] = c.numero;
      e["fecha"] = c.fecha;
      e["ruc"] = c.ruc;
      e["razon_social"] = c.razon_social;
      e["suma_componentes"] = number(c.suma_componentes);
      e["importe_total"] = number(c.importe_total);
      e["diferencia"] = number(c.diferencia);
      e["columna_ajuste"] = c.columna_ajuste;
      e["valor_actual"] = number(c.valor_actual);
      e["valor_ajustado"] = number(c.valor_ajustado);
      e["item_recalculado"] = sirerow::ItemJSONValue(c.item_recalculado);
      if (!c.observacion.empty()) e["observacion"] = c.observacion;
      a.push_back(std::move(e));
    }
    j["items"] = std::move(a);
  }
  return j;
}

}  // namespace qv::validation
