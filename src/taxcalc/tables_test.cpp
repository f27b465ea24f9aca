/*
 * Checks the tax tables at three levels. The first test reads the embedded texts through
 * GetRepository and compares row counts, chosen rows and lookup fallbacks with literal figures, so
 * a change to the embedded texts usually needs a matching change here. The second feeds
 * ParseTables short handmade texts with broken rows, to fix which defects drop a row and which
 * only blank a field. The third checks the key order that ToJSON gives an infraction.
 */
#include "taxcalc/tables.h"
#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::taxcalc {
namespace {

using namespace std::chrono;

Date ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

TEST(TaxTablesTest, EmbeddedTablesLoadWithTheirCountsAndTellingRows) {
  const auto& repo = GetRepository();
  EXPECT_EQ(repo.Tributos().size(), 51u);
  EXPECT_EQ(repo.Multas().size(), 43u);
  EXPECT_EQ(repo.Infracciones().size(), 133u);
  EXPECT_EQ(repo.Gradualidades().size(), 92u);
  EXPECT_EQ(repo.Tributos().front().Descripcion, "IGV — Cuenta propia");

  // Keys repeat across tables: the first 173.1 row is Table I's.
  const auto& inf = repo.Infracciones();
  EXPECT_EQ(inf.front().Clave, "173.1");
  EXPECT_EQ(inf.front().Tabla, "I");
  // The key alone is ambiguous, so the table is part of the search; the first row with a key may
  // belong to another table.
  auto row = std::find_if(inf.begin(), inf.end(), [](const auto& i) { return i.Clave == "176.1" && i.Tabla == "III"; });
  ASSERT_NE(row, inf.end());
  EXPECT_EQ(row->TipoBase, "I");
  EXPECT_DOUBLE_EQ(row->Factor, 0.006);
  EXPECT_DOUBLE_EQ(row->TopeMinUIT, 0.05);
  EXPECT_TRUE(row->Min5PctUIT);
  EXPECT_EQ(row->CodMulta, "6841");
  EXPECT_EQ(repo.Gradualidades().back().Regimen, "R07-2025");

  // No label is empty: what the sources give, else a plain "not available".
  auto byCode = [](const auto& list, std::string_view code) {
    // Meant for codes known to be in the list, because the found iterator is dereferenced
    // directly. The deduced return type drops the reference, so the caller gets its own copy of
    // the description.
    return std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.Codigo == code; })->Descripcion;
  };
  EXPECT_EQ(byCode(repo.Tributos(), "3111"), "RENTA - REGIMEN ESPECIAL");
  EXPECT_EQ(byCode(repo.Tributos(), "5310"), "ONP Ley 19990");
  EXPECT_EQ(byCode(repo.Tributos(), "1012"), "Descripción no disponible en el catálogo");
  EXPECT_EQ(byCode(repo.Multas(), "6441"), "Multa Tabla II — art. 176 num. 1 del Código Tributario (No presentar DJ)");
  EXPECT_EQ(byCode(repo.Multas(), "6451"), "Multa Tabla II (infracción y descripción no disponibles en el catálogo)");
  for (const auto& t : repo.Tributos()) EXPECT_FALSE(t.Descripcion.empty()) << t.Codigo;
  for (const auto& m : repo.Multas()) EXPECT_FALSE(m.Descripcion.empty()) << m.Codigo;
  for (const auto& i : repo.Infracciones()) EXPECT_FALSE(i.Descripcion.empty()) << i.Clave << " " << i.Tabla;
  for (const auto& g : repo.Gradualidades()) EXPECT_FALSE(g.Escenario.empty()) << g.ClaveInfraccion << " " << g.Orden;
  // Rows the catalogue does not word read as the reference to look up.
  const struct {
    std::string clave, regimen;
    int orden;
    std::string escenario;
  } refs[] = {
      {"176.1", "R07-2025", 5,
       "R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT), art. 176 num. 1 del Código Tributario, supuesto 5"},
      {"178.1", "R63-13A", 3, "Art. 13-A de la R.S. 063-2007/SUNAT, art. 178 num. 1 del Código Tributario, supuesto 3"},
      {"178.5", "R63-13A", 1, "Art. 13-A de la R.S. 063-2007/SUNAT, art. 178 num. 5 del Código Tributario, supuesto 1"},
      {"173.2", "R63A2", 1, "Subsanación voluntaria SIN pago de la multa"},
  };
  // A reduction row is identified by infraction key, regime and order together, since one key
  // appears under several regimes and orders. The ASSERT stops the test before a missing row would
  // be dereferenced.
  for (const auto& c : refs) {
    auto g = std::find_if(repo.Gradualidades().begin(), repo.Gradualidades().end(), [&](const GradualidadCat& r) {
      return r.ClaveInfraccion == c.clave && r.Regimen == c.regimen && r.Orden == c.orden;
    });
    ASSERT_NE(g, repo.Gradualidades().end()) << c.clave;
    EXPECT_EQ(g->Escenario, c.escenario);
  }
  // Unlike tributes and fine codes, a reduction row without its own wording falls back to a legal
  // reference, so the "no disponible" label must not appear here.
  for (const auto& g : repo.Gradualidades())
    EXPECT_EQ(g.Escenario.find("no disponible"), std::string::npos) << g.Escenario;
  // An empty field read from any table text says so too.
  auto parsed = ParseTables("", "TRIBUTO\t9999\t\tX\nGRADUALIDAD\t1.1\t*\tR\t1\t\t10\n");
  EXPECT_EQ(parsed.Tributos.at(0).Descripcion, "Descripción no disponible en el catálogo");
  // The fallback text is built from the row itself: key 1.1 gives article 1 and numeral 1, regime
  // R is named by its code, and order 1 becomes "supuesto 1".
  EXPECT_EQ(parsed.Gradualidades.at(0).Escenario,
            "Régimen de gradualidad R, art. 1 num. 1 del Código Tributario, supuesto 1");

  auto t2026 = repo.UIT(2026);
  EXPECT_EQ(t2026.Valor, 5500);
  EXPECT_EQ(t2026.Norma, "D.S. 301-2025-EF");
  // Years on both sides of the table get the same amount, 5500, because a year before the start
  // also falls back to the latest UIT. Only the hit value tells the two cases apart, hence the
  // checks on LookupUIT below.
  EXPECT_EQ(repo.UIT(2030).Valor, 5500);
  EXPECT_EQ(repo.UIT(2010).Valor, 5500);
  EXPECT_EQ(repo.LookupUIT(2030).hit, TableHit::kLatest);
  EXPECT_EQ(repo.LookupUIT(2010).hit, TableHit::kBeforeStart);

  auto tims = repo.TimTramos();
  ASSERT_EQ(tims.size(), 7u);  // the dollar rate changed alone on 01/02/2004
  EXPECT_EQ(tims.front().Desde, ymd(2001, 1, 1));
  EXPECT_TRUE(tims.back().SinLimite);
  EXPECT_FALSE(tims.back().Hasta.has_value());
  // The daily rate is the monthly one divided by 30, so 0.03 here means a monthly soles rate of
  // 0.9.
  EXPECT_DOUBLE_EQ(tims.back().Diaria(false), 0.03);

  // A month the table lacks has no rate: before, inside and after the table.
  const struct {
    Date day;
    std::optional<double> rate;
  } tiles[] = {{ymd(2025, 3, 15), 2.3426},       {ymd(2026, 7, 31), 1.9652},      {ymd(2024, 9, 18), std::nullopt},
               {ymd(2025, 6, 30), std::nullopt}, {ymd(2027, 5, 1), std::nullopt}, {ymd(2019, 5, 1), std::nullopt}};
  // Comparing optionals covers both cases at once: a missing month must equal nullopt, and a
  // present one must hold exactly the listed rate. Any day of the month will do, as 15 March and
  // 31 July show.
  for (const auto& c : tiles) EXPECT_EQ(repo.TileDelMes(c.day), c.rate) << MonthKey(c.day);
}

TEST(TaxTablesTest, RowRulesOfTheTexts) {
  const std::string tasas =
      "UIT\t2024\t5150\r\nUIT\t2024\t5151\tlater\r\nUIT\tx\t1\r\nTIM\t01/04/2021\tnope\tabc\t0.5\r\n"
      "TIM\tbad\t\t1\t1\r\nTILE\t2024-01\t3.4\r\nTILE\t\t9\r\nOTHER\ta\tb\r\n";
  const std::string cat =
      "TRIBUTO\t1011\tIGV\tIGV\r\nTRIBUTO\t1012\tcorto\r\nMULTA\t6041\t\tI\t176.1\ts\r\n"
      "GRADUALIDAD\t176.1\t*\tR\tx\tesc\t80\r\n";
  auto d = ParseTables(tasas, cat);
  // The two 2024 rows share one map key and the row with year "x" is dropped, which leaves one
  // entry. The size is checked first because operator[] below would itself insert a missing year.
  ASSERT_EQ(d.uits.size(), 1u);
  EXPECT_EQ(d.uits[2024].Valor, 5151);  // a later row replaces
  ASSERT_EQ(d.tims.size(), 1u);         // unreadable start date: skipped
  EXPECT_TRUE(d.tims[0].SinLimite);     // unreadable end: open-ended
  EXPECT_EQ(d.tims[0].MensualMN, 0);    // unreadable rate: 0
  // The TILE row with an empty month is dropped although its rate is readable.
  EXPECT_EQ(d.tiles.size(), 1u);
  EXPECT_EQ(d.Tributos.size(), 1u);  // one field too few: skipped
  ASSERT_EQ(d.Multas.size(), 1u);
  // The flag is the last field before the CRLF, so the carriage return must not be taken as part
  // of it.
  EXPECT_TRUE(d.Multas[0].RequiereTributoAsociado);  // "s" ignoring case
  ASSERT_EQ(d.Gradualidades.size(), 1u);
  // An unreadable order becomes 0 and the row is kept, as with an unreadable rate.
  EXPECT_EQ(d.Gradualidades[0].Orden, 0);
}

TEST(TaxTablesTest, CatalogueRowsKeepTheirKeyOrder) {
  // The expected order is that of the struct's fields, not the alphabet: a JSON object that sorted
  // its keys would put "articulo" first and fail.
  const auto j = ToJSON(GetRepository().Infracciones().front());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clave", "tabla", "articulo", "numeral", "descripcion", "tipo_base",
                                            "factor", "tope_min_uit", "tope_max_uit", "min_5_pct_uit", "cod_multa",
                                            "vigente", "nota"}));
}

}  // namespace
}  // namespace qv::taxcalc
