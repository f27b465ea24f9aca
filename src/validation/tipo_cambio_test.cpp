/*
 * Tests the exchange-rate audit through its public functions, with small tables in place of stored
 * rates. The helpers rates and usd build a table and a minimal dollar row, which the cases then
 * alter one field at a time. The tests go from the estado of single rows to the rewritten amounts,
 * then to which rows are listed and which months are needed.
 */
#include "validation/tipo_cambio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/calendar_date.h"

namespace qv::validation {
namespace {

using sirerow::ProposalItem;

// Stores each day under both its DMY and its ISO key, the two spellings the audit looks for.
exchangerate::RateTable rates(std::initializer_list<std::tuple<std::string, double, double>> days) {
  exchangerate::RateTable t;
  for (const auto& [iso, compra, venta] : days) {
    const std::chrono::year_month_day d(base::ParseCivilDate(iso, base::kDateISO).value());
    exchangerate::Rate r{.Fecha = iso,
                         .Anio = static_cast<int>(d.year()),
                         .Mes = static_cast<int>(unsigned(d.month())),
                         .Dia = static_cast<int>(unsigned(d.day())),
                         .Compra = compra,
                         .Venta = venta};
    t[exchangerate::FormatDMYDate(d)] = r;
    t[iso] = r;
  }
  return t;
}

// The amounts not set here stay blank and read as zero, so only the total and the rate matter
// unless a test adds more.
ProposalItem usd(std::string fecha, std::string tc, std::string total = "100.00") {
  ProposalItem it;
  it.Moneda = "USD";
  it.Fecha = std::move(fecha);
  it.TipoCambio = std::move(tc);
  it.ImporteTotal = std::move(total);
  return it;
}

TEST(ValidateTC, StatusesObservationsAndRecalculation) {
  // Friday 8 March 2024 has a rate; the weekend has none.
  auto table = rates({{"2024-03-08", 3.70, 3.75}, {"2024-03-12", 3.71, 3.76}});
  // Sunday 10 March reaches Friday's 3.75. The note's own date, 20 March, would reach back only to
  // the 13th and find nothing, so an OK proves that the reference date was used.
  ProposalItem nc = usd("20/03/2024", "3.75");
  nc.Tipo = "07";
  nc.FechaRef = "2024-03-10";
  ProposalItem ncBadRef = nc;
  // 31 February does not exist, so the audit falls back to 12 March and its rate of 3.76.
  ncBadRef.FechaRef = "31/02/2024";
  ncBadRef.Fecha = "12/03/2024";
  // A credit note known only by its voucher prefix and referenced type. It has no reference date,
  // so its origin is "emision" while its observation still carries the credit note mark.
  ProposalItem fcByRef = usd("08/03/2024", "3.75");
  fcByRef.CompPago = "FC01-5";
  fcByRef.TipoDocRef = "01";
  ProposalItem fcNoRef = fcByRef;
  fcNoRef.TipoDocRef = "";
  // Also covers a leading space, lower case and a date with one-digit day and month, which reads
  // in this order but not as "2024-3-8" below.
  ProposalItem euro = usd("8/3/2024", "3.75");
  euro.Moneda = " eur";

  struct Case {
    std::string name;
    ProposalItem row;
    std::string estado, observacion, fechaOrigen;
    double tcSunat, diferencia, recalculado;
    bool nc;
  };
  // Worked totals: 100 / 3.7502 * 3.75 rounds to 99.99, 370 / 3.70 * 3.75 is 375, and 100 / 3.75 *
  // 3.76 rounds to 100.27. With no proposal rate, 100 * 3.75 is 375. The row of 1 March looks back
  // to 23 February and finds no rate.
  const std::vector<Case> cases = {
      {"matches", usd("08/03/2024", "3.75"), "OK", "Coincide con SUNAT Venta 3.7500", "emision", 3.75, 0, 100, false},
      {"off by a hair", usd("2024-03-08", "3.7502"), "DIFERENTE", "Propuesta 3.7502 ≠ SUNAT Venta 3.7500", "emision",
       3.75, 0.0002, 99.99, false},
      {"differs, amounts moved", usd("08-03-2024", "3.70", "370.00"), "DIFERENTE",
       "Propuesta 3.7000 ≠ SUNAT Venta 3.7500", "emision", 3.75, -0.05, 375, false},
      {"no rate in the proposal", usd("2024/03/08", ""), "VACIO", "Sin T/C en propuesta. SUNAT Venta: 3.7500",
       "emision", 3.75, -3.75, 375, false},
      {"Sunday takes Friday", usd("10/03/2024", "3.75"), "OK", "Coincide con SUNAT Venta 3.7500", "emision", 3.75, 0,
       100, false},
      {"nothing within the week", usd("01/03/2024", "3.75"), "SIN_TC",
       "SUNAT no publicó cotización oficial para 01/03/2024", "emision", 0, 0, 0, false},
      {"unreadable date", usd("2024-3-8", "3.75"), "ERROR_FECHA", "Fecha no válida (2024-3-8)", "emision", 0, 0, 0,
       false},
      {"credit note on its reference date", nc, "OK", "Coincide con SUNAT Venta 3.7500 [NC fecha ref]", "referencia",
       3.75, 0, 100, true},
      {"credit note, bad reference date", ncBadRef, "DIFERENTE", "Propuesta 3.7500 ≠ SUNAT Venta 3.7600 [NC fecha ref]",
       "emision (fallback)", 3.76, -0.01, 100.27, true},
      {"credit note by its voucher text", fcByRef, "OK", "Coincide con SUNAT Venta 3.7500 [NC fecha ref]", "emision",
       3.75, 0, 100, true},
      {"FC without a referenced voucher", fcNoRef, "OK", "Coincide con SUNAT Venta 3.7500", "emision", 3.75, 0, 100,
       false},
      {"euros take the dollar rate", euro, "OK", "Coincide con SUNAT Venta 3.7500", "emision", 3.75, 0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = ValidateTC({c.row}, "RCE", "", table);
    EXPECT_EQ(rep.tc_type, "Venta");
    ASSERT_EQ(rep.items.size(), 1u);
    const ValidatedItem& v = rep.items[0];
    EXPECT_EQ(v.estado, c.estado);
    EXPECT_EQ(v.observacion, c.observacion);
    EXPECT_EQ(v.fecha_origen, c.fechaOrigen);
    EXPECT_EQ(v.es_nota_credito, c.nc);
    EXPECT_DOUBLE_EQ(v.tc_sunat, c.tcSunat);
    // Holds because diferencia is rounded to four decimals; a bare 3.7502 - 3.75 could miss 0.0002
    // by more than this check allows.
    EXPECT_DOUBLE_EQ(v.diferencia, c.diferencia);
    EXPECT_DOUBLE_EQ(v.importe_recalculado, c.recalculado);
    // Rows that stop before a rate is found must come back exactly as they were given.
    if (c.estado == "SIN_TC" || c.estado == "ERROR_FECHA") {
      EXPECT_EQ(v.item_recalculado, c.row);
    }
  }
}

TEST(ValidateTC, RecalculatedRowRewritesTheFifteenAmounts) {
  ProposalItem row = usd("08/03/2024", "3.70", "1,234.50");
  row.BIGravada = "370";
  row.ICBPER = "";
  row.IGV = "12,50";  // typed into a draft row: 12.50
  // This field and BIIVAP are outside the rewritten list, so even the three decimals must survive.
  row.DescuentoBase = "12.345";
  row.BIIVAP = "7";
  row.Fields = {"raw"};
  // Lower-case "compra" must pick the buying rate, 3.80; the selling rate of 3.75 would change
  // each expected amount below. The second row has no rate of its own.
  auto rep = ValidateTC({row, usd("08/03/2024", "", "100")}, "RVIE", "compra", rates({{"2024-03-08", 3.80, 3.75}}));
  ASSERT_EQ(rep.items.size(), 2u);
  EXPECT_EQ(rep.tc_type, "compra");
  const ProposalItem& out = rep.items[0].item_recalculado;
  EXPECT_EQ(out.TipoCambio, "3.800");
  EXPECT_EQ(out.BIGravada, "380.00");
  EXPECT_EQ(out.ImporteTotal, "1267.86");  // 1234.5 / 3.70 * 3.80
  // A blank amount, set or left so by the helper, comes out as "0.00".
  EXPECT_EQ(out.ICBPER, "0.00");
  EXPECT_EQ(out.IGV, "12.84");  // 12.50 / 3.70 * 3.80
  EXPECT_EQ(out.ValorAdquisiciones, "0.00");
  EXPECT_EQ(out.DescuentoBase, "12.345");
  EXPECT_EQ(out.BIIVAP, "7");
  EXPECT_EQ(out.Fields, row.Fields);
  EXPECT_DOUBLE_EQ(rep.items[0].importe_original, 1234.5);
  // Without a proposal rate the amounts are taken as dollars.
  EXPECT_EQ(rep.items[1].item_recalculado.ImporteTotal, "380.00");

  // An amount or a rate that does not read is named, never recalculated.
  ProposalItem bad = usd("08/03/2024", "3.70", "100.00");
  bad.IGV = "abc";
  // "3,750" could be 3.75 or 3750, so it is refused rather than guessed.
  ProposalItem badRate = usd("08/03/2024", "3,750", "100.00");
  auto named = ValidateTC({bad, badRate}, "RCE", "Venta", rates({{"2024-03-08", 3.80, 3.75}}));
  ASSERT_EQ(named.items.size(), 2u);
  EXPECT_EQ(named.total_error, 2);
  EXPECT_EQ(named.items[0].estado, "ERROR_IMPORTE");
  EXPECT_EQ(named.items[0].observacion, "IGV: \"abc\" no es un importe válido");
  // The day has a rate, yet one unreadable amount keeps the whole row from being recalculated.
  EXPECT_EQ(named.items[0].item_recalculado, bad);
  EXPECT_TRUE(named.items[1].observacion.starts_with("tipo_cambio: el importe \"3,750\" es ambiguo"))
      << named.items[1].observacion;
}

TEST(ValidateTC, OnlyForeignRowsAreListedAndCounted) {
  ProposalItem pen = usd("08/03/2024", "1");
  pen.Moneda = "PEN";
  // A currency of spaces counts as soles, so this row is skipped like the PEN one.
  ProposalItem none = usd("08/03/2024", "1");
  none.Moneda = " ";
  ProposalItem spaced = usd("08/03/2024", "3.75");
  spaced.Moneda = "usd ";
  // The last row has an unreadable date: it still counts in total_usd and is listed, as an error.
  auto rep = ValidateTC({pen, none, spaced, usd("x", "1")}, "RCE", "Venta", rates({{"2024-03-08", 3.7, 3.75}}));
  EXPECT_EQ(rep.total_usd, 2);
  EXPECT_EQ(rep.total_ok, 1);
  EXPECT_EQ(rep.total_error, 1);
  ASSERT_EQ(rep.items.size(), 2u);
  // Index 2 is the place in the input, although this is the first row listed.
  EXPECT_EQ(rep.items[0].index, 2);
  EXPECT_EQ(rep.items[0].moneda, "USD");
  EXPECT_EQ(rep.items[1].index, 3);
  // Compares the full text, key order included. The empty rate table does no harm because a PEN
  // row is never looked up.
  EXPECT_EQ(base::EncodeJSON(ValidateTC({pen}, "RCE", "Venta", {}).ToJSON()),
            R"({"book":"RCE","tc_type":"Venta","total_usd":0,"total_ok":0,"total_diferente":0,"total_vacio":0,)"
            R"("total_sin_tc":0,"total_error":0,"items":[]})");
}

// The credit note counts by its reference date, 3 January, which also brings December 2023. May
// comes from 7 June reaching back a week, not from the note's own 20 May. The PEN row and the
// unreadable date add nothing, and the two March rows add one month.
TEST(ExtractMonthsFromItems, ReachesBackAWeek) {
  ProposalItem nc = usd("20/05/2024", "1");
  nc.Tipo = "7";
  nc.FechaRef = "03/01/2024";
  ProposalItem pen = usd("15/09/2024", "1");
  pen.Moneda = "PEN";
  auto months = ExtractMonthsFromItems(
      {usd("15/03/2024", "1"), usd("2024-03-20", "1"), usd("07/06/2024", "1"), nc, pen, usd("bad", "1")});
  // Sorted first so that the check does not rest on the order of the result.
  std::sort(months.begin(), months.end());
  const std::vector<exchangerate::YearMonth> want = {{2023, 12}, {2024, 1}, {2024, 3}, {2024, 5}, {2024, 6}};
  EXPECT_EQ(months, want);
}

}  // namespace
}  // namespace qv::validation
