#include "nodomiciliados/nodom.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "archive/zip.h"
#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/encoding.h"
#include "base/fields.h"
#include "base/strings.h"

namespace qv::nodomiciliados {

namespace {

using base::CleanPipeField;

std::string orDefault(std::string_view text, std::string_view def) {
  std::string s = CleanPipeField(text);
  return s.empty() ? std::string(def) : s;
}

}  // namespace

std::pair<double, double> CalculateIGVUtilizacion(double monto, double tipoCambio) {
  if (!(tipoCambio > 0)) tipoCambio = 1;
  const double base = base::RoundHalfAway(tipoCambio * monto, 2);
  return {base, base::RoundHalfAway(0.18 * base, 2)};
}

Service::Service(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

PackageResult Service::GenerateSIREPackage(std::string_view rucIn, std::string_view periodo,
                                           const std::vector<RegistroNoDom>& items, double tipoCambioDefault) const {
  PackageResult res;
  const std::string period = base::CleanBookPeriod(periodo, clock_->Now());
  const std::string ruc = base::Trim(rucIn);
  if (ruc.size() != 11) {
    res.Errores.push_back("Seleccione una empresa activa con RUC válido de 11 dígitos");
    return res;
  }
  res.BaseName = fmt::format("LE{}{}00080500001{}12", ruc, period, items.empty() ? "0" : "1");
  res.NombreTXT = res.BaseName + ".txt";
  res.NombreZIP = res.BaseName + ".zip";

  // Lines are formatted into fmt's own buffer, which appends in bulk.
  fmt::memory_buffer txt;
  txt.reserve(items.size() * 220);
  double totalBase = 0, totalIGV = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const RegistroNoDom& r = items[i];
    const int pos = static_cast<int>(i + 1);
    const std::string numero = CleanPipeField(r.NumeroCPE);
    if (numero.empty()) {
      res.Errores.push_back(fmt::format("Registro {}: Falta número de comprobante", pos));
      continue;
    }
    // Soles need no rate; any other currency needs its own or the
    // request's, never an assumed one.
    const std::string moneda = orDefault(r.Moneda, "USD");
    double rate = 1;
    if (base::ToUpperASCII(moneda) != "PEN") {
      if (r.TipoCambio > 0) rate = r.TipoCambio;
      else if (tipoCambioDefault > 0) rate = tipoCambioDefault;
      else {
        res.Errores.push_back(fmt::format("Registro {}: Falta tipo de cambio", pos));
        continue;
      }
    }
    const double monto = r.ValorAdquisicion > 0 ? r.ValorAdquisicion : r.ImporteTotal;
    auto [base, igv] = CalculateIGVUtilizacion(monto, rate);
    if (r.IGVPagadoNoDom > 0) igv = r.IGVPagadoNoDom;
    const auto fecha = base::ParseCivilDate(r.FechaEmision);
    if (!fecha) {
      res.Errores.push_back(fmt::format("Registro {}: Fecha de emisión inválida ({})", pos, r.FechaEmision));
      continue;
    }
    const std::string b = base::FormatDecimal(base, 2);
    fmt::format_to(fmt::appender(txt),
                   FMT_COMPILE("{0}00|M{1:06d}|M{1:06d}|{2}|{3}|{4}|{5}|{6}|0.00|{6}|||||{7}|{8}|{9}|{10}|{11}||{12}|||||||"
                               "{6}|0.00|{6}|{13}|{14}|{15}||{16}|{17}||1|\r\n"),
                   period, pos, base::FormatDayMonthYear(*fecha), orDefault(r.TipoCPE, "91"), orDefault(r.SerieCPE, "INV"),
                   numero, b, base::FormatDecimal(igv, 2), moneda, base::FormatDecimal(rate, 3),
                   orDefault(r.PaisResidencia, "9249"), CleanPipeField(r.RazonSocialNoDom), CleanPipeField(r.TaxID),
                   base::FormatDecimal(r.TasaRetencionIR, 2), base::FormatDecimal(r.ImpuestoRetenido, 2),
                   orDefault(r.ConvenioCDI, "00"), orDefault(r.TipoRentaSUNAT, "18"),
                   CleanPipeField(r.ModalidadServicio));
    ++res.TotalRegistros;
    totalBase += base;
    totalIGV += igv;
  }
  res.ContenidoTXT.assign(txt.data(), txt.size());
  res.TotalAdquisicion = base::RoundHalfAway(totalBase, 2);
  res.TotalIGV = base::RoundHalfAway(totalIGV, 2);

  // One level for good: the user confirms the archive by its SHA-256.
  archive::Writer zw = archive::Writer::ToString(res.ZIP, archive::WriterOptions{.deterministic = true, .level = 6});
  base::Status st = zw.AddBytes(res.NombreTXT, res.ContenidoTXT);
  if (st) st = zw.Close();
  if (!st) {
    res.Errores.push_back("Error empaquetando archivo ZIP: " + st.error().message());
    res.ZIP.clear();
  }
  res.ZIPBase64 = base::Base64Encode(res.ZIP);
  return res;
}

}  // namespace qv::nodomiciliados
