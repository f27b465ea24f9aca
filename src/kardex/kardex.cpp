/*
 * Values each product's stock movements and writes both inventory books in the same pass.
 * Movements are grouped by normalized key, sorted with before, then walked once while a running
 * quantity, value and unit cost carry over from line to line. Each movement adds one row to both
 * books and one line to its product, so the three stay in step. Groups follow the byte order of
 * their keys and rows are numbered straight through them, so a change to the key or the sort
 * renumbers the books.
 */
#include "kardex/kardex.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/strings.h"
#include "base/text.h"

namespace qv::kardex {

namespace {

using base::CleanPipeField;
using base::RoundHalfAway;

// Subtracting doubles leaves residues: a batch of 0.8 after exits of 0.7 and 0.1 still holds about
// 8e-17. A batch at or below this counts as used up and leaves the queue.
constexpr double kFIFOEpsilon = 0.000001;

struct FifoBatch {
  double Qty;
  double UnitCost;
};

double r2(double v) { return RoundHalfAway(v, 2); }
double r4(double v) { return RoundHalfAway(v, 4); }

// A zero printed with a sign would read as a negative amount in the book.
double noNegativeZero(double v) { return v == 0 ? 0.0 : v; }

// The date as the books write it: DD/MM/YYYY when it reads as a date; a
// text that does not keeps its characters with "-" turned into "/".
std::string bookDate(std::string_view fecha) {
  if (auto d = base::ParseCivilDate(fecha)) return base::FormatDayMonthYear(*d);
  return base::ReplaceAll(CleanPipeField(fecha), "-", "/");
}

// The date and the direction are worked out once per movement, so the sort and the valuation
// cannot disagree on them.
struct Keyed {
  MovimientoInput m;
  std::optional<std::chrono::sys_days> day;  // the date read, when it reads
  bool entrada = false;
  size_t order = 0;  // input position
};

// Movements of one product in time order: dates that read come first by
// day, then the others by their text; on the same date an entry goes
// before an exit; otherwise the input order stands.
bool before(const Keyed& a, const Keyed& b) {
  // The raw texts are compared only when neither date reads; mixing the two comparisons would
  // break the strict ordering the sort needs.
  if (a.day.has_value() != b.day.has_value()) return a.day.has_value();
  if (a.day) {
    if (*a.day != *b.day) return *a.day < *b.day;
  } else if (a.m.Fecha != b.m.Fecha) {
    return a.m.Fecha < b.m.Fecha;
  }
  // The entry goes first so that goods bought and sold on one day have a cost when they leave.
  // Equal movements return false, which lets the stable sort keep their input order.
  if (a.entrada != b.entrada) return a.entrada;
  return false;
}

std::string labelOf(const MovimientoInput& m, bool entrada) {
  if (!entrada) return "01 - VENTA";
  // An operation sent as "16" is an entry, but without the table 12 code it is labelled a
  // purchase.
  if (base::ToUpperUTF8(m.TipoOperacion).find("INICIAL") != std::string::npos || m.TipoTabla12 == "16")
    return "16 - SALDO INICIAL";
  return "02 - COMPRA";
}

std::string_view operationCode(std::string_view label) {
  if (label.starts_with("01")) return "01";
  if (label.starts_with("16")) return "16";
  return "02";
}

}  // namespace

bool isEntrada(std::string_view operacion) {
  const std::string op = base::ToUpperUTF8(base::TrimSpace(operacion));
  return op == "COMPRA" || op == "ENTRADA" || op == "SALDO_INICIAL" || op == "02" || op == "16";
}

std::string normalizeCode(std::string_view code) {
  std::string s = base::ToUpperUTF8(base::TrimSpace(code));
  std::replace(s.begin(), s.end(), ' ', '_');
  // Codes that agree in their first 24 bytes after normalizing fall into one group.
  return base::CutUTF8(s, 24);
}

Service::Service(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

KardexResult Service::CalculateKardexWithMethod(std::string_view periodo, std::string_view metodo,
                                                std::vector<MovimientoInput> movimientos) const {
  KardexResult res;
  res.Periodo = std::string(periodo);
  // Anything but PEPS or FIFO, an empty text included, selects the moving average.
  const std::string m = base::ToUpperASCII(base::TrimSpace(metodo));
  const bool peps = m == "PEPS" || m == "FIFO";
  res.Metodo = peps ? "PEPS" : "PROMEDIO";
  if (movimientos.empty()) return res;

  // Grouping by key; std::map keeps the keys in byte order.
  std::map<std::string, std::vector<Keyed>> groups;
  for (size_t i = 0; i < movimientos.size(); ++i) {
    auto& mv = movimientos[i];
    std::string key = normalizeCode(mv.CodigoProducto);
    // The description stands in for a missing code; movements with neither share one group.
    if (key.empty()) key = normalizeCode(mv.Descripcion);
    if (key.empty()) key = "PROD-GEN";
    mv.CodigoProducto = key;
    Keyed k;
    // The type and the date have to be read here, before mv is moved into k.m.
    k.entrada = isEntrada(mv.TipoOperacion);
    k.day = base::ParseCivilDate(mv.Fecha);
    k.order = i;
    k.m = std::move(mv);
    groups[key].push_back(std::move(k));
  }

  const std::string period = base::CleanBookPeriod(periodo, clock_->Now());
  const std::string_view methodCode = peps ? "2" : "1";
  std::string& b121 = res.ContenidoPLE121;
  std::string& b131 = res.ContenidoPLE131;
  b121.reserve(movimientos.size() * 110);
  b131.reserve(movimientos.size() * 200);
  // Never reset between products, so a row number is unique in the whole book.
  int cuo = 0;

  for (auto& [key, movs] : groups) {
    std::stable_sort(movs.begin(), movs.end(), before);
    ResumenProducto p;
    p.CodigoProducto = key;
    // After the sort this is the earliest movement; its description and unit are used on all of
    // the product's rows.
    p.Descripcion = movs.front().m.Descripcion;
    p.UnidadMedida = movs.front().m.UnidadMedida.empty() ? "NIU" : movs.front().m.UnidadMedida;
    const std::string keyField = CleanPipeField(key);
    const std::string descField = CleanPipeField(p.Descripcion);
    const std::string unitField = CleanPipeField(p.UnidadMedida);

    // value is rounded to cents at each step and unit to four decimals, while qty stays unrounded.
    double qty = 0, value = 0, unit = 0, cogs = 0, in = 0, out = 0;
    std::deque<FifoBatch> fifo;
    p.Movimientos.reserve(movs.size());
    for (const auto& k : movs) {
      const MovimientoInput& mv = k.m;
      LineaKardex l;
      l.Fecha = mv.Fecha;
      l.TipoCPE = mv.TipoCPE.empty() ? "01" : mv.TipoCPE;
      l.Serie = mv.Serie;
      l.Numero = mv.Numero;
      l.TipoOperacion = labelOf(mv, k.entrada);
      if (k.entrada) {
        l.EntradaCant = mv.Cantidad;
        l.EntradaCostoUnit = mv.CostoUnitario;
        l.EntradaTotal = r2(mv.Cantidad * mv.CostoUnitario);
        value = r2(value + l.EntradaTotal);
        qty += mv.Cantidad;
        // Ten at 5 and ten at 6 give 110 / 20 = 5.5. With no positive stock the last unit cost
        // stays.
        if (qty > 0) unit = r4(value / qty);
        fifo.push_back({mv.Cantidad, mv.CostoUnitario});
        in += mv.Cantidad;
      } else {
        l.SalidaCant = mv.Cantidad;
        // With an empty queue a PEPS exit takes the other branch and is valued at the running unit
        // cost, 0 before any entry.
        if (peps && !fifo.empty()) {
          double remaining = mv.Cantidad, cost = 0;
          while (remaining > 0) {
            // Stock sold beyond the queue: 12 out of a single batch of ten at 5 costs 50 plus 2 *
            // 5, so 60.
            if (fifo.empty()) {
              cost += remaining * unit;
              break;
            }
            auto& b = fifo.front();
            // Fifteen out of ten at 5 and ten at 6 takes 50 + 30 = 80 and leaves five at 6.
            const double take = std::min(remaining, b.Qty);
            cost += take * b.UnitCost;
            b.Qty -= take;
            remaining -= take;
            if (b.Qty <= kFIFOEpsilon) fifo.pop_front();
          }
          l.SalidaTotal = r2(cost);
          // Derived from the rounded total, 80 / 15 = 5.3333; a zero quantity must not divide.
          l.SalidaCostoUnit = mv.Cantidad > 0 ? r4(l.SalidaTotal / mv.Cantidad) : 0;
        } else {
          l.SalidaCostoUnit = unit;
          l.SalidaTotal = r2(mv.Cantidad * unit);
        }
        cogs = r2(cogs + l.SalidaTotal);
        value = r2(value - l.SalidaTotal);
        qty -= mv.Cantidad;
        // At exactly zero stock the cents left by rounding are dropped. Below zero the value goes
        // negative and the unit cost stays as it was.
        if (qty > 0)
          unit = r4(value / qty);
        else if (qty == 0)
          value = 0;
        out += mv.Cantidad;
      }
      l.SaldoCant = r2(qty);
      l.SaldoCostoUnit = r2(unit);
      l.SaldoTotal = r2(value);

      ++cuo;
      const std::string date = bookDate(l.Fecha);
      // Both books share these leading fields, so their rows match by number. Free text is cleaned
      // first because a "|" inside it would shift the columns.
      const std::string head = fmt::format("{}00|M{:06d}|M{:06d}|0001|9|01|{}|||{}|{}|{}|{}|{}|", period, cuo, cuo,
                                           keyField, date, CleanPipeField(l.TipoCPE), CleanPipeField(l.Serie),
                                           CleanPipeField(l.Numero), operationCode(l.TipoOperacion));
      // Exits are negative in 12.1 but positive in 13.1.
      fmt::format_to(std::back_inserter(b121), "{}{}|{:.2f}|{:.2f}|1|\r\n", head, unitField,
                     noNegativeZero(l.EntradaCant), noNegativeZero(-l.SalidaCant));
      fmt::format_to(std::back_inserter(b131),
                     "{}{}|{}|{}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|{:.2f}|1|\r\n", head,
                     descField, unitField, methodCode, noNegativeZero(l.EntradaCant),
                     noNegativeZero(l.EntradaCostoUnit), noNegativeZero(l.EntradaTotal), noNegativeZero(l.SalidaCant),
                     noNegativeZero(l.SalidaCostoUnit), noNegativeZero(l.SalidaTotal), noNegativeZero(l.SaldoCant),
                     noNegativeZero(l.SaldoCostoUnit), noNegativeZero(l.SaldoTotal));
      p.Movimientos.push_back(std::move(l));
    }
    p.TotalEntradas = r2(in);
    p.TotalSalidas = r2(out);
    p.StockFinal = r2(qty);
    p.CostoPromedio = r2(unit);
    p.ValorInventario = r2(value);
    p.CostoVentas = r2(cogs);
    // Tests the unrounded quantity: 2.01 raises nothing, while 2 and 0 are both low stock.
    if (qty < 0)
      p.AlertaStock = "STOCK NEGATIVO";
    else if (qty <= kStockMinimo)
      p.AlertaStock = "STOCK BAJO (REPONER)";
    res.ValorTotalStock += p.ValorInventario;
    res.CostoVentas += p.CostoVentas;
    if (!p.AlertaStock.empty()) ++res.AlertasStock;
    res.Productos.push_back(std::move(p));
  }
  res.TotalProductos = static_cast<int>(res.Productos.size());
  // The product values are already in cents; this removes the binary error of adding them.
  res.ValorTotalStock = r2(res.ValorTotalStock);
  res.CostoVentas = r2(res.CostoVentas);
  return res;
}

}  // namespace qv::kardex
