// The totals audit over single rows of either register.

#include "validation/cuadre.h"
#include "sire/rowformat/row_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::validation {
namespace {

// Builds a row through the JSON reader, so the keys are the field names used in JSON and the
// amounts stay text. EXPECT rather than ASSERT, because ASSERT cannot return from a function with
// a result; after a failed read the caller gets an empty row.
ProposalItem amounts(std::initializer_list<std::pair<std::string, std::string>> values) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : values) j[k] = v;
  auto it = sirerow::ItemFromJSON(j);
  EXPECT_TRUE(it);
  return it ? *it : ProposalItem{};
}

// Runs one row per report, so the counters are 0 or 1 and follow directly from the verdict.
TEST(Cuadre, JudgesRows) {
  struct Case {
    std::string name, book;
    ProposalItem row;
    bool balanced;
    double diferencia;
  };
  // The difference is the total less the sum: the short total gives 100 - (90 + 18) = -8 and the
  // decimal comma 12.50 - 11.80 = 0.70. The discounts come to 100 - 10 + 16.20 - 1.80 = 104.40,
  // and 100.004 against 100 leaves 0.004, which rounds to no cents.
  const std::vector<Case> cases = {
      {"RCE balanced", "RCE", amounts({{"importe_total", "118.00"}, {"bi_gravada", "100.00"}, {"igv", "18.00"}}), true,
       0},
      {"RCE one cent over", "RCE", amounts({{"importe_total", "118.01"}, {"bi_gravada", "100.00"}, {"igv", "18.00"}}),
       false, 0.01},
      {"RVIE discounts count with their sign", "RVIE",
       amounts({{"importe_total", "104.40"},
                {"bi_gravada", "100.00"},
                {"descuento_base", "-10.00"},
                {"igv", "16.20"},
                {"descuento_igv", "-1.80"}}),
       true, 0},
      {"all empty", "RCE", ProposalItem{}, true, 0},
      {"below half a cent", "RCE", amounts({{"importe_total", "100.004"}, {"bi_gravada", "100.000"}}), true, 0},
      {"thousands separators", "RCE",
       amounts({{"importe_total", "1,180.00"}, {"bi_gravada", "1,000.00"}, {"igv", "180.00"}}), true, 0},
      {"short total", "RCE", amounts({{"importe_total", "100"}, {"bi_gravada", "90"}, {"igv", "18"}}), false, -8},
      {"a lone dash is 0", "RCE", amounts({{"importe_total", "-"}, {"bi_gravada", "-"}}), true, 0},
      {"typed in a draft row", "RCE",
       amounts({{"importe_total", "1.180,00"}, {"bi_gravada", "1.000,00"}, {"igv", "180"}}), true, 0},
      {"decimal comma", "RCE", amounts({{"importe_total", "12,50"}, {"bi_gravada", "10,00"}, {"igv", "1,80"}}), false,
       0.7},
      {"RCE-only column ignored on RVIE", "RVIE",
       amounts({{"importe_total", "10"}, {"bi_gravada", "10"}, {"bi_grav_y_no_grav", "5"}}), true, 0},
      {"RVIE-only column ignored on RCE", "RCE",
       amounts({{"importe_total", "10"}, {"bi_gravada", "10"}, {"bi_ivap", "5"}}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DetectarDescuadres({c.row}, c.book);
    EXPECT_EQ(r.total_items, 1);
    EXPECT_EQ(r.total_cuadrados, c.balanced ? 1 : 0);
    EXPECT_EQ(r.total_descuadres, c.balanced ? 0 : 1);
    // Balanced rows are counted but not listed. ASSERT, since the next block reads the first
    // element.
    ASSERT_EQ(r.items->size(), c.balanced ? 0u : 1u);
    if (!c.balanced) {
      EXPECT_DOUBLE_EQ((*r.items)[0].diferencia, c.diferencia);
      EXPECT_EQ(r.total_por_exceso, c.diferencia > 0 ? 1 : 0);
      EXPECT_EQ(r.total_por_defecto, c.diferencia < 0 ? 1 : 0);
    }
  }
}

TEST(Cuadre, CorrectionKeepsTheTotal) {
  auto row = amounts({{"importe_total", "118.01"}, {"bi_gravada", "100.00"}, {"igv", "18.00"}, {"serie", "F001"}});
  // The empty first row is balanced and gets no item, so the second row shows that index is the
  // position in the input and not in the list of findings.
  auto r = DetectarDescuadres({ProposalItem{}, row}, "RCE");
  ASSERT_EQ(r.items->size(), 1u);
  const auto& c = (*r.items)[0];
  EXPECT_EQ(c.index, 1);
  EXPECT_EQ(c.serie, "F001");
  EXPECT_EQ(c.columna_ajuste, "bi_gravada");
  EXPECT_DOUBLE_EQ(c.valor_actual, 100);
  EXPECT_DOUBLE_EQ(c.valor_ajustado, 100.01);
  EXPECT_DOUBLE_EQ(c.suma_componentes, 118);
  EXPECT_EQ(c.item_recalculado.BIGravada, "100.01");
  EXPECT_EQ(c.item_recalculado.ImporteTotal, "118.01");
  EXPECT_EQ(c.item_recalculado.IGV, "18.00");

  // The page picks other columns; an unknown one falls back to bi_gravada.
  struct Case {
    std::string column;
    sirerow::ItemText ProposalItem::*field;
    std::string expected;
  };
  // All three apply -0.50 to the untouched row: igv goes from 18.00 to 17.50, the empty
  // bi_grav_y_no_grav counts as 0 and goes to -0.50, and the unknown id lowers bi_gravada from
  // 100.00 to 99.50.
  for (const auto& k : std::vector<Case>{{"igv", &ProposalItem::IGV, "17.50"},
                                         {"bi_grav_y_no_grav", &ProposalItem::BIGravYNoGrav, "-0.50"},
                                         {"otro", &ProposalItem::BIGravada, "99.50"}}) {
    auto a = *AplicarAjuste(k.column, -0.5, row);
    EXPECT_EQ(a.item.*(k.field), k.expected) << k.column;
  }
}

TEST(Cuadre, BooksAndNet) {
  // These rows differ by +0.01 and -0.03, so the net is 1 - 3 = -2 cents, whichever book is
  // judged.
  auto over = amounts({{"importe_total", "10.01"}, {"bi_gravada", "10"}});
  auto under = amounts({{"importe_total", "9.97"}, {"bi_gravada", "10"}});
  struct Case {
    std::string book, reported, firstLabel;
  };
  // The lowercase name is still the sales book, while the one with a leading space does not match
  // it and is reported as purchases.
  for (const auto& c : std::vector<Case>{{"rvie", "RVIE", "Base Imponible Gravada"},
                                         {" RVIE", "RCE", "Base Imponible Gravada (Recomendado)"},
                                         {"RCE", "RCE", "Base Imponible Gravada (Recomendado)"}}) {
    auto r = DetectarDescuadres({over, under}, c.book);
    EXPECT_EQ(r.book, c.reported) << c.book;
    EXPECT_EQ((*r.columnas_disponibles)[0].nombre, c.firstLabel) << c.book;
    EXPECT_EQ(r.columnas_disponibles->size(), 5u);
    EXPECT_DOUBLE_EQ(r.diferencia_neta, -0.02) << c.book;
  }
  // The fourth entry is where the ids of the two sets differ.
  EXPECT_EQ(ObtenerColumnasAjuste("RVIE")[3].id, "bi_no_gravada");
  EXPECT_EQ(ObtenerColumnasAjuste("RCE")[3].id, "bi_grav_y_no_grav");
}

// The net is in soles: a row in another currency adds its difference at its
// own rate, rounded to the cent; one without a usable rate adds nothing.
TEST(Cuadre, NetIsInSoles) {
  auto row = [](std::string total, std::string moneda, std::string rate) {
    return amounts({{"importe_total", total}, {"bi_gravada", "100.00"}, {"moneda", moneda}, {"tipo_cambio", rate}});
  };
  // In cents the rows add 100, -4 (-3.745 rounded), -740, nothing and 5, which is -639. The last
  // row has a rate but no currency: it counts as soles, so its 0.05 is not multiplied by 3.9.
  const auto r = DetectarDescuadres({row("101.00", "PEN", ""), row("99.99", "USD", "3.745"), row("98.00", "USD", "3.7"),
                                     row("97.00", "USD", ""), row("100.05", "", "3.9")},
                                    "RCE");
  EXPECT_EQ(r.total_descuadres, 5);
  // 1.00 - 0.04 (0.01 x 3.745) - 7.40 (2 x 3.7) + 0.05; the dollar row
  // without a rate adds nothing.
  EXPECT_DOUBLE_EQ(r.diferencia_neta, -6.39);
}

// A difference no number holds is that row's finding; the report still
// encodes and every other row is judged.
// A row with an amount that does not read is a finding that names it; its
// figures are not judged, nor counted as 0.
TEST(Cuadre, UnreadableAmountIsNamed) {
  const auto fine = amounts({{"importe_total", "118.01"}, {"bi_gravada", "100.00"}, {"igv", "18.00"}});
  // In the second pair "1,234" does read, so the message must name the IGV; its total is still
  // written null, because one unreadable amount leaves all the figures of the row unjudged.
  for (const auto& [row, says] : std::vector<std::pair<ProposalItem, std::string>>{
           {amounts({{"importe_total", "abc"}, {"bi_gravada", "100.00"}}),
            "Importe Total: \"abc\" no es un importe válido"},
           {amounts({{"importe_total", "1,234"}, {"igv", "1e999"}}), "IGV: \"1e999\" no es un importe válido"}}) {
    auto r = DetectarDescuadres({row, fine}, "RCE");
    EXPECT_EQ(r.total_descuadres, 2);
    // The unreadable row counts as unbalanced but as neither over nor under, so these two counters
    // need not add up to total_descuadres.
    EXPECT_EQ(r.total_por_exceso, 1);
    EXPECT_EQ(r.total_por_defecto, 0);
    EXPECT_DOUBLE_EQ(r.diferencia_neta, 0.01);
    const auto j = r.ToJSON()["items"];
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["observacion"], says);
    EXPECT_TRUE(j[0]["diferencia"].is_null());
    EXPECT_TRUE(j[0]["importe_total"].is_null());
    // The row goes back as it came, with the unreadable text still in it.
    EXPECT_EQ(j[0]["item_recalculado"], sirerow::ItemJSONValue(row));
  }
}

TEST(Cuadre, DifferenceThatDoesNotFitIsTheRowsFinding) {
  // Plain decimals at the ends of a double.
  const std::string e308 = std::string("1") + std::string(308, '0'),
                    e308x17 = std::string("17") + std::string(307, '0');
  const auto fine = amounts({{"importe_total", "118.01"}, {"bi_gravada", "100.00"}, {"igv", "18.00"}});
  struct Case {
    std::string name;
    ProposalItem row;
    bool exceso;
  };
  // The largest double is about 1.8e308. First, 1e308 - (-1e308) is infinite; second, 1.7e308
  // twice makes the sum infinite and the difference minus infinity; third, the components cancel
  // and the difference is a finite 1.7e308, but adding it to the 1e308 of bi_gravada overflows.
  const std::vector<Case> cases = {
      {"total and component at both ends", amounts({{"importe_total", e308}, {"bi_gravada", "-" + e308}}), true},
      {"components that overflow their sum",
       amounts({{"importe_total", "0"}, {"bi_gravada", e308x17}, {"igv", e308x17}}), false},
      {"correction that would overflow",
       amounts({{"importe_total", e308x17}, {"bi_gravada", e308}, {"igv", "-" + e308}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DetectarDescuadres({fine, c.row, fine}, "RCE");
    auto encoded = base::TryEncodeJSON(r.ToJSON());
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(r.total_items, 3);
    EXPECT_EQ(r.total_descuadres, 3);
    // An infinite difference still has a sign, so the middle row is counted as over or under like
    // the rest.
    EXPECT_EQ(r.total_por_exceso, c.exceso ? 3 : 2);
    // Two good rows at 0.01 each; the middle one is kept out of the net.
    EXPECT_DOUBLE_EQ(r.diferencia_neta, 0.02);
    ASSERT_EQ(r.items->size(), 3u);
    const auto j = r.ToJSON()["items"];
    EXPECT_DOUBLE_EQ(j[0]["valor_ajustado"].get<double>(), 100.01);
    EXPECT_FALSE(j[0].contains("observacion"));
    EXPECT_TRUE(j[1]["valor_ajustado"].is_null());
    EXPECT_EQ(j[1].value("observacion", "").rfind("La diferencia entre el importe total", 0), 0u);
    EXPECT_EQ(j[1]["item_recalculado"], sirerow::ItemJSONValue(c.row));  // nothing absorbs it
    EXPECT_EQ(j[2]["index"], 2);
    EXPECT_DOUBLE_EQ(j[2]["diferencia"].get<double>(), 0.01);
  }
}

}  // namespace
}  // namespace qv::validation
