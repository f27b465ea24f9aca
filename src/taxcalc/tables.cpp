/*
 * Turns two embedded tab-separated texts, one of rates and one of catalogues, into a
 * RepositoryData and answers lookups on it. ParseTables first counts the catalogue rows to size
 * the lists, then parseTasas and parseCatalogos sort rows by the tag in their first field; rows
 * that are too short or carry another tag are passed over without an error. The result sits behind
 * the one static table(), which the lookups read. Rates and UITs come back as copies, the four
 * catalogues as references into it. The ToJSON overloads fix the key names the API sends.
 */
#include "taxcalc/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/strings.h"
#include "base/table.h"
#include "taxcalc/embedded_tables.h"

namespace qv::taxcalc {
namespace {

using base::TableFields;

// An unreadable figure counts as 0 and the row is kept. Where 0 would pass for a real value, as
// with a UIT or a TILE, the parser calls ParseTableNumber itself and drops the row.
double number(std::string_view f) {
  double v = 0;
  return base::ParseTableNumber(f, v) ? v : 0;
}

bool yes(std::string_view f) { return base::EqualFoldASCII(f, "S"); }

// Used for optional trailing columns: a row that ends early gives an empty string, not a read past
// its end.
std::string field(TableFields f, size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); }

// A label the catalogue leaves empty says so instead of showing nothing.
std::string labelOr(std::string_view f, std::string_view unavailable) {
  return std::string(f.empty() ? unavailable : f);
}
constexpr std::string_view kNoDescription = "Descripción no disponible en el catálogo";

// A reduction row whose scenario the catalogue does not word reads as the
// reference an accountant looks up: the norm of its scheme, the infraction's
// article and numeral, and the case number (the percent is shown beside it).
std::string scenarioReference(std::string_view regimen, std::string_view clave, int orden) {
  // R63A2, 176.1 and case 3 give "Anexo II de la R.S. 063-2007/SUNAT, art. 176 num. 1 del Código
  // Tributario, supuesto 3". A key without a dot, such as 178, reads "infracción 178".
  std::string norma;
  if (regimen == "R63A2") {
    norma = "Anexo II de la R.S. 063-2007/SUNAT";
  } else if (regimen == "R63-13A") {
    norma = "Art. 13-A de la R.S. 063-2007/SUNAT";
  } else if (regimen == "R07-2025") {
    norma = "R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT)";
  } else {
    norma = fmt::format("Régimen de gradualidad {}", regimen);
  }
  const size_t dot = clave.find('.');
  const std::string infraccion =
      dot == std::string_view::npos
          ? fmt::format("infracción {}", clave)
          : fmt::format("art. {} num. {} del Código Tributario", clave.substr(0, dot), clave.substr(dot + 1));
  return fmt::format("{}, {}, supuesto {}", norma, infraccion, orden);
}

void parseTasas(std::string_view text, RepositoryData& d) {
  base::ForEachTableRow(text, [&](TableFields f) {
    if (f.size() < 3) return;
    if (f[0] == "UIT") {
      int year = 0;
      double value = 0;
      if (!base::ParseTableInt(f[1], year) || !base::ParseTableNumber(f[2], value)) return;
      // A second row for the same year replaces the first.
      d.uits[year] = UitEntry{value, field(f, 3)};
    } else if (f[0] == "TIM") {
      if (f.size() < 5) return;
      auto from = base::ParseCivilDate(f[1], base::kDateDMYSlash | base::kDateAsWritten);
      if (!from) return;
      TramoTim t;
      t.Desde = *from;
      // An end date that does not parse leaves the stretch open-ended. SinLimite is derived from
      // it, so the two agree.
      t.Hasta = base::ParseCivilDate(f[2], base::kDateDMYSlash | base::kDateAsWritten);
      t.SinLimite = !t.Hasta;
      t.MensualMN = number(f[3]);
      t.MensualME = number(f[4]);
      t.Norma = field(f, 5);
      t.NormaME = field(f, 6);
      d.tims.push_back(std::move(t));
    } else if (f[0] == "TILE") {
      double rate = 0;
      if (f[1].empty() || !base::ParseTableNumber(f[2], rate)) return;
      // Stored as written, so the file must spell months as MonthKey does: 2024-09 is found,
      // 2024-9 would not be.
      d.tiles[std::string(f[1])] = rate;
    }
  });
  // TimTramos(bool) compares each stretch with the one before it and so needs them by start date.
  // Being stable, the sort keeps file order for equal starts.
  std::stable_sort(d.tims.begin(), d.tims.end(),
                   [](const TramoTim& a, const TramoTim& b) { return a.Desde < b.Desde; });
}

void parseCatalogos(std::string_view text, RepositoryData& d) {
  base::ForEachTableRow(text, [&](TableFields f) {
    if (f.size() < 3) return;
    if (f[0] == "TRIBUTO") {
      if (f.size() < 4) return;
      d.Tributos.push_back({std::string(f[1]), labelOr(f[2], kNoDescription), std::string(f[3])});
    } else if (f[0] == "MULTA") {
      if (f.size() < 6) return;
      d.Multas.push_back(
          {std::string(f[1]), labelOr(f[2], kNoDescription), std::string(f[3]), std::string(f[4]), yes(f[5])});
    } else if (f[0] == "INFRACCION") {
      // Fields 1 to 12 are required after the tag; only the note in field 13 may be absent.
      if (f.size() < 13) return;
      InfraccionCat i;
      i.Clave = f[1];
      i.Tabla = f[2];
      i.Articulo = f[3];
      i.Numeral = f[4];
      i.Descripcion = labelOr(f[5], kNoDescription);
      i.TipoBase = f[6];
      i.Factor = number(f[7]);
      i.TopeMinUIT = number(f[8]);
      i.TopeMaxUIT = number(f[9]);
      i.Min5PctUIT = yes(f[10]);
      i.CodMulta = f[11];
      i.Vigente = yes(f[12]);
      i.Nota = field(f, 13);
      d.Infracciones.push_back(std::move(i));
    } else if (f[0] == "GRADUALIDAD") {
      if (f.size() < 7) return;
      GradualidadCat g;
      g.ClaveInfraccion = f[1];
      g.Tabla = f[2];
      g.Regimen = f[3];
      int order = 0;
      g.Orden = base::ParseTableInt(f[4], order) ? order : 0;
      // The fallback wording is built from Regimen, ClaveInfraccion and Orden, so these must be
      // filled in first.
      g.Escenario = f[5].empty() ? scenarioReference(g.Regimen, g.ClaveInfraccion, g.Orden) : std::string(f[5]);
      g.RebajaPct = number(f[6]);
      g.Nota = field(f, 7);
      d.Gradualidades.push_back(std::move(g));
    }
  });
}

RepositoryData buildEmbedded() { return ParseTables(RawTasas(), RawCatalogos()); }

// A function-local static: it is constructed on first use, once even with several threads, and
// does not depend on the order in which other globals start.
const base::EmbeddedTable<RepositoryData>& table() {
  static const base::EmbeddedTable<RepositoryData> t(&buildEmbedded);
  return t;
}

}  // namespace

RepositoryData ParseTables(std::string_view rawTasas, std::string_view rawCatalogos) {
  RepositoryData d;
  // Room for every line of its kind, so no list moves while it fills.
  size_t tributos = 0, multas = 0, infracciones = 0, gradualidades = 0;
  for (size_t at = 0; at < rawCatalogos.size();) {
    // Twelve characters hold the longest tag with its tab, "GRADUALIDAD" plus one; a longer tag
    // would need a wider slice. The tab keeps a tag from matching a longer word. The counts may
    // exceed the rows kept, since short rows are dropped later.
    const std::string_view line = rawCatalogos.substr(at, 12);
    tributos += line.starts_with("TRIBUTO\t");
    multas += line.starts_with("MULTA\t");
    infracciones += line.starts_with("INFRACCION\t");
    gradualidades += line.starts_with("GRADUALIDAD\t");
    const size_t nl = rawCatalogos.find('\n', at);
    // A last line without a newline ends the loop here instead of wrapping round.
    at = nl == std::string_view::npos ? rawCatalogos.size() : nl + 1;
  }
  d.Tributos.reserve(tributos);
  d.Multas.reserve(multas);
  d.Infracciones.reserve(infracciones);
  d.Gradualidades.reserve(gradualidades);
  parseTasas(rawTasas, d);
  parseCatalogos(rawCatalogos, d);
  return d;
}

std::string_view RawTasas() { return base::FindEmbeddedFile(EmbeddedTables(), "tasas.tsv"); }
std::string_view RawCatalogos() { return base::FindEmbeddedFile(EmbeddedTables(), "catalogos.tsv"); }

std::string MonthKey(Date d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

// An exact year wins. Otherwise the newest entry with a year above 0 is returned under its own
// year, and the hit tells the caller why: kBeforeStart for a year earlier than the table, kLatest
// for a later one or a gap inside it. If the newest were 2026, asking for 2030 would give 2026's
// UIT with kLatest. With no usable entry the result is a default UitEntry and kEmpty.
UitLookup Repository::LookupUIT(int year) const {
  return table().Read([year](const RepositoryData& d) {
    if (auto it = d.uits.find(year); it != d.uits.end()) return UitLookup{it->second, year, TableHit::kExact};
    auto latest = std::find_if(d.uits.rbegin(), d.uits.rend(), [](const auto& e) { return e.first > 0; });
    if (latest == d.uits.rend()) return UitLookup{UitEntry{}, year, TableHit::kEmpty};
    // Cannot be end(): the search above has just found a year greater than 0.
    auto first = d.uits.upper_bound(0);
    TableHit hit = year < first->first ? TableHit::kBeforeStart : TableHit::kLatest;
    return UitLookup{latest->second, latest->first, hit};
  });
}

// Drops the hit, so a caller that must know whether the year was really found needs LookupUIT.
UitEntry Repository::UIT(int year) const { return LookupUIT(year).entry; }

// No real year is this large, so the lookup takes its fallback to the newest entry.
UitLookup Repository::LatestUIT() const { return LookupUIT(std::numeric_limits<int>::max()); }

std::vector<TramoTim> Repository::TimTramos() const {
  return table().Read([](const RepositoryData& d) { return d.tims; });
}

// Joins stretches that differ only in the other currency. If the soles rate and norm stay the same
// on 1 April while the dollar rate changes, soles get one stretch and dollars two. A gap of even
// one day keeps them apart. A joined stretch holds the first one's figures for the other currency,
// so read it only for the currency asked for.
std::vector<TramoTim> Repository::TimTramos(bool foreign) const {
  std::vector<TramoTim> out;
  for (TramoTim& t : TimTramos()) {
    if (!out.empty()) {
      TramoTim& prev = out.back();
      if (prev.Hasta && *prev.Hasta + std::chrono::days(1) == t.Desde && prev.Mensual(foreign) == t.Mensual(foreign) &&
          prev.NormaDe(foreign) == t.NormaDe(foreign)) {
        // The end may be empty when the later stretch is open, so SinLimite has to move with it.
        prev.Hasta = t.Hasta;
        prev.SinLimite = t.SinLimite;
        continue;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A missing month is nullopt, not 0, so the caller can ask for the rate instead of charging no
// interest.
std::optional<double> Repository::TileDelMes(Date date) const {
  const std::string key = MonthKey(date);
  return table().Read([&](const RepositoryData& d) -> std::optional<double> {
    if (auto it = d.tiles.find(key); it != d.tiles.end()) return it->second;
    return std::nullopt;
  });
}

// These four return references into the static table, not copies, so callers can walk the
// catalogues without duplicating them.
const std::vector<TributoCat>& Repository::Tributos() const { return table().Built().Tributos; }
const std::vector<MultaCat>& Repository::Multas() const { return table().Built().Multas; }
const std::vector<InfraccionCat>& Repository::Infracciones() const { return table().Built().Infracciones; }
const std::vector<GradualidadCat>& Repository::Gradualidades() const { return table().Built().Gradualidades; }

const Repository& GetRepository() {
  static const Repository r;
  return r;
}

base::Json ToJSON(const TramoTim& t) {
  base::Json j = base::Json::object();
  j["desde"] = base::FormatDayMonthYear(t.Desde);
  // Null exactly when the stretch has no end date; otherwise day/month/year like "desde".
  j["hasta"] = t.Hasta ? base::Json(base::FormatDayMonthYear(*t.Hasta)) : base::Json(nullptr);
  j["sin_limite"] = t.SinLimite;
  j["mensual_mn"] = t.MensualMN;
  j["mensual_me"] = t.MensualME;
  j["norma"] = t.Norma;
  return j;
}

base::Json ToJSON(const TributoCat& t) {
  return base::Json{{"codigo", t.Codigo}, {"descripcion", t.Descripcion}, {"grupo", t.Grupo}};
}

base::Json ToJSON(const MultaCat& m) {
  return base::Json{{"codigo", m.Codigo},
                    {"descripcion", m.Descripcion},
                    {"tabla", m.Tabla},
                    {"infraccion", m.Infraccion},
                    {"requiere_tributo_asociado", m.RequiereTributoAsociado}};
}

// Figures go out as parsed, so a factor or cap that could not be read appears as 0 rather than
// null.
base::Json ToJSON(const InfraccionCat& i) {
  return base::Json{{"clave", i.Clave},
                    {"tabla", i.Tabla},
                    {"articulo", i.Articulo},
                    {"numeral", i.Numeral},
                    {"descripcion", i.Descripcion},
                    {"tipo_base", i.TipoBase},
                    {"factor", i.Factor},
                    {"tope_min_uit", i.TopeMinUIT},
                    {"tope_max_uit", i.TopeMaxUIT},
                    {"min_5_pct_uit", i.Min5PctUIT},
                    {"cod_multa", i.CodMulta},
                    {"vigente", i.Vigente},
                    {"nota", i.Nota}};
}

base::Json ToJSON(const GradualidadCat& g) {
  return base::Json{{"clave_infraccion", g.ClaveInfraccion},
                    {"tabla", g.Tabla},
                    {"regimen", g.Regimen},
                    {"orden", g.Orden},
                    {"escenario", g.Escenario},
                    {"rebaja_pct", g.RebajaPct},
                    {"nota", g.Nota}};
}

}  // namespace qv::taxcalc
