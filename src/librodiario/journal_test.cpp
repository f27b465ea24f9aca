/*
 * Checks the journal from both ends: documents made from register rows, and the double entries and
 * PLE text made from documents. The first four tests build vouchers with doc(), change a few
 * fields, run GenerateDiario under a fixed clock and compare accounts, amounts and messages; the
 * last calls DocumentsFromRegister alone. Expected lines stand in posting order, so reordering an
 * entry's lines breaks the tests as surely as a wrong amount. What is posted is expected in soles
 * and whole cents, whatever the voucher's currency.
 */
#include "librodiario/journal.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "sire/row/proposal_item.h"

namespace qv::librodiario {
namespace {

constexpr const char* kRUC = "20100066603";

// A fixed instant keeps the fallbacks testable: a voucher without a date gets 2026-01-10, and a
// book whose period is unusable gets January 2026.
std::shared_ptr<base::Clock> clock2026() {
  // 2026-01-10 15:00 UTC.
  return std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1768057200)));
}

// Moneda stays empty and TipoCambio 0, so the voucher is in soles until a test sets both. Refusal
// messages name a voucher by series and number, here F001-123; a test that must tell two refusals
// apart has to change Numero.
DocumentoContable doc(std::string libro, double base, double igv, double total) {
  DocumentoContable d;
  d.Libro = std::move(libro);
  d.FechaEmision = "2024-03-15";
  d.TipoCPE = "01";
  d.Serie = "F001";
  d.Numero = "123";
  d.RUCTercero = "20999999991";
  d.NombreTercero = "CLIENTE SAC";
  d.BaseImponible = base;
  d.IGV = igv;
  d.Total = total;
  return d;
}

// When the text ends with CRLF, splitting leaves one empty piece at the end; dropping it makes the
// size equal the number of journal lines. Only one piece is dropped, so a stray blank line still
// shows up as an extra element.
std::vector<std::string> lines(const std::string& text) {
  auto v = base::Split(text, "\r\n");
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

// Two vouchers with incomplete amounts pin the whole printed line. The sale has only its total:
// 100 / 1.18 = 84.75 of base and 100 - 84.75 = 15.25 of IGV. The purchase has no total, so the
// payable is the sum of its parts, 100 + 18 = 118.
TEST(Journal, GoldenLines) {
  Service svc(clock2026());
  auto sale = doc("RVIE", 0, 0, 100);
  auto purchase = doc("COMPRAS", 100, 18, 0);
  purchase.CuentaGasto = "63111";
  // The hyphen in the period and the blanks round the format do not stop either from being read,
  // yet Formato hands the text back as given. The lines and the file name both carry 20240300, the
  // month followed by 00.
  auto r = svc.GenerateDiario(kRUC, "2024-03", " 5.2 ", "", {sale, purchase});
  EXPECT_EQ(r.NombreArchivo, "LE2010006660320240300050200001111.txt");
  EXPECT_EQ(r.Formato, " 5.2 ");
  EXPECT_EQ(r.TotalAsientos, 2);
  EXPECT_EQ(r.TotalLineas, 8);
  auto l = lines(r.ContenidoPLE);
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0],
            "20240300|M000001|M001|1212|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE SAC||100.00|0.00||1|");
  EXPECT_EQ(l[1],
            "20240300|M000001|M002|40111|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE SAC||0.00|15.25||1|");
  EXPECT_EQ(l[2],
            "20240300|M000001|M003|70121|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "VENTA 01 F001-123 CLIENTE SAC||0.00|84.75||1|");
  EXPECT_EQ(l[3],
            "20240300|M000002|M001|63111|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "PROV. COMPRA 01 F001-123 CLIENTE SAC||100.00|0.00||1|");
  EXPECT_EQ(l[5],
            "20240300|M000002|M003|4212|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "PROV. COMPRA 01 F001-123 CLIENTE SAC||0.00|118.00||1|");
  // No CuentaDestino was given, so the expense is carried to 9411 against 7911 at its cost without
  // IGV, 100 and not 118. These two lines have their own gloss, which leaves out the third party's
  // name.
  EXPECT_EQ(l[6],
            "20240300|M000002|M004|9411|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "DESTINO COMPRA 01 F001-123||100.00|0.00||1|");
  EXPECT_EQ(l[7],
            "20240300|M000002|M005|7911|||PEN|6|20999999991|01|F001|123|15/03/2024||15/03/2024|"
            "DESTINO COMPRA 01 F001-123||0.00|100.00||1|");
  EXPECT_EQ(base::Split(l[0], "|").size(), 22u);  // 21 fields and the closing bar
  EXPECT_EQ(r.Asientos[0].Lineas[0].NombreCuenta, "Emitidas en cartera");
  EXPECT_EQ(r.Asientos[1].Lineas[0].NombreCuenta, "Transporte de carga y fletes");
  EXPECT_DOUBLE_EQ(r.TotalDebe, 318.00);
  EXPECT_DOUBLE_EQ(r.TotalHaber, 318.00);
  // The 18 % split is noted, never silent.
  ASSERT_EQ(r.Errores.size(), 1u);
  EXPECT_NE(r.Errores[0].find("F001-123"), std::string::npos);
}

// Covers how the side, the accounts and the missing amounts are chosen. A blank book is a
// purchase; a purchase with no account of its own takes the default, or 60111 when that is blank
// too. A cost on 60111 goes to 20111 against 6111, the other accounts here to 7911's debit
// partner. In the first case the given IGV of 10 stands, so the base is 110 - 10 = 100, with no
// note in Errores.
TEST(Journal, AmountsAccountsAndKinds) {
  struct Case {
    const char* name;
    DocumentoContable d;
    std::string gastoDefault;
    std::vector<std::string> accounts;  // in line order
    std::vector<double> debe;
  } cases[] = {
      {"given IGV kept, base from total",
       doc("RCE", 0, 10, 110),
       "",
       {"60111", "40111", "4212", "20111", "6111"},
       {100, 10, 0, 100, 0}},
      {"blank account, default used",
       doc("", 50, 9, 59),
       "6311",
       {"6311", "40111", "4212", "9411", "7911"},
       {50, 9, 0, 50, 0}},
      {"one-character account",
       [] {
         // An account of one character is posted as it stands, so code that looks at an account's
         // leading digits must cope with a text this short. The given destination 95111 replaces
         // 9411; its counterpart stays 7911.
         auto d = doc("COMPRAS", 50, 9, 59);
         d.CuentaGasto = "6";
         d.CuentaDestino = "95111";
         return d;
       }(),
       "",
       {"6", "40111", "4212", "95111", "7911"},
       {50, 9, 0, 50, 0}},
      {"sale by any case", doc("Ventas", 100, 18, 118), "", {"1212", "40111", "70121"}, {118, 0, 0}},
      {"credit note reverses",
       [] {
         // The note's negative amounts become positive ones on the opposite side: 1212 has no
         // debit, while the IGV and the sale are debited 18 and 100.
         auto d = doc("rvie", -100, -18, -118);
         d.TipoCPE = "07";
         return d;
       }(),
       "",
       {"1212", "40111", "70121"},
       {0, 18, 100}},
  };
  Service svc(clock2026());
  for (const auto& c : cases) {
    auto r = svc.GenerateDiario(kRUC, "202403", "5.1", c.gastoDefault, {c.d});
    ASSERT_EQ(r.Asientos.size(), 1u) << c.name;
    const auto& ls = r.Asientos[0].Lineas;
    ASSERT_EQ(ls.size(), c.accounts.size()) << c.name;
    for (size_t i = 0; i < ls.size(); ++i) {
      EXPECT_EQ(ls[i].Cuenta, c.accounts[i]) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(ls[i].Debe, c.debe[i]) << c.name << " " << i;
    }
    // The table lists only debits, so this balance is what checks the credits, as a sum and not
    // account by account.
    EXPECT_DOUBLE_EQ(r.Asientos[0].TotalDebe, r.Asientos[0].TotalHaber) << c.name;
    EXPECT_TRUE(r.Errores.empty()) << c.name;
    EXPECT_TRUE(r.NombreArchivo.find("00050100001111.txt") != std::string::npos) << c.name;
  }
}

// Every entry balances in soles: discounts and other parts go to their own
// accounts, exports to export sales, other currencies at the voucher's rate.
TEST(Journal, EveryEntryBalancesInSoles) {
  auto with = [](DocumentoContable d, auto edit) {
    edit(d);
    return d;
  };
  struct Line {
    std::string cuenta;
    double debe, haber;
  };
  struct Case {
    const char* name;
    DocumentoContable d;
    std::vector<Line> lines;
    std::string moneda;  // of the PLE lines
  } cases[] = {
      // 1,000 + 180 - 100 - 18 = 1,062: before, Dr 1,062 against Cr 1,180.
      {"descuento",
       with(doc("RVIE", 1000, 180, 1062), [](auto& d) { d.DescuentoBase = 100, d.DescuentoIGV = 18; }),
       {{"1212", 1062, 0}, {"40111", 0, 180}, {"70121", 0, 1000}, {"7411", 100, 0}, {"40111", 18, 0}},
       "PEN"},
      // USD 1,000 + 180 at 3.750: 3,750 + 675 = 4,425.
      {"venta USD",
       with(doc("RVIE", 1000, 180, 1180), [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.75; }),
       {{"1212", 4425, 0}, {"40111", 0, 675}, {"70121", 0, 3750}},
       "USD"},
      // USD 5,000 export at 3.700 = 18,500, to export sales.
      {"exportación USD",
       with(doc("RVIE", 0, 0, 5000), [](auto& d) { d.Moneda = "usd", d.TipoCambio = 3.7, d.ValorExportacion = 5000; }),
       {{"1212", 18500, 0}, {"70111", 0, 18500}},
       "USD"},
      // USD 200 + 36 at 3.760: 752 + 135.36 = 887.36.
      {"compra USD",
       with(doc("RCE", 200, 36, 236), [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.76; }),
       {{"60111", 752, 0}, {"40111", 135.36, 0}, {"4212", 0, 887.36}, {"20111", 752, 0}, {"6111", 0, 752}},
       "USD"},
      // Exempt value, ISC, bag tax and other charges each to their account.
      {"otros conceptos",
       with(doc("VENTAS", 100, 18, 170.5),
            [](auto& d) { d.NoGravado = 40, d.ISC = 10, d.OtrosTributos = 0.5, d.OtrosCargos = 2; }),
       {{"1212", 170.5, 0},
        {"40111", 0, 18},
        {"70121", 0, 100},
        {"70121", 0, 40},
        {"4012", 0, 10},
        {"40189", 0, 0.5},
        {"7599", 0, 2}},
       "PEN"},
      // A purchase's non-creditable part is its cost: 100 + 30 exempt; IGV 18.
      {"compra con no gravado",
       with(doc("COMPRAS", 100, 18, 148), [](auto& d) { d.NoGravado = 30; }),
       {{"60111", 130, 0}, {"40111", 18, 0}, {"4212", 0, 148}, {"20111", 130, 0}, {"6111", 0, 130}},
       "PEN"},
      // A credit note written in the discount columns, as the sales register
      // writes one: -200 - 36 = -236, a discount granted.
      {"nota de crédito en descuentos",
       with(doc("RVIE", 0, 0, -236),
            [](auto& d) {
              // Base and IGV are 0 and the discount columns carry the whole note: 200 + 36 = 236.
              // With nothing to post as sale or as its IGV, the entry has three lines and no empty
              // one on 70121.
              d.TipoCPE = "07", d.Serie = "FC01", d.Numero = "6", d.DescuentoBase = -200, d.DescuentoIGV = -36;
            }),
       {{"1212", 0, 236}, {"7411", 200, 0}, {"40111", 36, 0}},
       "PEN"},
      // The same note with its amounts written positive.
      {"nota de crédito en descuentos, positiva",
       with(doc("RVIE", 0, 0, 236), [](auto& d) { d.TipoCPE = "07", d.DescuentoBase = 200, d.DescuentoIGV = 36; }),
       {{"1212", 0, 236}, {"7411", 200, 0}, {"40111", 36, 0}},
       "PEN"},
      // A credit note of a discounted sale, net: the sale reversed.
      {"nota de crédito neta",
       with(doc("RVIE", -900, -162, -1062), [](auto& d) { d.TipoCPE = "07"; }),
       {{"1212", 0, 1062}, {"40111", 162, 0}, {"70121", 900, 0}},
       "PEN"},
      // A purchase credit note in dollars: US$ -200 - 36 at 3.760.
      {"nota de crédito de compra USD",
       with(doc("RCE", -200, -36, -236), [](auto& d) { d.TipoCPE = "07", d.Moneda = "USD", d.TipoCambio = 3.76; }),
       {{"60111", 0, 752}, {"40111", 0, 135.36}, {"4212", 887.36, 0}, {"20111", 0, 752}, {"6111", 752, 0}},
       "USD"},
      // US$ 169.49 + 30.51 = 200.00 at 3.500: the payable is 700.00, as the
      // register gives it; the parts alone make 593.22 + 106.79 = 700.01,
      // so the base takes the cent and the IGV stays 106.79.
      {"compra USD, céntimo de redondeo",
       with(doc("RCE", 169.49, 30.51, 200), [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.5; }),
       {{"60111", 593.21, 0}, {"40111", 106.79, 0}, {"4212", 0, 700}, {"20111", 593.21, 0}, {"6111", 0, 593.21}},
       "USD"},
      {"venta USD, céntimo de redondeo",
       with(doc("RVIE", 169.49, 30.51, 200), [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.5; }),
       {{"1212", 700, 0}, {"40111", 0, 106.79}, {"70121", 0, 593.21}},
       "USD"},
      {"nota de crédito de venta USD, céntimo de redondeo",
       with(doc("RVIE", -169.49, -30.51, -200),
            [](auto& d) { d.TipoCPE = "07", d.Moneda = "USD", d.TipoCambio = 3.5; }),
       {{"1212", 0, 700}, {"40111", 106.79, 0}, {"70121", 593.21, 0}},
       "USD"},
      {"nota de crédito de compra USD, céntimo de redondeo",
       with(doc("RCE", 169.49, 30.51, 200), [](auto& d) { d.TipoCPE = "07", d.Moneda = "USD", d.TipoCambio = 3.5; }),
       {{"60111", 0, 593.21}, {"40111", 0, 106.79}, {"4212", 700, 0}, {"20111", 0, 593.21}, {"6111", 593.21, 0}},
       "USD"},
      // The cent goes to the largest value part: US$ 10.01 + 1.80 + 100.01
      // exempt = 111.82 at 3.500 is 391.37; 35.04 + 6.30 + 350.04 = 391.38.
      {"venta USD con exonerado, céntimo de redondeo",
       with(doc("RVIE", 10.01, 1.8, 111.82),
            [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.5, d.NoGravado = 100.01; }),
       {{"1212", 391.37, 0}, {"40111", 0, 6.30}, {"70121", 0, 35.04}, {"70121", 0, 350.03}},
       "USD"},
      // No IGV to post: no 0.00/0.00 line on 40111.
      {"compra no gravada",
       with(doc("RCE", 0, 0, 100), [](auto& d) { d.NoGravado = 100; }),
       {{"60111", 100, 0}, {"4212", 0, 100}, {"20111", 100, 0}, {"6111", 0, 100}},
       "PEN"},
      {"venta US$ 0.01",
       with(doc("RVIE", 0.01, 0, 0.01), [](auto& d) { d.Moneda = "USD", d.TipoCambio = 3.75; }),
       {{"1212", 0.04, 0}, {"70121", 0, 0.04}},
       "USD"},
  };
  Service svc(clock2026());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc.GenerateDiario(kRUC, "202403", "5.1", "", {c.d});
    ASSERT_EQ(r.Asientos.size(), 1u);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(r.Errores.empty()) << r.Errores.front();
    const auto& ls = r.Asientos[0].Lineas;
    ASSERT_EQ(ls.size(), c.lines.size());
    for (size_t i = 0; i < ls.size(); ++i) {
      EXPECT_EQ(ls[i].Cuenta, c.lines[i].cuenta) << i;
      EXPECT_DOUBLE_EQ(ls[i].Debe, c.lines[i].debe) << i;
      EXPECT_DOUBLE_EQ(ls[i].Haber, c.lines[i].haber) << i;
    }
    EXPECT_DOUBLE_EQ(r.Asientos[0].TotalDebe, r.Asientos[0].TotalHaber);
    EXPECT_DOUBLE_EQ(r.TotalDebe, r.TotalHaber);
    // Field 6, counted from 0, keeps the voucher's currency in capitals (usd gives USD) although
    // the amounts on the line are already soles; an empty Moneda is written PEN.
    for (const auto& l : lines(r.ContenidoPLE)) EXPECT_EQ(base::Split(l, "|")[6], c.moneda);
  }

  // Amounts are posted in cents: the answer's totals are the file's.
  // Three of 33.333 print 33.33 each: 99.99, not 100.00.
  auto r = svc.GenerateDiario(
      kRUC, "202403", "5.1", "",
      {doc("RVIE", 33.333, 0, 33.333), doc("RVIE", 33.333, 0, 33.333), doc("RVIE", 33.333, 0, 33.333)});
  EXPECT_DOUBLE_EQ(r.TotalDebe, 99.99);
  double printed = 0;
  for (const auto& l : lines(r.ContenidoPLE)) printed += std::stod(base::Split(l, "|")[17]);
  EXPECT_NEAR(printed, r.TotalDebe, 1e-9);

  // Another currency without a usable rate is never posted at face value.
  auto noRate = doc("RVIE", 1000, 180, 1180);
  noRate.Moneda = "USD";
  auto refused = svc.GenerateDiario(kRUC, "202403", "5.1", "", {noRate, doc("RVIE", 100, 18, 118)});
  ASSERT_EQ(refused.Asientos.size(), 1u);
  // The refused voucher came first and yet the next one is M000001: numbers are given on posting,
  // so a refusal leaves no gap. The same service has already run other books, so the count also
  // starts afresh for this one.
  EXPECT_EQ(refused.Asientos[0].NumeroAsiento, "M000001");
  EXPECT_EQ(refused.Errores,
            std::vector<std::string>{"Documento F001-123 en USD: sin tipo de cambio válido; no se registró"});
}

// Six vouchers go in and three are posted. The period 2024 is not six digits, so the book falls
// back to the clock's month and its lines carry 20260100.
TEST(Journal, SkipsDatesUnbalancedAndCleaning) {
  Service svc(clock2026());
  // A voucher whose amounts are all 0 is passed over in silence: it gives no entry and, unlike the
  // two refused below, no message.
  auto zero = doc("RVIE", 0, 0, 0);
  auto unbalanced = doc("RVIE", 100, 18, 120);  // never posted on a guess
  auto odd = doc("RVIE", 100, 18, 118);
  odd.FechaEmision = "5/3/2024";
  auto dirty = doc("RVIE", 10, 1.8, 11.8);
  // Each bar, CR and LF becomes one blank, so the text keeps its length. Left in, a bar would
  // shift the fields after it and a line break would cut the record in two.
  dirty.NombreTercero = "ACME | SAC\r\nLIMA";
  dirty.Serie = "F|01";
  dirty.FechaEmision = "marzo";
  auto today = doc("RVIE", 10, 1.8, 11.8);
  // An empty date and an unreadable one fall back differently: empty gives the clock's day,
  // 10/01/2026, while marzo gives the first day of the period, 01/01/2026.
  today.FechaEmision = "";
  today.TipoCPE = "";
  // Discounts always reduce the sale, as the liquidation reads them: a note
  // of -1,000 - 180 with discounts of -100 - 18 sums -1,298, not -1,062.
  auto note = doc("RVIE", -1000, -180, -1062);
  note.TipoCPE = "07";
  note.Numero = "124";
  note.DescuentoBase = -100;
  note.DescuentoIGV = -18;
  auto r = svc.GenerateDiario(kRUC, "2024", "", "", {zero, unbalanced, note, odd, dirty, today});
  ASSERT_EQ(r.Asientos.size(), 3u);
  EXPECT_EQ(r.Asientos[0].NumeroAsiento, "M000001");  // the skipped vouchers take no number
  EXPECT_EQ(r.Errores, (std::vector<std::string>{
                           "Documento F001-123: sus importes suman 118.00 y su total es 120.00; no se registró",
                           "Documento F001-124: sus importes suman -1298.00 y su total es -1062.00; no se registró"}));
  EXPECT_EQ(r.Omitidos, r.Errores);
  auto l = lines(r.ContenidoPLE);
  // Each of these sales takes three lines, so l[0], l[3] and l[6] open the three entries. The
  // March 2024 date stays as it is in a January 2026 book: a voucher outside the period is still
  // posted.
  EXPECT_TRUE(l[0].starts_with("20260100|M000001|M001|1212|||PEN|6|20999999991|01|F001|123|05/03/2024||05/03/2024|"));
  // Unreadable date: the first day of the period; no field leaks a bar.
  EXPECT_EQ(l[3],
            "20260100|M000002|M001|1212|||PEN|6|20999999991|01|F 01|123|01/01/2026||01/01/2026|"
            "VENTA 01 F 01-123 ACME   SAC  LIMA||11.80|0.00||1|");
  EXPECT_EQ(r.Asientos[2].Fecha, "2026-01-10");
  EXPECT_TRUE(l[6].find("|6|20999999991|01||") == std::string::npos);
  EXPECT_TRUE(l[6].find("|10/01/2026||10/01/2026|") != std::string::npos);

  // This RUC has ten digits. The voucher was posted above, so the RUC alone stops the book: no
  // entries, one message, and the format still echoed.
  auto bad = svc.GenerateDiario("2010006660", "202403", "5.2", "", {odd});
  EXPECT_TRUE(bad.Asientos.empty());
  EXPECT_EQ(bad.Errores, std::vector<std::string>{"Seleccione una empresa activa con RUC válido de 11 dígitos"});
  EXPECT_EQ(bad.Formato, "5.2");
}

// A register's rows as journal documents: each amount to its field by book,
// a bare total with its IGV gets the rest as base, and a row whose amount
// does not read is named and left out rather than posted with a 0.
TEST(Journal, DocumentsFromRegisterRows) {
  // Amounts come as the register's text, thousands commas included. The rows are in dollars and
  // the documents keep dollar figures beside the rate: 1,000.00 arrives as 1000 and not 3750,
  // since conversion belongs to GenerateDiario.
  auto row = [](std::string numero, std::string bi, std::string igv, std::string total) {
    sirerow::ProposalItem it;
    it.Tipo = "01";
    it.Serie = "F001";
    it.Numero = std::move(numero);
    it.Fecha = "15/03/2024";
    it.RUC = "20999999991";
    it.RazonSocial = "PROVEEDOR SAC";
    it.Moneda = "USD";
    it.TipoCambio = "3.750";
    it.BIGravada = std::move(bi);
    it.IGV = std::move(igv);
    it.ImporteTotal = std::move(total);
    return it;
  };
  std::vector<sirerow::ProposalItem> rows{row("1", "1,000.00", "180", "1,180.00"), row("2", "", "18", "118"),
                                          row("3", "100", "18", "128"), row("4", "100", "18", "1,234")};
  // Row 3 tells the books apart: sales add ICBPER and the other taxes, 0.50 + 5.50 = 6, while
  // purchases take the 0.50.
  rows[2].ISC = "4";
  rows[2].ICBPER = "0.50";
  rows[2].OtrosTributos = "5.50";
  rows[2].DescuentoBase = "-10";

  std::vector<std::string> omitted;
  auto purchases = DocumentsFromRegister("RCE", rows, "63111", omitted);
  ASSERT_EQ(purchases.size(), 3u);
  ASSERT_EQ(omitted.size(), 1u);
  EXPECT_TRUE(omitted[0].starts_with("Documento F001-4: Importe Total: ")) << omitted[0];
  const DocumentoContable& p = purchases[0];
  EXPECT_EQ(p.Libro, "COMPRAS");
  EXPECT_EQ(p.CuentaGasto, "63111");
  EXPECT_EQ(p.RUCTercero, "20999999991");
  EXPECT_DOUBLE_EQ(p.TipoCambio, 3.75);
  EXPECT_DOUBLE_EQ(p.BaseImponible, 1000);
  EXPECT_DOUBLE_EQ(p.IGV, 180);
  EXPECT_DOUBLE_EQ(p.Total, 1180);
  EXPECT_DOUBLE_EQ(purchases[1].BaseImponible, 100);  // 118 less its IGV
  // Purchases post ICBPER alone as another tax, and no sales discount.
  EXPECT_DOUBLE_EQ(purchases[2].ISC, 4);
  EXPECT_DOUBLE_EQ(purchases[2].OtrosTributos, 0.5);
  EXPECT_DOUBLE_EQ(purchases[2].DescuentoBase, 0);

  // Emptied so that the one name counted below can only come from this second call.
  omitted.clear();
  auto sales = DocumentsFromRegister("RVIE", rows, "63111", omitted);
  ASSERT_EQ(sales.size(), 3u);
  EXPECT_EQ(omitted.size(), 1u);
  EXPECT_EQ(sales[0].Libro, "VENTAS");
  EXPECT_EQ(sales[0].CuentaGasto, "");
  EXPECT_DOUBLE_EQ(sales[2].OtrosTributos, 6);
  EXPECT_DOUBLE_EQ(sales[2].DescuentoBase, -10);
}

}  // namespace
}  // namespace qv::librodiario
