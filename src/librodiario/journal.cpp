#include "librodiario/journal.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/money.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "librodiario/chart.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::librodiario {

namespace {

using base::CleanPipeField;

// Amounts are posted in whole cents: the answer's totals are then the sums
// of the lines the file prints.
double soles(std::int64_t cents) { return static_cast<double>(cents) / 100; }

struct Posting {
  std::string_view correlativo;
  std::string cuenta;
  std::int64_t debe;
  std::int64_t haber;
  const std::string* glosa;
};

bool isSale(std::string_view libro) {
  const std::string u = base::ToUpperASCII(libro);
  return u.find("VENTA") != std::string::npos || u == records::kBookRVIE;
}

// A voucher's amounts in cents of its own currency, signed as the register
// writes them: a credit note's parts are negative. Discounts are kept
// negative (a reduction of the sale) whatever sign they were written with,
// as the liquidation subtracts them.
struct Amounts {
  std::int64_t base, igv, total, dBase, dIGV, expo, noGrav, isc, otrosTrib, otrosCargos;
  // Every part but the base and IGV.
  bool hasOthers() const { return dBase || dIGV || expo || noGrav || isc || otrosTrib || otrosCargos; }
  // What the parts add up to: sales net of their discounts.
  std::int64_t parts() const { return base + igv + expo + noGrav + isc + otrosTrib + otrosCargos + dBase + dIGV; }
};

constexpr const char* kCorrelativos[] = {"M001", "M002", "M003", "M004", "M005",
                                         "M006", "M007", "M008", "M009", "M010"};

}  // namespace

std::string formatDatePLE(std::string_view fecha, std::string_view period) {
  if (auto d = base::ParseCivilDate(fecha)) return base::FormatDayMonthYear(*d);
  if (period.size() < 6) return "";
  return fmt::format("01/{}/{}", period.substr(4, 2), period.substr(0, 4));
}

Service::Service(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

namespace {

// A voucher in another currency converted at its rate. The receivable or
// payable is the voucher's total at the rate, as the register and the
// detraction read it; each part is rounded on its own, so the cents they
// gain or lose against that total go to the largest value part (the base
// as a rule), never to the total nor to a tax, whose amounts stay those
// the liquidation declares. The entry still balances.
void convertAtRate(Amounts& a, std::int64_t rate) {
  for (std::int64_t* c : {&a.base, &a.igv, &a.dBase, &a.dIGV, &a.expo, &a.noGrav, &a.isc, &a.otrosTrib, &a.otrosCargos})
    *c = base::ConvertCents(*c, rate);
  a.total = base::ConvertCents(a.total, rate);
  const std::int64_t rest = a.total - a.parts();
  if (rest == 0) return;
  auto largest = [](std::initializer_list<std::int64_t*> parts) {
    std::int64_t* to = nullptr;
    for (std::int64_t* c : parts)
      if (*c != 0 && (!to || std::llabs(*c) > std::llabs(*to))) to = c;
    return to;
  };
  std::int64_t* to = largest({&a.base, &a.expo, &a.noGrav, &a.otrosCargos, &a.dBase});
  if (!to) to = largest({&a.igv, &a.isc, &a.otrosTrib, &a.dIGV});  // a voucher of taxes alone
  (to ? *to : a.base) += rest;
}

// The voucher's amounts in cents of soles, ready to post; none (with the
// reason in errores, when there is one to give) when it cannot be posted.
std::optional<Amounts> postableAmounts(const DocumentoContable& d, const std::string& ref, const std::string& moneda,
                                       std::vector<std::string>& errores) {
  // A credit note written with positive amounts is the same note: its
  // amounts are read negative, as the register writes them.
  const bool positiveNote =
      base::Trim(d.TipoCPE) == "07" && !(d.BaseImponible < 0 || d.IGV < 0 || d.Total < 0 || d.ValorExportacion < 0 ||
                                         d.NoGravado < 0 || d.ISC < 0 || d.OtrosTributos < 0 || d.OtrosCargos < 0);
  auto c = [&](double v) { return base::AmountCents(positiveNote ? -v : v); };
  auto reduction = [](double v) { return -base::AmountCents(std::fabs(v)); };
  Amounts a{c(d.BaseImponible),    c(d.IGV),       c(d.Total), reduction(d.DescuentoBase), reduction(d.DescuentoIGV),
            c(d.ValorExportacion), c(d.NoGravado), c(d.ISC),   c(d.OtrosTributos),         c(d.OtrosCargos)};
  if (a.total == 0 && a.base == 0) return std::nullopt;
  if (a.base == 0 && !a.hasOthers()) {
    if (a.igv != 0) {
      a.base = a.total - a.igv;
    } else {
      a.base = base::IGVBaseOfTotalCents(a.total);
      a.igv = a.total - a.base;
      errores.push_back(
          fmt::format("Documento {}: sin base ni IGV; se separó el IGV del total al {} %", ref, base::kIGVPercent));
    }
  }
  if (a.total == 0) a.total = a.parts();
  // An entry always balances: a voucher whose parts do not make its total
  // is not posted on a guess.
  if (a.parts() != a.total) {
    errores.push_back(fmt::format("Documento {}: sus importes suman {} y su total es {}; no se registró", ref,
                                  base::FormatDecimal(soles(a.parts()), 2), base::FormatDecimal(soles(a.total), 2)));
    return std::nullopt;
  }
  if (!base::IsSoles(moneda)) {
    const std::int64_t rate = std::isfinite(d.TipoCambio) ? std::llround(d.TipoCambio * 1'000'000) : 0;
    if (rate <= 0) {
      errores.push_back(
          fmt::format("Documento {} en {}: sin tipo de cambio válido; no se registró", ref, CleanPipeField(moneda)));
      return std::nullopt;
    }
    convertAtRate(a, rate);
  }
  return a;
}

// One line of an entry before it is numbered: account, debit, credit, and
// whether it carries the destination gloss.
struct Line {
  std::string cuenta;
  std::int64_t debe, haber;
  bool destino;
};

// The entry's lines for a sale or a purchase, with their glosses: one line
// per part the voucher has.
// Each part goes to its account's own side, or to the other side when it is
// negative: a credit note posts as the reversal of its voucher.
std::vector<Line> entryLines(const DocumentoContable& d, const Amounts& a, const std::string& ref,
                             std::string_view cuentaGastoDefault, std::string& glosa, std::string& glosaDestino) {
  std::vector<Line> ls;
  // A part of 0.00 (no IGV on a non-taxed voucher, a cent whose IGV rounds
  // away) posts no line: a book holds no 0.00/0.00 lines.
  auto debit = [&](std::string cuenta, std::int64_t v, bool destino = false) {
    if (v != 0) ls.push_back({std::move(cuenta), v >= 0 ? v : 0, v < 0 ? -v : 0, destino});
  };
  auto credit = [&](std::string cuenta, std::int64_t v, bool destino = false) {
    if (v != 0) ls.push_back({std::move(cuenta), v < 0 ? -v : 0, v >= 0 ? v : 0, destino});
  };
  if (isSale(d.Libro)) {
    glosa = CleanPipeField(fmt::format("VENTA {} {} {}", d.TipoCPE, ref, d.NombreTercero));
    debit("1212", a.total);
    credit("40111", a.igv);
    credit("70121", a.base);
    // A discount reduces the sale: its base to discounts granted, its IGV back off the tax.
    debit("7411", -a.dBase);
    debit("40111", -a.dIGV);
    credit("70111", a.expo);
    credit("70121", a.noGrav);
    credit("4012", a.isc);
    credit("40189", a.otrosTrib);
    credit("7599", a.otrosCargos);
    return ls;
  }
  std::string gasto = base::Trim(d.CuentaGasto);
  if (gasto.empty()) gasto = base::TrimSpace(cuentaGastoDefault).empty() ? "60111" : std::string(cuentaGastoDefault);
  std::string destDebe, destHaber;
  if (gasto.size() >= 2 && gasto.starts_with("60")) {
    destDebe = "20111";
    destHaber = "6111";
  } else {
    destDebe = d.CuentaDestino.empty() ? "9411" : d.CuentaDestino;
    destHaber = "7911";
  }
  glosa = CleanPipeField(fmt::format("PROV. COMPRA {} {} {}", d.TipoCPE, ref, d.NombreTercero));
  glosaDestino = CleanPipeField(fmt::format("DESTINO COMPRA {} {}", d.TipoCPE, ref));
  // What the IGV credit does not take is the purchase's cost.
  const std::int64_t costo = a.total - a.igv;
  debit(gasto, costo);
  debit("40111", a.igv);
  credit("4212", a.total);
  debit(destDebe, costo, true);
  credit(destHaber, costo, true);
  return ls;
}

// The entry of the numbered postings, each line also written to the PLE
// text; its totals in cents are added to debe and haber.
AsientoContable writeEntry(const DocumentoContable& d, const std::vector<Posting>& lines, const std::string& cuo,
                           const std::string& fecha, const std::string& glosa, const std::string& ref,
                           const std::string& moneda, const std::string& period, std::string& ple, std::int64_t& debe,
                           std::int64_t& haber) {
  const Repository& chart = GetRepository();
  AsientoContable as;
  as.NumeroAsiento = cuo;
  as.Fecha = fecha;
  as.GlosaGeneral = glosa;
  as.Origen = d.Libro;
  const std::string datePLE = formatDatePLE(fecha, period);
  const std::string rucField = CleanPipeField(d.RUCTercero);
  const std::string tipoField = d.TipoCPE.empty() ? "01" : CleanPipeField(d.TipoCPE);
  const std::string serieField = CleanPipeField(d.Serie);
  const std::string numeroField = CleanPipeField(d.Numero);
  // The PLE line gives the voucher's currency of origin; its amounts are soles.
  const std::string monedaField = base::IsSoles(moneda) ? "PEN" : CleanPipeField(moneda);
  as.Lineas.reserve(lines.size());
  for (const auto& p : lines) {
    LineaAsiento l;
    l.Correlativo = std::string(p.correlativo);
    l.Fecha = fecha;
    l.Cuenta = p.cuenta;
    l.NombreCuenta = chart.NombreCuenta(p.cuenta);
    l.Glosa = *p.glosa;
    l.Debe = soles(p.debe);
    l.Haber = soles(p.haber);
    l.DocumentoRef = ref;
    debe += p.debe;
    haber += p.haber;
    fmt::format_to(std::back_inserter(ple), "{}00|{}|{}|{}|||{}|6|{}|{}|{}|{}|{}||{}|{}||{}|{}||1|\r\n", period, cuo,
                   p.correlativo, CleanPipeField(p.cuenta), monedaField, rucField, tipoField, serieField, numeroField,
                   datePLE, datePLE, l.Glosa, base::FormatDecimal(l.Debe, 2), base::FormatDecimal(l.Haber, 2));
    as.Lineas.push_back(std::move(l));
  }
  return as;
}

}  // namespace

DiarioResult Service::GenerateDiario(std::string_view rucIn, std::string_view periodo, std::string_view formato,
                                     std::string_view cuentaGastoDefault,
                                     const std::vector<DocumentoContable>& docs) const {
  DiarioResult res;
  res.Formato = std::string(formato);
  const std::string ruc = base::Trim(rucIn);
  if (!base::Ruc::Valid(ruc)) {
    res.Errores.push_back("Seleccione una empresa activa con RUC válido de 11 dígitos");
    return res;
  }
  const auto now = clock_->Now();
  const std::string period = base::CleanBookPeriod(periodo, now);
  const std::string bookCode = base::Trim(formato) == "5.2" ? "050200" : "050100";
  res.NombreArchivo = fmt::format("LE{}{}00{}001111.txt", ruc, period, bookCode);
  const std::chrono::year_month_day today = base::PeruDate(now);
  const std::string todayISO = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(today.year()),
                                           static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  std::string& ple = res.ContenidoPLE;
  ple.reserve(docs.size() * 5 * 130);
  std::int64_t sumDebe = 0, sumHaber = 0;
  int counter = 0;

  for (const DocumentoContable& d : docs) {
    const std::string ref = d.Serie + "-" + d.Numero;
    const std::string moneda = base::ToUpperASCII(base::Trim(d.Moneda));
    const size_t told = res.Errores.size();
    const auto a = postableAmounts(d, ref, moneda, res.Errores);
    if (!a) {
      // A voucher with something to post that stayed out: the user is told which and why.
      if (res.Errores.size() > told) res.Omitidos.push_back(res.Errores.back());
      continue;
    }

    ++counter;
    const std::string cuo = fmt::format("M{:06d}", counter);
    const std::string fecha = d.FechaEmision.empty() ? todayISO : d.FechaEmision;
    std::string glosa, glosaDestino;
    std::vector<Line> ls = entryLines(d, *a, ref, cuentaGastoDefault, glosa, glosaDestino);
    std::vector<Posting> lines;
    lines.reserve(ls.size());
    for (size_t k = 0; k < ls.size() && k < std::size(kCorrelativos); ++k)
      lines.push_back(
          {kCorrelativos[k], std::move(ls[k].cuenta), ls[k].debe, ls[k].haber, ls[k].destino ? &glosaDestino : &glosa});
    std::int64_t debe = 0, haber = 0;
    AsientoContable as = writeEntry(d, lines, cuo, fecha, glosa, ref, moneda, period, ple, debe, haber);
    as.TotalDebe = soles(debe);
    as.TotalHaber = soles(haber);
    sumDebe += debe;
    sumHaber += haber;
    res.TotalLineas += static_cast<int>(as.Lineas.size());
    res.Asientos.push_back(std::move(as));
  }
  res.TotalAsientos = static_cast<int>(res.Asientos.size());
  res.TotalDebe = soles(sumDebe);
  res.TotalHaber = soles(sumHaber);
  return res;
}

namespace {

// The amounts of one row: the first that does not read is kept, and the
// row is then left out with it, never posted with a 0 in its place.
struct RowAmounts {
  std::optional<base::Error> Bad;
  double operator()(const sirerow::ItemText& text, std::string_view field) {
    auto v = base::ParseRegisterAmount(text, sirerow::ColumnLabel(field));
    if (v) return *v;
    if (!Bad) Bad = v.error();
    return 0;
  }
};

}  // namespace

std::vector<DocumentoContable> DocumentsFromRegister(std::string_view book, std::span<const sirerow::ProposalItem> rows,
                                                     std::string_view cuentaGasto, std::vector<std::string>& omitted) {
  std::vector<DocumentoContable> docs;
  const bool compras = book == records::kBookRCE;
  for (const auto& it : rows) {
    RowAmounts amount;
    DocumentoContable d;
    d.Libro = compras ? "COMPRAS" : "VENTAS";
    d.FechaEmision = it.Fecha;
    d.TipoCPE = it.Tipo;
    d.Serie = it.Serie;
    d.Numero = it.Numero;
    d.RUCTercero = it.RUC;
    d.NombreTercero = it.RazonSocial;
    d.Moneda = it.Moneda;
    if (auto rate = base::ParseExchangeRateMicros(it.TipoCambio)) d.TipoCambio = static_cast<double>(*rate) / 1e6;
    d.IGV = amount(it.IGV, "igv") + amount(it.IGV10, "igv_10") + amount(it.GravYNoGravIGV, "grav_y_no_grav_igv");
    d.Total = amount(it.ImporteTotal, "importe_total");
    d.BaseImponible = amount(it.BIGravada, "bi_gravada") + amount(it.BIGravada10, "bi_gravada_10") +
                      amount(it.BIGravYNoGrav, "bi_grav_y_no_grav");
    // The rest of the total, each part to its account.
    d.ISC = amount(it.ISC, "isc");
    d.OtrosCargos = amount(it.OtrosConceptos, "otros_conceptos");
    if (compras) {
      // Not creditable: the base and IGV of purchases for non-taxed sales and the non-taxed value.
      d.NoGravado = amount(it.BINoGravada, "bi_no_gravada") + amount(it.NoGravIGV, "no_grav_igv") +
                    amount(it.AdqNoGravada, "adq_no_gravada");
      d.OtrosTributos = amount(it.ICBPER, "icbper");
    } else {
      d.DescuentoBase = amount(it.DescuentoBase, "descuento_base");
      d.DescuentoIGV = amount(it.DescuentoIGV, "descuento_igv");
      d.ValorExportacion = amount(it.ValorAdquisiciones, "valor_adquisiciones");
      d.NoGravado = amount(it.AdqNoGravada, "adq_no_gravada") + amount(it.BINoGravada, "bi_no_gravada") +
                    amount(it.BIIVAP, "bi_ivap");
      d.OtrosTributos = amount(it.OtrosTributos, "otros_tributos") + amount(it.ICBPER, "icbper");
    }
    const bool parts = d.ISC || d.OtrosCargos || d.NoGravado || d.OtrosTributos || d.DescuentoBase || d.DescuentoIGV ||
                       d.ValorExportacion;
    if (d.BaseImponible == 0 && d.Total > 0 && !parts) d.BaseImponible = d.Total - d.IGV;
    if (amount.Bad) {
      // Never a silently smaller entry: the row is named with the amount that did not read.
      omitted.push_back(fmt::format("Documento {}-{}: {}; no se registró", std::string_view(it.Serie),
                                    std::string_view(it.Numero), amount.Bad->message()));
      continue;
    }
    if (compras) d.CuentaGasto = std::string(cuentaGasto);
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace qv::librodiario
