/*
 * Builds the register text from a list of purchases, then its totals and a ZIP of the finished
 * text. GenerateSIREPackage checks the RUC, then takes the records in turn: one that fails a check
 * leaves a numbered message in Errores and no line, and the rest still go out.
 * CalculateIGVUtilizacion turns amounts and rates into whole cents and millionths for
 * UtilizacionCents, so the rounding is done on integers. The archive comes last because it packs
 * the text as it stands after the loop.
 */
#include "nodomiciliados/nodom.h"

#include <fmt/format.h>

#include <cmath>

#include "archive/zip.h"
#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/encoding.h"
#include "base/fields.h"
#include "base/memory.h"
#include "base/money.h"
#include "base/ruc.h"
#include "base/strings.h"

namespace qv::nodomiciliados {

namespace {

using base::AppendCleanPipeField;
using base::AppendDecimal;

// The cleaned text, or def when nothing is left of it.
void appendOr(std::string& out, std::string_view text, std::string_view def) {
  // The length is compared, not emptiness, because out usually holds the earlier fields of the
  // line already.
  const size_t at = out.size();
  AppendCleanPipeField(out, text);
  if (out.size() == at) out.append(def);
}

// "%06d".
void appendSixDigits(std::string& out, int v) {
  // Digits fill the buffer from its end, and the do loop gives 0 one digit. For 42 n is 2, so four
  // zeros go in front: 000042. A number past six digits is written whole; v must not be negative.
  char digits[12];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  const size_t n = static_cast<size_t>(digits + sizeof digits - p);
  if (n < 6) out.append(6 - n, '0');
  out.append(p, n);
}

}  // namespace

// The rate is in millionths: 10000 cents at 3500000 give 35000 cents of soles and 6300 of IGV.
Utilizacion UtilizacionCents(std::int64_t amountCents, std::int64_t rateMicros) {
  const std::int64_t soles = base::ConvertCents(amountCents, rateMicros);
  return {soles, base::IGVOfBaseCents(soles)};
}

std::pair<double, double> CalculateIGVUtilizacion(double monto, double tipoCambio) {
  // Rounded rather than cut, since a product such as 3.8 * 1e6 need not be exact in binary and
  // could lose a millionth. A NaN rate fails the comparison and counts as 1.
  const std::int64_t micros = tipoCambio > 0 ? std::llround(tipoCambio * 1e6) : 1'000'000;
  const Utilizacion u = UtilizacionCents(base::AmountCents(monto), micros);
  return {static_cast<double>(u.SolesCents) / 100, static_cast<double>(u.IGVCents) / 100};
}

Service::Service(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

PackageResult Service::GenerateSIREPackage(std::string_view rucIn, std::string_view periodo,
                                           const std::vector<RegistroNoDom>& items, double tipoCambioDefault) const {
  PackageResult res;
  // The clock matters only for the period: with an empty periodo, a clock in January 2026 gives
  // 202601.
  const std::string period = base::CleanBookPeriod(periodo, clock_->Now());
  const std::string ruc = base::Trim(rucIn);
  if (!base::Ruc::Valid(ruc)) {
    res.Errores.push_back("Seleccione una empresa activa con RUC válido de 11 dígitos");
    return res;
  }
  // The digit before the closing 12 tells whether the list passed in had records; refused ones
  // count too.
  res.BaseName = fmt::format("LE{}{}00080500001{}12", ruc, period, items.empty() ? "0" : "1");
  res.NombreTXT = res.BaseName + ".txt";
  res.NombreZIP = res.BaseName + ".zip";

  // Lines are written straight into the text that goes into the archive;
  // the few texts a line needs twice or checks first reuse their room.
  std::string& txt = res.ContenidoTXT;
  base::ReserveLarge(txt, items.size() * 220);
  std::string numero, moneda, amount;
  double totalBase = 0, totalIGV = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const RegistroNoDom& r = items[i];
    // Refused records use up their position, so messages and M numbers both point into the
    // caller's list: the third record is M000003 even when it is the first one written.
    const int pos = static_cast<int>(i + 1);
    numero.clear();
    // Cleaned before the test, so a number made up only of removed characters counts as missing.
    AppendCleanPipeField(numero, r.NumeroCPE);
    if (numero.empty()) {
      res.Errores.push_back(fmt::format("Registro {}: Falta número de comprobante", pos));
      continue;
    }
    // Soles need no rate; any other currency needs its own or the
    // request's, never an assumed one.
    moneda.clear();
    appendOr(moneda, r.Moneda, "USD");
    double rate = 1;
    if (!base::IsSoles(moneda)) {
      if (r.TipoCambio > 0)
        rate = r.TipoCambio;
      else if (tipoCambioDefault > 0)
        rate = tipoCambioDefault;
      else {
        res.Errores.push_back(fmt::format("Registro {}: Falta tipo de cambio", pos));
        continue;
      }
    }
    const double monto = r.ValorAdquisicion > 0 ? r.ValorAdquisicion : r.ImporteTotal;
    // Cents of an amount past the typed limit, or a rate past a million,
    // would not fit the computation: refused, never wrapped.
    if (!(std::fabs(monto) <= static_cast<double>(base::kMaxTypedUnits)) || !(rate <= 1e6)) {
      res.Errores.push_back(fmt::format("Registro {}: Importe o tipo de cambio fuera de rango", pos));
      continue;
    }
    // The local base does not hide the namespace: a name before :: is looked up without regard to
    // variables.
    auto [base, igv] = CalculateIGVUtilizacion(monto, rate);
    // Taken as given, with no rate applied; the base stays the computed one.
    if (r.IGVPagadoNoDom > 0) igv = r.IGVPagadoNoDom;
    const auto fecha = base::ParseCivilDate(r.FechaEmision);
    if (!fecha) {
      res.Errores.push_back(fmt::format("Registro {}: Fecha de emisión inválida ({})", pos, r.FechaEmision));
      continue;
    }
    // Formatted once and used for the four base fields of the line, so they cannot differ. The
    // checks are all behind at this point: a refusal after the first append to txt would leave
    // half a line.
    amount.clear();
    AppendDecimal(amount, base, 2);
    // period00|M000001|M000001|date|type|series|number|base|0.00|base|||||IGV|currency|rate|country|name||
    // tax id|||||||base|0.00|base|withholding rate|withheld|treaty||income type|modality||1|
    txt.append(period);
    txt.append("00|M");
    appendSixDigits(txt, pos);
    txt.append("|M");
    appendSixDigits(txt, pos);
    txt.push_back('|');
    txt.append(base::FormatDayMonthYear(*fecha));
    txt.push_back('|');
    appendOr(txt, r.TipoCPE, "91");
    txt.push_back('|');
    appendOr(txt, r.SerieCPE, "INV");
    txt.push_back('|');
    txt.append(numero);
    txt.push_back('|');
    txt.append(amount);
    txt.append("|0.00|");
    txt.append(amount);
    txt.append("|||||");
    AppendDecimal(txt, igv, 2);
    txt.push_back('|');
    txt.append(moneda);
    txt.push_back('|');
    // Printed with three decimals, while the conversion above used up to six.
    AppendDecimal(txt, rate, 3);
    txt.push_back('|');
    appendOr(txt, r.PaisResidencia, "9249");
    txt.push_back('|');
    AppendCleanPipeField(txt, r.RazonSocialNoDom);
    txt.append("||");
    AppendCleanPipeField(txt, r.TaxID);
    txt.append("|||||||");
    txt.append(amount);
    txt.append("|0.00|");
    txt.append(amount);
    txt.push_back('|');
    AppendDecimal(txt, r.TasaRetencionIR, 2);
    txt.push_back('|');
    AppendDecimal(txt, r.ImpuestoRetenido, 2);
    txt.push_back('|');
    appendOr(txt, r.ConvenioCDI, "00");
    txt.append("||");
    appendOr(txt, r.TipoRentaSUNAT, "18");
    txt.push_back('|');
    AppendCleanPipeField(txt, r.ModalidadServicio);
    txt.append("||1|\r\n");
    ++res.TotalRegistros;
    totalBase += base;
    totalIGV += igv;
  }
  // Sums of binary fractions drift, so the totals are brought back to two decimals.
  res.TotalAdquisicion = base::RoundHalfAway(totalBase, 2);
  res.TotalIGV = base::RoundHalfAway(totalIGV, 2);

  // One level for good: the user confirms the archive by its SHA-256.
  archive::Writer zw = archive::Writer::ToString(res.ZIP, archive::WriterOptions{.deterministic = true, .level = 6});
  base::Status st = zw.AddBytes(res.NombreTXT, res.ContenidoTXT);
  // Close runs only if the entry went in, and a failure of either step ends in the same check.
  if (st) st = zw.Close();
  if (!st) {
    res.Errores.push_back("Error empaquetando archivo ZIP: " + st.error().message());
    // Emptied so that no partial archive reaches the Base64 below; text and totals are kept.
    res.ZIP.clear();
  }
  res.ZIPBase64 = base::Base64Encode(res.ZIP);
  return res;
}

}  // namespace qv::nodomiciliados
