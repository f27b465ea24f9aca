/*
 * Turns a list of fee receipts into the text of the .4ta and .ps4 files, and finds and starts the
 * program that imports them. GeneratePlameFiles makes one pass over the list: it fills in
 * defaults, converts amounts to cents of a sol, writes a provider line on first sight and a
 * receipt line each time, and keeps the totals in step. LaunchPlame relies on DetectPlame for the
 * path. The methods of Service are const and work from the options completed in its constructor.
 */
#include "plame/plame.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/money.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "platform/program_launcher.h"

namespace qv::plame {

namespace {

using base::CleanPipeField;

// In millionths, the unit of the exchange rates, so ConvertCents serves both: 100000 cents at
// 80000 give 8000.
constexpr std::int64_t kRetencionMicros = 80'000;  // 8 %

// Emptiness is tested after cleaning, so text with nothing left gets the default too; the default
// itself is not cleaned.
std::string orDefault(std::string_view text, std::string_view def) {
  std::string s = CleanPipeField(text);
  return s.empty() ? std::string(def) : s;
}

// An empty date becomes today's in Peru, and "2024-07-05" becomes "05/07/2024". Text in none of
// the three accepted forms comes back trimmed but otherwise as given, which is why the caller
// cleans the result before writing it.
std::string formatPlameDate(std::string_view fecha, base::SysTime now) {
  const std::string t = base::Trim(fecha);
  if (t.empty()) return base::FormatDayMonthYear(std::chrono::sys_days(base::PeruDate(now)));
  if (auto d = base::ParseCivilDate(t, base::kDateISO | base::kDateDMYSlash | base::kDateYMDSlash))
    return base::FormatDayMonthYear(*d);
  return t;
}

}  // namespace

std::vector<std::string> DefaultInstallPaths() {
  return {R"(C:\SUNAT\PDT\PLAME\pdtplame.exe)", R"(C:\SUNAT\PLAME\pdtplame.exe)",
          R"(C:\Program Files (x86)\SUNAT\PLAME\pdtplame.exe)", R"(C:\Program Files\SUNAT\PLAME\pdtplame.exe)"};
}

// Fills the null pointers once, so the methods use launcher and clock without checking them.
Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.launcher) o_.launcher = platform::SystemProgramLauncher();
  if (!o_.clock) o_.clock = base::SystemClock();
}

// Looks at the disk on every call and keeps nothing, so a program installed meanwhile is found.
// windowsHost affects only the message, never the result.
PlameStatus Service::DetectPlame() const {
  if (auto p = platform::FirstExistingFile(o_.installPaths)) return {true, *p, "PDT PLAME detectado en " + *p};
  if (!o_.windowsHost)
    return {false, "",
            "Iniciar PDT PLAME requiere Windows; los archivos .4ta y .ps4 generados se descargan listos para "
            "importarlos en PDT PLAME."};
  return {false, "",
          "PDT PLAME no detectado en rutas locales estándar; puede descargar los archivos .4ta y .ps4 para "
          "importarlos manualmente."};
}

base::Status Service::LaunchPlame() const {
  const PlameStatus st = DetectPlame();
  if (!st.Installed)
    return base::Fail(base::ErrorKind::kInvalidInput, "no se encontró PDT PLAME instalado en las rutas estándar");
  // The program's own folder goes along as the second argument.
  return o_.launcher->Launch(st.Path, std::filesystem::path(st.Path).parent_path().string());
}

// Expects surnames first: "QUISPE MAMANI ANA MARIA" gives QUISPE, MAMANI and "ANA MARIA", while
// "QUISPE ANA" has no maternal surname. With fewer than two words, fixed texts fill the gaps.
std::tuple<std::string, std::string, std::string> SepararNombreCompleto(std::string_view nombre) {
  std::vector<std::string> w;
  std::string_view s = nombre;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Blanks at the end leave j equal to i; without this test they would add an empty word and
    // shift the cases below.
    if (j > i) w.emplace_back(s.substr(i, j - i));
    i = j;
  }
  switch (w.size()) {
    case 0:
      return {"SIN APELLIDO", "", "SIN NOMBRE"};
    case 1:
      return {w[0], "", "PRESTADOR"};
    case 2:
      return {w[0], "", w[1]};
    default: {
      std::string names = w[2];
      for (size_t k = 3; k < w.size(); ++k) names += " " + w[k];
      return {w[0], w[1], names};
    }
  }
}

PlameGenerateResult Service::GeneratePlameFiles(std::string_view ruc, std::string_view periodo,
                                                const std::vector<PrestadorCuarta>& items) const {
  PlameGenerateResult res;
  // Read once, so the default period and every default date in a run agree, even across midnight.
  const auto now = o_.clock->Now();
  std::string period = base::NormalizePeriod(periodo);
  // Anything that does not normalize to six characters falls back to the current month in Peru.
  if (period.size() != 6) period = base::PeruPeriod(now);
  const std::string r = std::string(ruc);
  res.Nombre4ta = fmt::format("0601{}{}.4ta", period, r);
  res.NombrePs4 = fmt::format("0601{}{}.ps4", period, r);
  std::set<std::string> providers;
  for (size_t i = 0; i < items.size(); ++i) {
    const PrestadorCuarta& p = items[i];
    const std::string numDoc = CleanPipeField(p.NumeroDoc);
    // Goes to Warnings, not to Omitidos, and the row reaches neither file.
    if (numDoc.empty()) {
      res.Warnings.push_back(fmt::format("Fila {}: Falta número de documento del prestador", i + 1));
      continue;
    }
    const std::string tipoDoc = orDefault(p.TipoDoc, base::Ruc::Valid(numDoc) ? "06" : "01");
    const std::string serie = orDefault(p.Serie, "E001"), numero = orDefault(p.Numero, std::to_string(i + 1));
    // Declared in soles: another currency at the receipt's own rate, half
    // away from zero, as the liquidation converts register rows.
    std::int64_t cents = base::AmountCents(p.MontoTotal);
    if (!base::IsSoles(p.Moneda)) {
      const auto rate = base::ParseExchangeRateMicros(p.TipoCambio);
      if (!rate) {
        res.Omitidos.push_back(fmt::format("Recibo {}-{} de {} en {}: sin tipo de cambio válido; no se declaró", serie,
                                           numero, numDoc, CleanPipeField(p.Moneda)));
        // Leaves before the provider is recorded, so someone whose receipts are all left out gets
        // no .ps4 line and is not counted.
        continue;
      }
      cents = base::ConvertCents(cents, *rate);
    }
    std::string pat = CleanPipeField(p.ApellidoPat), mat = CleanPipeField(p.ApellidoMat),
                nom = CleanPipeField(p.Nombres);
    if (pat.empty() && nom.empty()) {
      pat = "PRESTADOR";
      nom = "CUARTA";
    }
    // insert reports true only for a new type and number pair, so the names on a provider's first
    // written receipt are the ones that stay.
    if (providers.insert(tipoDoc + "|" + numDoc).second)
      fmt::format_to(std::back_inserter(res.ContenidoPs4), "{}|{}|{}|{}|{}|{}|{}|\r\n", tipoDoc, numDoc, pat, mat, nom,
                     orDefault(p.Domiciliado, "1"), orDefault(p.ConvenioDobleT, "0"));
    const std::string emision = formatPlameDate(p.FechaEmision, now);
    // A missing payment date follows the issue date, not today's.
    const std::string pago = base::TrimSpace(p.FechaPago).empty() ? emision : formatPlameDate(p.FechaPago, now);
    // Each receipt carries its own 8 % retention in cents; the totals add
    // cents, never floating soles.
    const std::int64_t retencion = p.AplicaReten ? base::ConvertCents(cents, kRetencionMicros) : 0;
    fmt::format_to(std::back_inserter(res.Contenido4ta), "{}|{}|{}|{}|{}|{}|{}|{}|{}|||\r\n", tipoDoc, numDoc,
                   orDefault(p.TipoComp, "R"), serie, numero, base::CentsPlain(cents), CleanPipeField(emision),
                   CleanPipeField(pago), p.AplicaReten ? "1" : "0");
    // Reached only by rows written to the .4ta file, so the count, both sums and Recibos always
    // describe the same receipts.
    ++res.TotalRecibos;
    res.TotalBrutoCents += cents;
    res.TotalRetenidoCents += retencion;
    res.Recibos.push_back({i + 1, cents, retencion});
  }
  res.TotalPersonas = static_cast<int>(providers.size());
  return res;
}

}  // namespace qv::plame
