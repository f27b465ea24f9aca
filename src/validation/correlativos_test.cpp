// The numbering gap audit over small sales registers.

#include "validation/correlativos.h"
#include "sire/rowformat/row_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::validation {
namespace {

// Sets only a few of the fields the audit reads. The type defaults to "01", so a case that wants
// the blank-type path passes "" explicitly.
ProposalItem row(std::string serie, std::string numero, std::string fecha = "", std::string tipo = "01",
                 std::string tipoCambio = "") {
  ProposalItem it;
  it.Tipo = std::move(tipo);
  it.Serie = std::move(serie);
  it.Numero = std::move(numero);
  it.Fecha = std::move(fecha);
  it.TipoCambio = std::move(tipoCambio);
  return it;
}

// Dereferences faltantes without a check, which holds because DetectarCorrelativos fills it on
// every call.
std::vector<int64_t> missingNumbers(const CorrelativosReport& r) {
  std::vector<int64_t> out;
  for (const auto& f : *r.faltantes) out.push_back(f.numero_int);
  return out;
}

TEST(Correlativos, GapsAndGroups) {
  // Type, series and number are left unset, so the voucher text supplies series F001 and number
  // 15, and the type falls back to 01.
  ProposalItem fromCompPago;
  fromCompPago.CompPago = "F001-15";
  // The type 03 closes the voucher-text path, so B001-9 is not read and the row is skipped for
  // want of a series.
  ProposalItem typedWithoutSerie = row("", "", "", "03");
  typedWithoutSerie.CompPago = "B001-9";
  struct Case {
    std::string name;
    std::vector<ProposalItem> rows;
    std::vector<int64_t> missing;
    std::vector<std::string> numeros;
    std::vector<std::string> revisadas;
    int64_t conFaltantes;
    size_t advertencias;
  };
  // In the mixed-case row f001 and F001 merge and miss 2, while type "1" has its own group with
  // only 5 and no gap. In the limit case 5002 - 1 + 1 - 2 gives 5000, just within
  // kMaxFaltantesPorSerie.
  const std::vector<Case> cases = {
      {"one gap", {row("F001", "1"), row("F001", "2"), row("F001", "4")}, {3}, {"00000003"}, {"01 - F001"}, 1, 0},
      {"ten-digit numbers keep their width",
       {row("F001", "0000000001"), row("F001", "0000000003")},
       {2},
       {"0000000002"},
       {"01 - F001"},
       1,
       0},
      {"too many gaps: a warning, no entries", {row("F001", "1"), row("F001", "10000")}, {}, {}, {"01 - F001"}, 0, 1},
      {"exactly the limit is still listed", {row("F001", "1"), row("F001", "5002")}, {}, {}, {"01 - F001"}, 1, 0},
      {"a repeated number is no gap",
       {row("F001", "7"), row("F001", "7"), row("F001", "8")},
       {},
       {},
       {"01 - F001"},
       0,
       0},
      {"series in any case, types as written",
       {row("f001", "1"), row("F001", "3"), row("F001", "5", "", "1")},
       {2},
       {"00000002"},
       {"01 - F001", "1 - F001"},
       1,
       0},
      {"blank type reads the voucher text; a typed row without series is skipped",
       {fromCompPago, row("F001", "13", "", ""), typedWithoutSerie},
       {14},
       {"00000014"},
       {"01 - F001"},
       1,
       0},
      {"unreadable numbers are skipped", {row("F001", "x1"), row("F001", "")}, {}, {}, {}, 0, 0},
      {"leading minus signs dropped", {row("F001", "--2"), row("F001", "+4")}, {3}, {"00000003"}, {"01 - F001"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DetectarCorrelativos(c.rows);
    EXPECT_EQ(r.book, "RVIE");
    // Skipped rows count here as well: the unreadable case has two documents and no series.
    EXPECT_EQ(r.total_documentos, static_cast<int64_t>(c.rows.size()));
    EXPECT_EQ(r.total_series, static_cast<int64_t>(c.revisadas.size()));
    EXPECT_EQ(*r.series_revisadas, c.revisadas);
    EXPECT_EQ(r.series_con_faltantes, c.conFaltantes);
    EXPECT_EQ(r.advertencias->size(), c.advertencias);
    // The table leaves this case's missing list empty rather than spelling out 5000 numbers, so
    // only the size is compared and the remaining checks are skipped.
    if (c.name == "exactly the limit is still listed") {
      EXPECT_EQ(r.faltantes->size(), 5000u);
      continue;
    }
    EXPECT_EQ(missingNumbers(r), c.missing);
    EXPECT_EQ(r.total_faltantes, static_cast<int64_t>(c.missing.size()));
    for (size_t i = 0; i < c.numeros.size(); ++i) EXPECT_EQ((*r.faltantes)[i].numero, c.numeros[i]);
  }
  // Both ends are present, so 10000 - 1 + 1 - 2 leaves 9998, the count the text must quote.
  auto warned = DetectarCorrelativos({row("F001", "1"), row("F001", "10000")});
  EXPECT_EQ((*warned.advertencias)[0],
            "Tipo 01 serie F001: 9998 faltantes entre el n° 1 y 10000. Se omitió la serie para evitar "
            "inconsistencias por reinicio o error de datos.");
}

TEST(Correlativos, NearestRowDatesAndPricesTheProposal) {
  // 5 is as far from 4 as from 6: the lower number wins; 9 is nearest to 10,
  // whose first row in request order counts.
  auto r = DetectarCorrelativos({row("F001", "6", "02/03/2024", "01", "3.712"),
                                 row("F001", "4", " 01/03/2024 ", "01", "0.00"),
                                 row("F001", "10", "05/03/2024", "01", "3.800"),
                                 row("F001", "10", "06/03/2024", "01", "3.900"), row("F001", "7", "", "01", "3.712")});
  // Sorted and without the repeat, the numbers are 4, 6, 7, 10. ASSERT stops here on a mismatch,
  // since the indexing below needs three entries.
  ASSERT_EQ(missingNumbers(r), (std::vector<int64_t>{5, 8, 9}));
  const auto& five = (*r.faltantes)[0];
  EXPECT_EQ(five.fecha_referencia, "01/03/2024");
  // The proposed row keeps the spaces of the source date; only fecha_referencia is trimmed.
  EXPECT_EQ(five.item_propuesto.Fecha, " 01/03/2024 ");
  // Row 4 carries "0.00", which is replaced, not copied.
  EXPECT_EQ(five.item_propuesto.TipoCambio, "1.000");
  EXPECT_EQ(five.item_propuesto.Moneda, "PEN");
  const auto& eight = (*r.faltantes)[1];  // nearest 7: blank date
  EXPECT_EQ(eight.fecha_referencia, "");
  EXPECT_EQ(eight.item_propuesto.TipoCambio, "3.712");
  EXPECT_EQ((*r.faltantes)[2].fecha_referencia, "05/03/2024");

  base::Json proposed = sirerow::ItemJSONValue(five.item_propuesto);
  EXPECT_EQ(proposed["comp_pago"], "F001-00000005");
  EXPECT_EQ(proposed["tipo"], "01");
  EXPECT_EQ(proposed["ruc"], "0001");
  EXPECT_EQ(proposed["tipo_doc_ident"], "0");
  EXPECT_EQ(proposed["razon_social"], "ANULADO");
  for (const char* k : {"bi_gravada", "igv", "importe_total", "isc", "icbper", "otros_tributos", "valor_adquisiciones"})
    EXPECT_EQ(proposed[k], "0.00") << k;
  // ConstruirItemAnulado does not set these fields, so they come out as empty strings and not as
  // zero amounts.
  for (const char* k : {"descuento_base", "descuento_igv", "serie_doc_ref", "fecha_ref"})
    EXPECT_EQ(proposed[k], "") << k;
}

TEST(Correlativos, ReadsNumbers) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    int width;
  };
  // The first three texts show that spaces and minus signs leave the width while a plus stays in
  // it. The last one has twenty digits and does not fit 64 bits.
  for (const auto& c : std::vector<Case>{{" 0042 ", 42, 4},
                                         {"-7", 7, 1},
                                         {"+7", 7, 2},
                                         {"", std::nullopt, 0},
                                         {"12a", std::nullopt, 0},
                                         {"1.5", std::nullopt, 0},
                                         {"99999999999999999999", std::nullopt, 0}}) {
    auto n = parseNumero(c.text);
    // Stops on a mismatch, so c.value holds a number wherever n does below.
    ASSERT_EQ(n.has_value(), c.value.has_value()) << c.text;
    if (n) {
      EXPECT_EQ(n->value, *c.value) << c.text;
      EXPECT_EQ(n->width, c.width) << c.text;
    }
  }
}

TEST(Correlativos, ExtremeNumbersStayBounded) {
  // The whole 64-bit range in one series: warned about, never enumerated.
  auto r = DetectarCorrelativos({row("F001", "0"), row("F001", "9223372036854775807")});
  // The span from 0 to 2^63 - 1 holds 2^63 numbers, one more than int64_t can express, so the gap
  // count depends on the 128-bit arithmetic.
  EXPECT_EQ(r.faltantes->size(), 0u);
  ASSERT_EQ(r.advertencias->size(), 1u);
}

}  // namespace
}  // namespace qv::validation
