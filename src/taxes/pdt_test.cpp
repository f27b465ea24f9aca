/*
 * Pins down how declaration and payment PDFs become records: text extraction first, then the
 * fields picked from it, then what is done with the result. Most parsing tests feed files from
 * testdata through the public parsers and compare exact fields or exact Spanish error texts, so
 * rewording a message breaks them. Tables of cases cover dates, order numbers and amounts, where
 * one input form decides the result. The carry-over tests go further, from choosing a month's
 * current declaration to writing its balances into the next month's liquidation, the last of them
 * over a temporary folder tree.
 */
#include "taxes/pdt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/company_test_util.h"

namespace qv::taxes {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, not a failure. A missing fixture
// therefore shows up as the parsers' empty-file error, or as empty extracted text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/taxes/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The extractor appends to its argument, so a fresh string per call keeps one case's text out of
// the next. Expected values carry the blank that follows a literal: "(A\)B)" gives "A)B ".
std::string literals(std::string_view content) {
  std::string out;
  extractPdfStringLiterals(content, out);
  return out;
}

TEST(PdfText, LiteralsEscapesAndNesting) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"(A\\)B)", "A)B "},
      {"(A(B)C)", "B "},    // an inner "(" restarts the literal
      {"\\(A) (B)", "B "},  // an escaped "(" outside opens nothing
      {"(a\\nb) (\\101)", "anb 101 "},
      {"<414243> 12 Tj (x", ""},  // hex strings, operators and an open literal give nothing
      {") (y)", "y "},
  };
  for (const auto& c : cases) EXPECT_EQ(literals(c.in), c.out) << c.in;

  std::vector<std::string> toks;
  // Angle and square brackets split tokens just as blanks, tabs, line ends and the vertical tab
  // do, and a run of separators yields no empty token. The tokens are views, copied into strings
  // for the comparison.
  for (auto t : tokenize("a\tb\r\nc<d>[e] \v f  ")) toks.emplace_back(t);
  EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(PdfText, StreamsRawDeflatedBrokenAndOverBudget) {
  // After LF then CR, the CR is the first data byte; the literal still reads.
  EXPECT_EQ(extractTextFromPDF(fixture("stream_eol.pdf")), "CRLF LF NADA LFCR ");
  // Extraction works on bare stream markers; the PDF header is required by the parsers, not here.
  EXPECT_EQ(extractTextFromPDF("stream\n\r(X)\nendstream"), "X ");
  auto broken = ParsePdt0621(fixture("bad_checksum.pdf"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->RUC, "20100000001");
  EXPECT_EQ(broken->C("188"), 12.34);
  // More than 32 MiB inflated: no text at all, not even what came after.
  auto bomb = ParsePdt0621(fixture("bomb.pdf"));
  // Running over the budget is still a successful parse, only with empty fields, so a caller that
  // looks at success alone would take this for a declaration.
  ASSERT_TRUE(bomb);
  EXPECT_EQ(bomb->RUC, "");
  EXPECT_EQ(extractTextFromPDF(fixture("bomb.pdf")), "");
}

TEST(ParsePdt0621, Declaration) {
  auto d = ParsePdt0621(fixture("DET_0621_202501_original.pdf"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->RUC, "20100000001");
  EXPECT_EQ(d->PeriodoRaw, "202501");  // 202513 came first and is no period
  EXPECT_EQ(d->NumOrden, "1000000010");
  EXPECT_EQ(d->FechaPresentacion, "10/02/2025");  // 31/02/2025 came first
  EXPECT_EQ(d->C("100"), 10000);                  // the later 9.99 does not replace it
  EXPECT_EQ(d->C("184"), -1234.5);
  EXPECT_EQ(d->C("164"), -10.4);
  EXPECT_FALSE(d->Casillas.contains("154"));  // one decimal is no amount
  // An absent box and a box printed as zero both read as 0 through C; only a lookup in Casillas,
  // as for 154 above, tells them apart.
  EXPECT_EQ(d->C("999"), 0);
  EXPECT_EQ(d->Archivo, "");
}

TEST(ParsePdt0621, SizeAndHeaderLimits) {
  const std::string pdf = fixture("DET_0621_202502.pdf");
  // Trailing blanks bring the file to exactly 16777216 bytes, which is still accepted; the one
  // extra blank below is refused. The fixture has to be smaller than the limit, or the unsigned
  // subtraction wraps.
  std::string exact = pdf + std::string(kMaxDeclarationPDF - pdf.size(), ' ');
  auto ok = ParsePdt0621(exact);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->NumOrden, "1000000020");
  EXPECT_EQ(ParsePdt0621(exact + " ").error().message(), "el archivo PDF está vacío o excede 16 MB");
  EXPECT_EQ(ParsePdt0621("").error().message(), "el archivo PDF está vacío o excede 16 MB");
  // These two fixtures sit on either side of the furthest place where a header is still accepted.
  EXPECT_EQ(ParsePdt0621(fixture("header_at_1019.pdf"))->RUC, "20100000001");
  EXPECT_EQ(ParsePdt0621(fixture("header_at_1020.pdf")).error().message(), "el archivo no tiene cabecera PDF");

  // Receipts have their own, larger limit of 20 MiB, also inclusive, but share the header rule.
  const std::string receipt = fixture("pago_igv.pdf");
  std::string big = receipt + std::string(kMaxPaymentPDF - receipt.size(), ' ');
  EXPECT_TRUE(ParsePaymentPDF(big));
  EXPECT_EQ(ParsePaymentPDF(big + " ").error().message(), "PDF de pago vacío o demasiado grande");
  EXPECT_EQ(ParsePaymentPDF(fixture("header_at_1020.pdf")).error().message(), "el archivo no tiene cabecera PDF");
}

// Day and month need two digits and the year four, and the date must exist in the calendar. A time
// with an offset is converted to UTC: 15:04:05-05:00 becomes 20:04:05Z.
TEST(PresentationDate, Forms) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"10/02/2025", "2025-02-10T00:00:00Z"},
      {" 10-02-2025 ", "2025-02-10T00:00:00Z"},
      {"2025-02-10", "2025-02-10T00:00:00Z"},
      {"2025-02-10T15:04:05-05:00", "2025-02-10T20:04:05Z"},
      {"31/02/2025", nullptr},
      {"1/2/2025", nullptr},
      {"10/02/25", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parsePresentationDate(c.in);
    if (!c.utc) {
      EXPECT_EQ(t.error().message(), "fecha de presentación inválida") << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(base::FormatRFC3339(*t, base::Zone::kUTC), c.utc) << c.in;
    }
  }
}

// The defaults match the RUC and period that the selection tests ask for, so a case spells out
// only what should exclude its declaration.
Pdt0621Resumen decl(std::string order, std::string date, std::string ruc = "20100000001",
                    std::string period = "202501") {
  Pdt0621Resumen d;
  d.RUC = std::move(ruc);
  d.PeriodoRaw = std::move(period);
  d.NumOrden = std::move(order);
  d.FechaPresentacion = std::move(date);
  return d;
}

// A date that does not parse ranks below a real one, so order 900 loses to 100 there. Order
// numbers compare by numeric size even when too long for a 64-bit integer. A declaration without
// an order number is passed over, although its date, 21/02/2025, is the latest.
TEST(SelectCurrentPdt0621, LatestDateThenHighestOrder) {
  struct Case {
    std::vector<Pdt0621Resumen> in;
    const char* want;
  } cases[] = {
      {{decl("900", "10/02/2025"), decl("100", "15/02/2025")}, "100"},
      {{decl("100", "15/02/2025"), decl("900", "15/02/2025")}, "900"},
      {{decl("900", "no es fecha"), decl("100", "01/01/2025")}, "100"},
      {{decl("7", "x"), decl("99999999999999999999999", "y")}, "99999999999999999999999"},
      {{decl("5", "x"), decl("5", "y")}, "5"},
      {{decl("9", "20/02/2025", "20999999999"), decl("1", "10/02/2025")}, "1"},
      {{decl("9", "20/02/2025", "20100000001", "202502"), decl("", "21/02/2025"), decl("2", "10/02/2025")}, "2"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The wanted RUC and period are cleaned before matching: " 2010-0000001 " has to find
    // 20100000001.
    auto r = SelectCurrentPdt0621(cases[i].in, " 2010-0000001 ", " 202501 ");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->NumOrden, cases[i].want) << i;
  }
  auto tie = SelectCurrentPdt0621({decl("5", "x"), decl("5", "y")}, "20100000001", "202501");
  EXPECT_EQ(tie->FechaPresentacion, "x");  // full ties keep the input order
  EXPECT_EQ(SelectCurrentPdt0621({decl("1", "x", "20999999999")}, "20100000001", "202501").error().message(),
            "no hay una declaración 621 válida para el RUC y periodo");
}

TEST(CarryOver, BalancesOfThePreviousMonth) {
  PreliminarImpuestos p;
  p.RUC = "20100000001";
  p.PeriodoRaw = "202502";
  p.Regimen = "RER";
  Pdt0621Resumen prev = decl("1", "10/02/2025");
  prev.Casillas = {{"184", -1234.50}, {"164", -10.4}, {"165", 25.6}, {"304", -80.49}};
  // A negative box 184 or 304 is a balance in the taxpayer's favour and is carried as a positive
  // whole amount: -1234.50 rounds to 1235 and -80.49 to 80. Box 164 is carried by its magnitude,
  // so -10.4 gives 10.
  AplicarSaldosPrevios(p, &prev);
  EXPECT_EQ(p.SaldoFavorAntIgv, 1235);
  EXPECT_EQ(p.SaldoPercepAnt, 10);
  EXPECT_EQ(p.SaldoRetencAnt, 26);
  EXPECT_EQ(p.SaldoFavorAntRenta, 80);
  EXPECT_TRUE(p.SaldosDePrevio);
  EXPECT_EQ(p.TributoIgv184, -1235);  // recalculated
  // Positive amounts in 184 and 304 leave nothing in favour. The second call must also overwrite
  // the 1235 and 80 from the first, not keep or add to them.
  prev.Casillas = {{"184", 50}, {"304", 3}};
  AplicarSaldosPrevios(p, &prev);
  EXPECT_EQ(p.SaldoFavorAntIgv, 0);
  EXPECT_EQ(p.SaldoFavorAntRenta, 0);
}

TEST(CarryOver, FindsTheCurrentDeclarationInTheDownloadsTree) {
  company::testing::TempDir dir;
  const fs::path root = dir.File("descargas");
  const fs::path folder = root / "APP DESCARGAS" / "CPE" / "20100000001" / "202501";
  fs::create_directories(folder / "sub");
  fs::create_directories(root / "otra" / "20999999999");
  // The unnamed stream closes at the end of the statement, so the contents are on disk before the
  // search reads them.
  std::ofstream(folder / "DET_0621_202501_a.PDF", std::ios::binary) << fixture("DET_0621_202501_original.pdf");
  std::ofstream(folder / "sub" / "DET_0621_202501_b.pdf", std::ios::binary)
      << fixture("DET_0621_202501_rectificatoria.pdf");
  // An unreadable candidate must not stop the search; the valid declarations beside it still
  // count.
  std::ofstream(folder / "DET_0621_202501_roto.pdf", std::ios::binary) << "no es un PDF";
  // Linked files are never read, nor files outside the RUC's paths.
  fs::create_symlink(folder / "DET_0621_202501_a.PDF", folder / "DET_0621_202501_z.pdf");

  PreliminarImpuestos p;
  p.PeriodoRaw = "202502";
  ASSERT_TRUE(CargarSaldosDelPeriodoPrevio(root, "20100000001", "202502", p));
  EXPECT_EQ(p.PeriodoPrevio, "202501");
  EXPECT_EQ(p.SaldoFavorAntIgv, 999);  // the rectification, presented later

  PreliminarImpuestos q;
  EXPECT_EQ(CargarSaldosDelPeriodoPrevio(root, "20999999999", "202502", q).error().message(),
            "no se encontró PDF DET_0621 del período anterior");
  // The previous period is filled in even when no declaration is found.
  EXPECT_EQ(q.PeriodoPrevio, "202501");
  EXPECT_EQ(CargarSaldosDelPeriodoPrevio("", "20100000001", "202502", q).error().message(),
            "no se encontró PDF DET_0621 del período anterior");
  EXPECT_EQ(CargarSaldosDelPeriodoPrevio(root, "20100000001", "2025", q).error().message(),
            "período inválido para calcular mes anterior");
}

// In "1.234,56" the comma comes last, so 56 is the cents and the point only groups: 1234 * 100 +
// 56 = 123456. A single decimal counts tenths, so "0,5" is 50 cents.
TEST(ParseMoneyCents, Table) {
  struct Case {
    const char* in;
    std::int64_t cents;
    bool ok;
  } cases[] = {
      {"1,234.56", 123456, true},
      {"1.234,56", 123456, true},
      {"1234", 123400, true},
      {"0,5", 50, true},
      // Thousands or decimals? Refused, never read a thousand times off.
      {"1,234", 0, false},
      {"1.234", 0, false},
      // Several points group thousands, in threes.
      {"12.345.678", 1234567800, true},
      {"1.2.3,45", 0, false},
      {"12.", 0, false},
      {"1.234,567", 0, false},
      {"", 0, false},
      {"abc", 0, false},
      {"-5.00", -500, true},
  };
  for (const auto& c : cases) {
    auto r = parseMoneyCents(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // EXPECT_EQ carries on after a mismatch, so both guards test r again before reading the value
    // or the error that it may not hold.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.cents) << c.in;
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "importe pagado inválido") << c.in;
    }
  }
}

TEST(ParsePayment, ReceiptsAndRefusals) {
  auto igv = ParsePaymentPDF(fixture("pago_igv.pdf"));
  ASSERT_TRUE(igv) << igv.error().message();
  EXPECT_EQ(igv->RUC, "20100000001");
  EXPECT_EQ(igv->Period, "202502");
  EXPECT_EQ(igv->TaxCode, "1011");
  EXPECT_EQ(igv->OrderNumber, "8800001234");  // not the declaration's number before it
  EXPECT_EQ(igv->DeclarationOrder, "1000000020");
  EXPECT_EQ(igv->AmountCents, 150000);
  EXPECT_EQ(igv->ToJSON()["paid_at"], "2025-03-14T00:00:00Z");

  auto loose = ParsePaymentPDF(fixture("pago_sin_declaracion.pdf"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->AmountCents, 123450);
  // A receipt that names no declaration leaves the key out of the JSON instead of writing it
  // empty.
  EXPECT_FALSE(loose->ToJSON().contains("declaration_order"));

  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"RUC: 20100000001 IMPORTE: 5.00", "la constancia no contiene todos los campos obligatorios de pago"},
      {"RUC 20100000001 PERIODO 202501 TRIBUTO 1011 NRO ORDEN 123456 MONTO 5.00 FECHA 31/02/2025",
       "fecha de pago: fecha de presentación inválida"},
      {"RUC 20100000001 PERIODO 202501 TRIBUTO 1011 NRO ORDEN 123456 MONTO 1,234 FECHA 01/02/2025",
       "importe pagado inválido"},
      {"ruc:20100000001 periodo tributario - 202501 codigo de tributo 3121 número de orden 123456 monto pagado s/.7 "
       "fecha de pago 01-02-2025",
       nullptr},
  };
  // A null err marks text that must parse. It does so with lower-case labels, mixed separators and
  // "s/.7", where the point belongs to the currency sign and the amount is 700 cents. The values
  // checked on success belong to that single case, so another accepted text needs its own.
  for (const auto& c : cases) {
    auto r = ParsePaymentText(c.text);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->TaxCode, "3121");
      EXPECT_EQ(r->AmountCents, 700);
    }
  }
  EXPECT_EQ(ParsePaymentPDF(fixture("pago_incompleto.pdf")).error().message(),
            "la constancia no contiene todos los campos obligatorios de pago");
  for (auto [code, ok] :
       {std::pair{" 1011 ", true}, {"3031", true}, {"3111", true}, {"3121", true}, {"3081", false}, {"", false}})
    EXPECT_EQ(IsSupportedPaymentTaxCode(code), ok) << code;
}

TEST(Records, JSONRoundTrip) {
  auto d = ParsePdt0621(fixture("DET_0621_202502.pdf")).value();
  // Set by hand, in the length of a SHA-256 in hex, so that the round trip carries a filled hash.
  d.EvidenceHash = std::string(64, 'a');
  auto back = Pdt0621Resumen::FromJSON(d.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToJSON().dump(), d.ToJSON().dump());
  auto p = ParsePaymentPDF(fixture("pago_renta.pdf")).value();
  auto pb = Payment::FromJSON(p.ToJSON());
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->ToJSON().dump(), p.ToJSON().dump());
  // An amount given as text is refused, not converted.
  EXPECT_FALSE(Payment::FromJSON(base::Json::parse(R"({"amount_cents":"5"})")));
}

}  // namespace
}  // namespace qv::taxes
