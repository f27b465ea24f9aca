/*
 * Fixes by example how raw listing texts become dates, periods, document types, currencies and
 * amounts, and how receipts are keyed, deduplicated, totalled and carried through JSON. The first
 * test runs a table of inputs through function pointers, then checks the parsers whose results are
 * not plain strings. The others build receipts with the shared helper `listed` and pass them
 * through appendUniqueRecords, CalculateTotals, UnreadableAmounts, ToJSON and FromJSON.
 */
#include "rxh/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::rxh {
namespace {

using namespace std::chrono;

// The table works because these functions share one signature, string from string_view. Note how
// an impossible date divides: "31/02/2024" leaves normalizeFechaDMY as it came, so it can still be
// shown, but gives periodoFromFecha an empty period.
TEST(RxhNormalisers, Table) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {normalizeFechaDMY, "2024-03-05", "05/03/2024"},
      {normalizeFechaDMY, " 5/3/2024 10:41 ", "05/03/2024"},
      {normalizeFechaDMY, "31/02/2024", "31/02/2024"},
      {normalizeFechaDMY, "ayer", "ayer"},
      {periodoFromFecha, "2024-03-05", "202403"},
      {periodoFromFecha, "5/3/2024", "202403"},
      {periodoFromFecha, "03-2024", ""},
      {periodoFromFecha, "2024-3-5 08:00", "202403"},
      {periodoFromFecha, "31/02/2024", ""},
      {mapTipoDocRxH, "RHE", "02"},
      {mapTipoDocRxH, "rh", "02"},
      {mapTipoDocRxH, "2", "02"},
      {mapTipoDocRxH, "", "02"},
      {mapTipoDocRxH, "4", "04"},
      {mapTipoDocRxH, "nc", "NC"},
      {normalizeMoneda, "Soles", "SOLES"},
      {normalizeMoneda, "PEN", "SOLES"},
      {normalizeMoneda, "", "SOLES"},
      {normalizeMoneda, "Dolares americanos", "DÓLARES"},
      {normalizeMoneda, "USD", "DÓLARES"},
      {normalizeMoneda, "US$", "DÓLARES"},
      {normalizeMoneda, "Euro", "EUROS"},
      {normalizeMoneda, " Yen ", "Yen"},
      {symbolForMoneda, "SOLES", "S/"},
      {symbolForMoneda, "DÓLARES", "US$"},
      {symbolForMoneda, "EUROS", "€"},
      {symbolForMoneda, "Yen", "Yen"},
      {cleanSerie, " e0 01 ", "E001"},
  };
  // A failure in any row is reported at this one line, so the input is added to the message to
  // tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;

  // The separators are told apart by their place: the comma groups thousands in "1,500.00", the
  // dot does in "1.234,56", and in "-2,5" the comma is the decimal mark.
  EXPECT_EQ(parseDecimal("S/ 1,500.00"), 1500);
  EXPECT_EQ(parseDecimal("US$ -2,5"), -2.5);
  EXPECT_EQ(parseDecimal("S/ 1.234,56"), 1234.56);
  // Refused texts are not amounts, never 0 (nor 1234 or 1.234).
  for (const char* bad : {"1,234", "inf", "sin monto"}) EXPECT_TRUE(std::isnan(parseDecimal(bad))) << bad;
  // Empty text is a real zero, unlike unreadable text, which gives NaN.
  EXPECT_EQ(parseDecimal(""), 0);
  // Leading zeros go, so the same receipt written "0000057" or "57" gets one key. Without a dash
  // the whole text is the number and the series is empty.
  EXPECT_EQ(splitRxHNumero("E001 - 0000057"), std::make_pair(std::string("E001"), std::string("57")));
  EXPECT_EQ(splitRxHNumero("000123"), std::make_pair(std::string(), std::string("123")));
  EXPECT_EQ(NormalizeModo(" ventas "), "EMITIDOS");
  EXPECT_EQ(NormalizeModo("emitido"), "EMITIDOS");
  // A blank mode falls back to received receipts, just as an unknown mode falls to book "2" below.
  EXPECT_EQ(NormalizeModo(""), "RECIBIDOS");
  EXPECT_EQ(LibroForModo("1"), "1");
  EXPECT_EQ(LibroForModo("x"), "2");
}

// Sets the net at 92% of the gross and leaves the other amounts at their defaults, so a test that
// needs an odd tax sets it itself.
ReciboRecord listed(std::string fecha, std::string serie, std::string numero, std::string doc, double bruta,
                    std::string estado = "NO ANULADO", std::string moneda = "SOLES") {
  ReciboRecord r;
  r.FechaEmision = std::move(fecha);
  r.Serie = std::move(serie);
  r.Numero = std::move(numero);
  r.NumeroIdentificacion = std::move(doc);
  r.RentaBruta = bruta;
  r.RentaNeta = bruta * 0.92;
  r.Estado = std::move(estado);
  r.Moneda = std::move(moneda);
  r.Nombre = "PROFESIONAL";
  return r;
}

TEST(RxhRecords, AppendUniqueCompletesAndKeepsFirst) {
  // The padding is deliberate: the assertions below expect the RUC and the name trimmed.
  RecordContext ctx{sys_days{2024y / March / 1}, " 20100066603 ", " MI EMPRESA SAC "};
  std::vector<ReciboRecord> out;
  std::set<std::string> seen;
  // "e001 " and "000057" must be cleaned before the key is built, or the later "E001" and "57"
  // would enter as another receipt.
  appendUniqueRecords(out, seen,
                      {listed("05/03/2024", "e001 ", "000057", "10445566778", 1500),
                       listed("ilegible", "E001", "58", "10445566778", 10)},
                      "RECIBIDOS", ctx);
  // The same receipt again on a later page: the first copy stays.
  appendUniqueRecords(out, seen, {listed("06/03/2024", "E001", "57", "10445566778", 999)}, "RECIBIDOS", ctx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "10445566778-02-E001-57");
  EXPECT_EQ(out[0].RentaBruta, 1500);
  EXPECT_EQ(out[1].Periodo, "202403");  // unreadable date: the query's first month
  const auto& c = out[0].Comprobante;
  EXPECT_EQ(c.ID, out[0].ID);
  EXPECT_EQ(c.Libro, "2");
  EXPECT_EQ(c.Monto, "1500.00");
  EXPECT_EQ(c.EmpresaRUC, "20100066603");
  EXPECT_EQ(c.EmpresaRazon, "MI EMPRESA SAC");
  EXPECT_EQ(c.SheetName, "rxh");
  EXPECT_EQ(c.Tipo, "02");

  // Issued receipts are the company's own whatever document the payer has.
  std::vector<ReciboRecord> issued;
  std::set<std::string> seen2;
  // The ID must start with the context's RUC, not with the payer's document 45678901.
  appendUniqueRecords(issued, seen2, {listed("2024-03-05", "E001", "9", "45678901", 100)}, "EMITIDOS", ctx);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].ID, "20100066603-02-E001-9");
  EXPECT_EQ(issued[0].Comprobante.Libro, "1");
}

TEST(RxhRecords, TotalsCountOnlyLiveReceiptsByCurrency) {
  // Soles come as "Soles" and "PEN" and must merge: 100 + 25.5 = 125.5, two receipts. An empty
  // state counts as live, while "REVERTIDO" is left out like "ANULADO", so dollars count one
  // receipt.
  std::vector<ReciboRecord> rs = {
      listed("", "E001", "1", "1", 100, "NO ANULADO", "Soles"),
      listed("", "E001", "2", "1", 50, "ANULADO", "SOLES"),
      listed("", "E001", "3", "1", 25.5, "", "PEN"),
      listed("", "E001", "4", "1", 10, "REVERTIDO", "USD"),
      listed("", "E001", "5", "1", 7, "NO ANULADO", "EURO"),
      listed("", "E001", "6", "1", 3, "no anulado", "dolares"),
  };
  auto t = CalculateTotals(rs);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Moneda, "DÓLARES");
  EXPECT_EQ(t[0].Cantidad, 1);
  EXPECT_EQ(t[1].Moneda, "EUROS");
  EXPECT_EQ(t[1].Simbolo, "€");
  EXPECT_EQ(t[2].Moneda, "SOLES");
  EXPECT_EQ(t[2].Simbolo, "S/");
  EXPECT_EQ(t[2].Cantidad, 2);
  EXPECT_DOUBLE_EQ(t[2].RentaBruta, 125.5);
  EXPECT_TRUE(CalculateTotals({listed("", "E001", "2", "1", 50, "ANULADO")}).empty());
  EXPECT_EQ(TotalsJSON({}).dump(), "[]");

  // A receipt whose listed tax did not read is named, sent as null and
  // left out of the totals; the page's null comes back the same way.
  auto unread = listed("", "E001", "7", "10445566778", 40, "NO ANULADO", "SOLES");
  unread.ImpuestoRenta = parseDecimal("ocho");
  unread.Comprobante.RUC = "10445566778";
  rs.push_back(unread);
  auto t2 = CalculateTotals(rs);
  ASSERT_EQ(t2.size(), 3u);
  // Had the unread receipt been added, these would be 3 and 165.5.
  EXPECT_EQ(t2[2].Cantidad, 2);
  EXPECT_DOUBLE_EQ(t2[2].RentaBruta, 125.5);
  EXPECT_EQ(
      UnreadableAmounts(rs),
      std::vector<std::string>{"Recibo E001-7 de 10445566778: impuesto a la renta ilegible en el listado de SUNAT; "
                               "queda fuera de los totales."});
  EXPECT_TRUE(unread.ToJSON()["impuesto_renta"].is_null());
  auto back = ReciboRecord::FromJSON(unread.ToJSON());
  ASSERT_TRUE(back.has_value());
  // Null must come back as NaN; a 0 would pass for a tax that was read.
  EXPECT_TRUE(std::isnan(back->ImpuestoRenta));
  EXPECT_EQ(back->RentaBruta, 40);
}

TEST(RxhRecords, JSONRoundTripLeavesOutEmptyConcepts) {
  auto r = listed("05/03/2024", "E001", "57", "10445566778", 1500);
  auto j = r.ToJSON();
  // The key is absent altogether, not present with an empty string.
  EXPECT_FALSE(j.contains("descripcion"));
  EXPECT_EQ(j["renta_bruta"], 1500);
  r.Descripcion = "Asesoría";
  auto back = ReciboRecord::FromJSON(r.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Descripcion, "Asesoría");
  EXPECT_DOUBLE_EQ(back->RentaNeta, r.RentaNeta);
}

}  // namespace
}  // namespace qv::rxh
