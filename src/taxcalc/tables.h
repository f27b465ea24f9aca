#pragma once
// The calculator's reference tables: UIT by year, TIM segments, TILE by
// month, and the catalogues of tributes, fine codes, infractions and
// gradual-reduction rows. They come from the embedded texts rawTasas and
// rawCatalogos, parsed once per process.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::taxcalc {

using Date = std::chrono::sys_days;

struct UitEntry {
  double Valor = 0;
  std::string Norma;
};

struct TramoTim {
  Date Desde;
  std::optional<Date> Hasta;  // unset when open-ended
  bool SinLimite = false;
  double MensualMN = 0;
  double MensualME = 0;
  std::string Norma;
  std::string NormaME;  // the dollar rate's own norm; empty when it is Norma

  double Mensual(bool foreign) const { return foreign ? MensualME : MensualMN; }
  const std::string& NormaDe(bool foreign) const { return foreign && !NormaME.empty() ? NormaME : Norma; }
  double Diaria(bool foreign) const { return Mensual(foreign) / 30; }
};

struct TributoCat {
  std::string Codigo, Descripcion, Grupo;
};

struct MultaCat {
  std::string Codigo, Descripcion, Tabla, Infraccion;
  bool RequiereTributoAsociado = false;
};

struct InfraccionCat {
  std::string Clave, Tabla, Articulo, Numeral, Descripcion, TipoBase;
  double Factor = 0;
  double TopeMinUIT = 0;
  double TopeMaxUIT = 0;
  bool Min5PctUIT = false;
  std::string CodMulta;
  bool Vigente = false;
  std::string Nota;
};

struct GradualidadCat {
  std::string ClaveInfraccion, Tabla, Regimen;
  int Orden = 0;
  std::string Escenario;
  double RebajaPct = 0;
  std::string Nota;
};

base::Json ToJSON(const TramoTim& t);
base::Json ToJSON(const TributoCat& t);
base::Json ToJSON(const MultaCat& m);
base::Json ToJSON(const InfraccionCat& i);
base::Json ToJSON(const GradualidadCat& g);

// Where a looked-up value came from.
enum class TableHit {
  kExact,        // the table has the year or month
  kLatest,       // after the table's end: the latest published value
  kBeforeStart,  // before the table's first year or month
  kEmpty,        // the table has no UIT: the entry is empty (value 0)
};

struct UitLookup {
  UitEntry entry;
  int year = 0;  // the year whose value was used
  TableHit hit = TableHit::kExact;
};

struct RepositoryData {
  std::map<int, UitEntry> uits;
  std::vector<TramoTim> tims;  // by start date
  std::map<std::string, double> tiles;
  std::vector<TributoCat> Tributos;
  std::vector<MultaCat> Multas;
  std::vector<InfraccionCat> Infracciones;
  std::vector<GradualidadCat> Gradualidades;
};

// Parses the two table texts by their row rules (rows of unknown kinds or
// with too few fields are skipped).
RepositoryData ParseTables(std::string_view rawTasas, std::string_view rawCatalogos);

// The embedded texts.
std::string_view RawTasas();
std::string_view RawCatalogos();

// The process-wide tables, built on first use; lookups take the read lock.
// The catalogue lists never change once built and are read without it.
class Repository {
 public:
  // The UIT of the year; else the latest year's. The embedded table is the
  // one place a UIT is written: every figure in UIT asks it here.
  UitEntry UIT(int year) const;
  UitLookup LookupUIT(int year) const;
  // The latest UIT the table publishes, whatever today's year: the
  // reference a screen starts from.
  UitLookup LatestUIT() const;
  std::vector<TramoTim> TimTramos() const;
  // The segments of one currency: neighbours whose rate and norm in that
  // currency are the same are joined, so each segment is one published
  // rate (the soles and dollar rates did not change on the same days).
  std::vector<TramoTim> TimTramos(bool foreign) const;
  // The TILE of the date's month, when the table has that month. The rate
  // is published daily and moves every month, so no other month's rate
  // stands in for a missing one.
  std::optional<double> TileDelMes(Date d) const;

  const std::vector<TributoCat>& Tributos() const;
  const std::vector<MultaCat>& Multas() const;
  const std::vector<InfraccionCat>& Infracciones() const;
  const std::vector<GradualidadCat>& Gradualidades() const;
};

const Repository& GetRepository();

// "YYYY-MM" of a date.
std::string MonthKey(Date d);

}  // namespace qv::taxcalc
