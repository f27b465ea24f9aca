#include "librodiario/journal.h"

#include <fmt/format.h>

#include <cmath>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/strings.h"
#include "librodiario/chart.h"

namespace qv::librodiario {

namespace {

using base::CleanPipeField;

double r2(double v) { return base::RoundHalfAway(v, 2); }

struct Posting {
  std::string_view correlativo;
  std::string cuenta;
  double debe;
  double haber;
  const std::string* glosa;
};

bool isSale(std::string_view libro) {
  const std::string u = base::ToUpperASCII(libro);
  return u.find("VENTA") != std::string::npos || u == "RVIE";
}

}  // namespace

std::string formatDatePLE(std::string_view fecha, std::string_view period) {
  if (auto d = base::ParseCivilDate(fecha)) return base::FormatDayMonthYear(*d);
  if (period.size() < 6) return "";
  return fmt::format("01/{}/{}", period.substr(4, 2), period.substr(0, 4));
}

Service::Service(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

DiarioResult Service::GenerateDiario(std::string_view rucIn, std::string_view periodo, std::string_view formato,
                                     std::string_view cuentaGastoDefault,
                                     const std::vector<DocumentoContable>& docs) const {
  DiarioResult res;
  res.Formato = std::string(formato);
  const std::string ruc = base::Trim(rucIn);
  if (ruc.size() != 11) {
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
  const Repository& chart = GetRepository();
  std::string& ple = res.ContenidoPLE;
  ple.reserve(docs.size() * 5 * 130);
  double sumDebe = 0, sumHaber = 0;
  int counter = 0;

  for (size_t i = 0; i < docs.size(); ++i) {
    const DocumentoContable& d = docs[i];
    // A credit note (type 07, or amounts given negative) posts as the
    // reversal of its voucher, on the same accounts with the sides swapped.
    const bool reversal =
        base::Trim(d.TipoCPE) == "07" || d.BaseImponible < 0 || d.IGV < 0 || d.Total < 0;
    double base = std::fabs(d.BaseImponible), igv = std::fabs(d.IGV), total = std::fabs(d.Total);
    if (!(total > 0) && !(base > 0)) continue;
    const std::string ref = d.Serie + "-" + d.Numero;
    if (!(base > 0)) {
      if (igv > 0) {
        base = r2(total - igv);
      } else {
        base = r2(total / 1.18);
        igv = r2(total - base);
        res.Errores.push_back(fmt::format("Documento {}: sin base ni IGV; se separó el IGV del total al 18 %", ref));
      }
    }
    if (!(total > 0)) total = r2(base + igv);

    ++counter;
    const std::string cuo = fmt::format("M{:06d}", counter);
    const std::string fecha = d.FechaEmision.empty() ? todayISO : d.FechaEmision;
    const bool sale = isSale(d.Libro);

    std::vector<Posting> lines;
    std::string glosa, glosaDestino;
    if (sale) {
      glosa = CleanPipeField(fmt::format("VENTA {} {} {}", d.TipoCPE, ref, d.NombreTercero));
      lines = {{"M001", "1212", total, 0, &glosa}, {"M002", "40111", 0, igv, &glosa}, {"M003", "70121", 0, base, &glosa}};
    } else {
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
      lines = {{"M001", gasto, base, 0, &glosa},
               {"M002", "40111", igv, 0, &glosa},
               {"M003", "4212", 0, total, &glosa},
               {"M004", destDebe, base, 0, &glosaDestino},
               {"M005", destHaber, 0, base, &glosaDestino}};
    }
    if (reversal)
      for (auto& p : lines) std::swap(p.debe, p.haber);

    AsientoContable a;
    a.NumeroAsiento = cuo;
    a.Fecha = fecha;
    a.GlosaGeneral = glosa;
    a.Origen = d.Libro;
    const std::string datePLE = formatDatePLE(fecha, period);
    const std::string rucField = CleanPipeField(d.RUCTercero);
    const std::string tipoField = d.TipoCPE.empty() ? "01" : CleanPipeField(d.TipoCPE);
    const std::string serieField = CleanPipeField(d.Serie);
    const std::string numeroField = CleanPipeField(d.Numero);
    double debe = 0, haber = 0;
    a.Lineas.reserve(lines.size());
    for (const auto& p : lines) {
      LineaAsiento l;
      l.Correlativo = std::string(p.correlativo);
      l.Fecha = fecha;
      l.Cuenta = p.cuenta;
      l.NombreCuenta = chart.NombreCuenta(p.cuenta);
      l.Glosa = *p.glosa;
      l.Debe = p.debe;
      l.Haber = p.haber;
      l.DocumentoRef = ref;
      debe += l.Debe;
      haber += l.Haber;
      fmt::format_to(std::back_inserter(ple), "{}00|{}|{}|{}|||PEN|6|{}|{}|{}|{}|{}||{}|{}||{}|{}||1|\r\n", period,
                     cuo, p.correlativo, CleanPipeField(p.cuenta), rucField, tipoField, serieField, numeroField,
                     datePLE, datePLE, l.Glosa, base::FormatDecimal(l.Debe, 2), base::FormatDecimal(l.Haber, 2));
      a.Lineas.push_back(std::move(l));
    }
    a.TotalDebe = r2(debe);
    a.TotalHaber = r2(haber);
    if (a.TotalDebe != a.TotalHaber)
      res.Errores.push_back(fmt::format("Asiento {} descuadrado: Debe {:.2f}, Haber {:.2f}", cuo, a.TotalDebe,
                                        a.TotalHaber));
    sumDebe += debe;
    sumHaber += haber;
    res.TotalLineas += static_cast<int>(a.Lineas.size());
    res.Asientos.push_back(std::move(a));
  }
  res.TotalAsientos = static_cast<int>(res.Asientos.size());
  res.TotalDebe = r2(sumDebe);
  res.TotalHaber = r2(sumHaber);
  return res;
}

}  // namespace qv::librodiario
