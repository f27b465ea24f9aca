// The consolidated book read back as a PDF reader shows it.

#include "pdfconsolidate/consolidate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "support/pdf_check.h"

namespace qv::pdfconsolidate {
namespace {

using qv::testing::PdfFile;
// Text extraction leaves gaps of varying width between columns, so texts are compared with their
// blanks squashed.
const auto squash = qv::testing::SquashBlanks;

// 2026-03-05 19:07:00 UTC; the footer shows it in the machine's zone.
const base::SysTime kPrinted{std::chrono::seconds(1772737620)};

// Formats the moment in the zone of the machine that runs the test, as the footer does, so the
// expected text holds wherever the test runs. A fixed text would match in one zone only.
std::string localStamp(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return buf;
}

// Counts matches that do not overlap: each search starts after the end of the last match. The text
// sought must not be empty, since the step would then be zero and the loop would not end.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The text line of the row whose correlative is given, squashed.
std::string rowOf(const std::string& text, const std::string& correlative) {
  // The first occurrence decides, so the text given must not appear earlier, in a heading or
  // another column. An absent text gives an empty row, which the page loop below takes to mean
  // that the row is on another page.
  auto at = text.find(correlative);
  if (at == std::string::npos) return "";
  auto begin = text.rfind('\n', at);
  auto end = text.find('\n', at);
  // The row starts just after the newline before it; with none before it, it is the first line and
  // starts at 0. A last line without a newline runs to the end of the text.
  size_t from = begin == std::string::npos ? 0 : begin + 1;
  return squash(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

// A posted voucher's line: its own breakdown kept, a bare total split at the
// IGV rate, every amount in soles at the voucher's own rate.
TEST(ConsolidatedBook, LineOfAPostedVoucher) {
  // The voucher holds amounts in its own currency, the expected fields hold soles. With a total
  // only, the base is the total over 1.18 rounded to cents and the IGV is the rest: 1 / 1.18 =
  // 0.847, so 0.85 and 0.15. With a breakdown, each part is multiplied by the rate: 100 and 18 at
  // 3.8 give 380 and 68.40, together 448.40.
  struct Case {
    const char* name;
    PostedVoucher v;
    double rate, base, igv, noGravada, total;
  } cases[] = {
      {"soles total only", {.ImporteTotal = 118}, 1, 100, 18, 0, 118},
      {"a cent that splits unevenly", {.ImporteTotal = 1}, 1, 0.85, 0.15, 0, 1},
      {"soles by name, breakdown kept",
       {.Moneda = " pen ", .ImporteTotal = 130, .BaseGravada = 100, .IGV = 18, .NoGravada = 12},
       1,
       100,
       18,
       12,
       130},
      // 100 at 3.752 = 375.20, split: 317.97 and 57.23.
      {"dollars, total only",
       {.Moneda = "usd", .ImporteTotal = 100, .TipoCambio = 3.752},
       3.752,
       317.97,
       57.23,
       0,
       375.20},
      {"dollars, breakdown at the rate",
       {.Moneda = "USD", .ImporteTotal = 118, .BaseGravada = 100, .IGV = 18, .TipoCambio = 3.8},
       3.8,
       380,
       68.40,
       0,
       448.40},
  };
  for (const auto& c : cases) {
    // The rate is checked before the line is built, the same order the route keeps. A missing
    // currency counts as soles and needs no rate.
    ASSERT_TRUE(HasUsableRate(c.v)) << c.name;
    // The second argument is the position in the book, printed as M and four digits when used as
    // the correlative.
    const ConsolidatedBookLine l = LineOf(c.v, 7);
    EXPECT_EQ(l.Correlativo, "M0007") << c.name;
    // These comparisons allow only a few units in the last place of a double, so an amount left
    // unrounded, such as 317.9661 instead of 317.97, fails.
    EXPECT_DOUBLE_EQ(l.TipoCambio, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(l.BaseGravada, c.base) << c.name;
    EXPECT_DOUBLE_EQ(l.IGV, c.igv) << c.name;
    EXPECT_DOUBLE_EQ(l.NoGravada, c.noGravada) << c.name;
    EXPECT_DOUBLE_EQ(l.Total, c.total) << c.name;
  }
  // Another currency needs a rate above zero to be put in soles.
  EXPECT_FALSE(HasUsableRate({.Moneda = "USD", .ImporteTotal = 10}));
  // A rate that is given but zero or negative counts the same as none; multiplying by it would
  // print a zero or negative amount.
  EXPECT_FALSE(HasUsableRate({.Moneda = "USD", .ImporteTotal = 10, .TipoCambio = 0}));
  EXPECT_FALSE(HasUsableRate({.Moneda = "EUR", .ImporteTotal = 10, .TipoCambio = -1}));
}

// The kind is matched whole, ignoring case and outer blanks, and several names lead to one title.
// Anything unknown, the empty text included, falls back to sales: "8.10" is not taken for "8.1"
// merely because it begins with it.
TEST(ConsolidatedBook, TitleByBookKind) {
  const std::string sales = "REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)";
  const std::string purchases = "REGISTRO DE COMPRAS (FORMATO 8.1)";
  const std::string journal = "LIBRO DIARIO CONSOLIDADO (FORMATO 5.1)";
  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{{"VENTAS", sales},
                                                                            {"RVIE", sales},
                                                                            {"14.1", sales},
                                                                            {"", sales},
                                                                            {"compras", purchases},
                                                                            {" rce ", purchases},
                                                                            {"8.1", purchases},
                                                                            {"Diario", journal},
                                                                            {"5.1", journal},
                                                                            {"8.10", sales}}) {
    EXPECT_EQ(BookTitle(kind), want) << kind;
  }
}

// A book without lines must still print its heads and a totals row, because the route answers an
// empty request with such a book.
TEST(ConsolidatedBook, EmptyBookIsOneLandscapePageWithHeadsAndZeroTotals) {
  auto pdf = GenerateConsolidatedBookPDF({"20512345678", "EMPRESA DEMO SAC", "2024-01", "VENTAS", {}}, kPrinted);
  ASSERT_TRUE(pdf) << pdf.error().message();
  PdfFile f(*pdf);
  std::string info = f.Info();
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  // A4 on its side: 297 mm of width is 841.89 points and 210 mm of height is 595.276.
  EXPECT_NE(info.find("841.89 x 595.276 pts (A4)"), std::string::npos) << info;
  EXPECT_EQ(info.find("Title:"), std::string::npos) << info;
  EXPECT_EQ(info.find("Author:"), std::string::npos) << info;
  EXPECT_NE(f.Fonts().find("Helvetica"), std::string::npos);

  std::string text = squash(f.Text());
  for (const char* want : {"REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)", "Folio / Pág. 1 de 1",
                           "PERÍODO: 2024-01 | RUC: 20512345678 | RAZÓN SOCIAL: EMPRESA DEMO SAC", "CUO",
                           "DENOMINACIÓN / RAZÓN SOCIAL", "IGV / IPM", "TOTAL CP", "TOTALES (0 COMPROBANTES)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // One zero for each amount column of the totals row: taxed base, IGV, untaxed amount, other
  // charges and total.
  EXPECT_EQ(countOf(rowOf(text, "TOTALES"), "0.00"), 5) << text;
  EXPECT_NE(text.find("Generado por Quorvane — Sistema Contable & Tributario Permanente · " + localStamp(kPrinted)),
            std::string::npos)
      << text;
}

TEST(ConsolidatedBook, LinesAmountsAndTotals) {
  ConsolidatedBookRequest req{"20512345678", "EMPRESA DEMO SAC", "202401", "COMPRAS", {}};
  ConsolidatedBookLine a;
  a.FechaEmision = "15/01/2024";
  a.TipoDoc = "01";
  a.Serie = "F001";
  a.Numero = "123";
  a.NumDocIdent = "20100070970";
  // 37 ASCII bytes, then "ñ" across the 38-byte cut; "✓" has no code in
  // the core fonts' page.
  a.RazonSocial =
      "DISTRIBUIDORA DE PRODUCTOS DEL NORTE "
      "\xC3\xB1"
      "A SAC";
  a.BaseGravada = 100;
  a.IGV = 18;
  a.Total = 118;
  ConsolidatedBookLine b;
  b.Correlativo = "CUO-77";
  b.RazonSocial = "TIENDA \xE2\x9C\x93 SRL";
  b.Moneda = "USD";
  // The rate is only printed here. A line's amounts are in soles already, so the base of 10 prints
  // as 10.00 and is not multiplied by 3.75.
  b.TipoCambio = 3.75;
  b.BaseGravada = 10;
  b.IGV = 1.8;
  b.NoGravada = 5;
  // ISC, ICBPER and the other charges share one printed column: 1 + 0.50 + 0.25 = 1.75.
  b.ISC = 1;
  b.ICBPER = 0.5;
  b.Otros = 0.25;  // Total zero: the sum of the parts, 18.55
  req.Lineas = {a, b};
  auto pdf = GenerateConsolidatedBookPDF(req, kPrinted);
  ASSERT_TRUE(pdf) << pdf.error().message();
  std::string text = PdfFile(*pdf).Text();

  // The name ends at NORTE: the two-byte letter across the cut is dropped whole, since half of it
  // would not be valid UTF-8.
  std::string first = rowOf(text, "M0001");
  EXPECT_NE(first.find("M0001 15/01/2024 01 F001 123 20100070970 DISTRIBUIDORA DE PRODUCTOS DEL NORTE PEN 1.000 "
                       "100.00 18.00 0.00 0.00 118.00"),
            std::string::npos)
      << first;

  std::string second = rowOf(text, "CUO-77");
  EXPECT_NE(second.find("CUO-77 TIENDA . SRL USD 3.750 10.00 1.80 5.00 1.75 18.55"), std::string::npos) << second;
  EXPECT_NE(rowOf(text, "TOTALES").find("TOTALES (2 COMPROBANTES) 110.00 19.80 5.00 1.75 136.55"), std::string::npos)
      << text;
}

// 70 lines fill two pages of 32 rows and leave 6 for the third, where the totals row follows them.
TEST(ConsolidatedBook, RowsContinueBelowRepeatedHeadsAndNeverSplit) {
  ConsolidatedBookRequest req{"20512345678", "EMPRESA DEMO SAC", "202401", "RVIE", {}};
  for (int i = 0; i < 70; ++i) {
    ConsolidatedBookLine l;
    l.Serie = "F001";
    l.Numero = std::to_string(i + 1);
    // Each line gets a different total, so a row found by its correlative can be told from its
    // neighbours by its amount.
    l.Total = 1000 + i;
    req.Lineas.push_back(l);
  }
  auto pdf = GenerateConsolidatedBookPDF(req, kPrinted);
  ASSERT_TRUE(pdf) << pdf.error().message();
  PdfFile f(*pdf);
  // 164 mm of body from y 34 to 198 hold 32 rows of 5 mm.
  ASSERT_NE(f.Info().find("Pages:           3"), std::string::npos) << f.Info();
  // Counts the rows found over all pages. Exactly 70 means that no row was lost at a page break
  // and none was printed on two pages.
  int rows = 0;
  for (int page = 1; page <= 3; ++page) {
    std::string text = f.Text(page);
    EXPECT_NE(text.find("Folio / Pág. " + std::to_string(page) + " de 3"), std::string::npos) << text;
    EXPECT_NE(text.find("DENOMINACIÓN / RAZÓN SOCIAL"), std::string::npos) << page;
    EXPECT_NE(text.find("Generado por Quorvane"), std::string::npos) << page;
    for (int i = 0; i < 70; ++i) {
      std::string row = rowOf(text, fmt::format("M{:04}", i + 1));
      if (row.empty()) continue;
      ++rows;
      // The amount must stand on the same text line as the correlative, which fails if a page
      // break cuts through a row.
      EXPECT_NE(row.find(fmt::format("{}.00", 1000 + i)), std::string::npos) << row;
    }
  }
  EXPECT_EQ(rows, 70);
  // The two rows on either side of the first page break: 32 is the last that fits, 33 opens the
  // next page.
  EXPECT_EQ(rowOf(f.Text(1), "M0032").empty(), false);
  EXPECT_EQ(rowOf(f.Text(2), "M0033").empty(), false);
  EXPECT_NE(f.Text(3).find("TOTALES (70 COMPROBANTES)"), std::string::npos);
}

// Each book starts on a page of its own and numbers its lines from M0001 again, while the folio
// count runs through the whole document, so the second book prints page 2 of 2.
TEST(ConsolidatedBook, SeveralBooksEachUnderItsOwnTitle) {
  ConsolidatedBookLine l;
  l.Total = 118;
  std::vector<ConsolidatedBookRequest> books = {
      {"20512345678", "EMPRESA DEMO SAC", "202401", "RCE", {l, l}},
      {"20512345678", "EMPRESA DEMO SAC", "202401", "RVIE", {l}},
  };
  auto pdf = GenerateConsolidatedBooksPDF(books, kPrinted);
  ASSERT_TRUE(pdf) << pdf.error().message();
  PdfFile f(*pdf);
  std::string one = f.Text(1), two = f.Text(2);
  EXPECT_NE(one.find("REGISTRO DE COMPRAS (FORMATO 8.1)"), std::string::npos);
  EXPECT_NE(one.find("TOTALES (2 COMPROBANTES)"), std::string::npos);
  // The sales title must not reach the purchases page, even though both books are in one file.
  EXPECT_EQ(one.find("VENTAS"), std::string::npos);
  EXPECT_NE(two.find("REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)"), std::string::npos);
  EXPECT_NE(two.find("M0001"), std::string::npos);
  EXPECT_NE(two.find("TOTALES (1 COMPROBANTES)"), std::string::npos);
  EXPECT_NE(two.find("Folio / Pág. 2 de 2"), std::string::npos);
}

}  // namespace
}  // namespace qv::pdfconsolidate
