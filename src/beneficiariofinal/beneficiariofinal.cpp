/*
 * Places a company's net income in a UIT tier, and turns a list of owners into the pipe-separated
 * text of form 3800. The two paths are independent: EvaluateObligation works on plain numbers,
 * while Beneficiario::FromJSON fills the records that GenerateFlatFile writes. Values are kept as
 * received when read; trimming, defaults and date rewriting happen only when a line is written. A
 * row without a document number is reported and skipped, so a file can come back with both lines
 * and errors.
 */
#include "beneficiariofinal/beneficiariofinal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "taxcalc/tables.h"

namespace qv::beneficiariofinal {
namespace {

constexpr std::string_view kBaseLegal = "D.L. N° 1372 y R.S. N° 000041-2022/SUNAT (Formulario Virtual 3800)";

// A field may hold no separator and no line break.
std::string clean(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A space takes the character's place so that words stay apart: "ANA|MARÍA\r\nX" becomes "ANA
    // MARÍA  X", with two spaces for the two line-break characters.
    if (c == '|' || c == '\r' || c == '\n') c = ' ';
  }
  return base::Trim(out);
}

// Applied after clean, so a value of blanks or separators alone also gets the default.
std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

std::string date(std::string_view text) {
  const std::string t = base::Trim(text);
  // Text that does not parse as a date is passed on trimmed, not reported: " no sé " is written as
  // "no sé". It may still hold a bar, hence the clean around each call.
  if (auto d = base::ParseCivilDate(t, base::kDateAllForms)) return base::FormatDayMonthYear(*d);
  return t;
}

}  // namespace

base::Result<Beneficiario> Beneficiario::FromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "cada beneficiario debe ser un objeto");
  Beneficiario b;
  for (auto [key, out] : {std::pair{"tipo_doc", &b.TipoDoc},
                          {"num_doc", &b.NumDoc},
                          {"pais_residencia", &b.PaisResidencia},
                          {"nombres", &b.Nombres},
                          {"apellido_paterno", &b.ApellidoPaterno},
                          {"apellido_materno", &b.ApellidoMaterno},
                          {"nacionalidad", &b.Nacionalidad},
                          {"fecha_nacimiento", &b.FechaNacimiento},
                          {"estado_civil", &b.EstadoCivil},
                          {"tipo_propiedad", &b.TipoPropiedad},
                          {"criterio", &b.Criterion},
                          {"fecha_determinacion", &b.FechaDeterminacion}}) {
    // The first member that fails to read ends the whole record, so no half-filled Beneficiario is
    // returned.
    QV_TRY(base::ReadMember(j, key, *out));
  }
  QV_TRY(base::ReadMember(j, "porcentaje_participacion", b.PorcentajeParticipa));
  return b;
}

Evaluation EvaluateObligation(double ingresosNetos, double uit) {
  Evaluation e;
  // Must come before the division below: it replaces a zero UIT as well as a negative one.
  if (uit <= 0) uit = taxcalc::GetRepository().LatestUIT().entry.Valor;
  e.IngresosNetos = ingresosNetos;
  e.UIT = uit;
  e.IngresosEnUIT = ingresosNetos / uit;
  // Income against the tier's amount in soles: 300 × UIT is exact, so one
  // sol over reads as over.
  auto above = [&](double uits) { return ingresosNetos > uits * uit; };
  // Tested from the highest limit down, so each branch needs only its lower bound. The comparison
  // is strict: 2,750,000 at a UIT of 5,500 is exactly 500 UIT and stays in Tramo III.
  if (above(1000)) {
    e.Tramo = "Tramo I — Más de 1,000 UIT";
  } else if (above(500)) {
    e.Tramo = "Tramo II — Más de 500 UIT hasta 1,000 UIT";
  } else if (above(300)) {
    e.Tramo = "Tramo III — Más de 300 UIT hasta 500 UIT";
  } else {
    e.Tramo = "No supera las 300 UIT (Exonerado temporalmente de presentación general)";
  }
  e.Obligado = above(300);
  e.BaseLegal = kBaseLegal;
  int decimals = 2;
  for (double limit : {300.0, 500.0, 1000.0}) {
    // Acts only on a limit the income passes but two decimals would hide. For 1,650,000.01 / 5,500
    // = 300.0000018, four and five decimals still read as 300, and six give 300.000002, where the
    // loop stops; eight is the most it tries.
    if (!above(limit) || base::RoundHalfAway(e.IngresosEnUIT, 2) > limit) continue;
    decimals = 4;
    while (decimals < 8 && base::RoundHalfAway(e.IngresosEnUIT, decimals) <= limit) ++decimals;
  }
  e.IngresosEnUITMostrado = base::RoundHalfAway(e.IngresosEnUIT, decimals);
  // Formatted from the rounded figure with the same decimals, so the number and the text agree.
  e.IngresosEnUITTexto = base::FormatDecimal(e.IngresosEnUITMostrado, decimals);
  return e;
}

FlatFile GenerateFlatFile(std::string_view ruc, std::string_view period, const std::vector<Beneficiario>& owners,
                          std::string_view currentPeriod) {
  FlatFile out;
  std::string p = base::NormalizePeriod(period);
  if (p.size() < 6) p = currentPeriod;
  const std::string r = base::Trim(ruc);
  if (!base::Ruc::Valid(r)) {
    out.Errores.push_back(
        "Seleccione una empresa activa con RUC válido de 11 dígitos antes de exportar el Formulario 3800");
    return out;
  }
  int n = 0;
  for (const auto& b : owners) {
    // Counts skipped rows too, so "Fila 2" is the owner's place in the input; Lineas counts only
    // the rows written.
    ++n;
    const std::string doc = clean(b.NumDoc);
    if (doc.empty()) {
      out.Errores.push_back(fmt::format("Fila {}: falta número de documento", n));
      continue;
    }
    // The order of this list is the column order of the record. Names may stay blank, the codes
    // fall back to a default, and Criterion is not written.
    for (const std::string& f : {orDefault(clean(b.TipoDoc), "01"), doc, orDefault(clean(b.PaisResidencia), "PE"),
                                 clean(b.ApellidoPaterno), clean(b.ApellidoMaterno), clean(b.Nombres),
                                 orDefault(clean(b.Nacionalidad), "PE"), clean(date(b.FechaNacimiento)),
                                 orDefault(clean(b.EstadoCivil), "01"), orDefault(clean(b.TipoPropiedad), "01"),
                                 base::FormatDecimal(b.PorcentajeParticipa, 2), clean(date(b.FechaDeterminacion))}) {
      base::AppendPleField(out.Contenido, f);
    }
    base::EndRecord(out.Contenido);
    ++out.Lineas;
  }
  out.NombreArchivo = fmt::format("RP_{}_{}.txt", r, p);
  return out;
}

}  // namespace qv::beneficiariofinal
