/*
 * Feeds pasted text, delimited files and workbooks to the list parsers and checks the ids, fields,
 * counts and warnings that come back. Most tests pass 20100066603 as the active company, so a
 * received receipt shows the RUC found in the list while an issued one shows the company's own.
 * Two tests read SUNAT listings from the source tree, and the template test parses the bytes the
 * report code builds, so a change to the template's headers can fail here. The tests share no
 * state and need no order among themselves.
 */
#include "rxh/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "excel/xlsx.h"
#include "rxh/report.h"

namespace qv::rxh {
namespace {

// Keeps list order, so comparing the result catches a receipt out of place as well as one missing
// or repeated.
std::vector<std::string> ids(const ParseResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Items) out.push_back(c.ID);
  return out;
}

// Expected ids join RUC, 02, series and number, with the number's leading zeros dropped:
// E001-000123 under 10445566778 gives 10445566778-02-E001-123. That is why E001-1 and E001-01 are
// one receipt.
TEST(RxhImport, TextShapes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    const char* modo;
    const char* periodo;
    V want;
    // Rows that gave no receipt. A repeat is not among them: the repeated-receipt case expects 0
    // here and no warning. A cancelled receipt is not either: E001-8 is kept and only warned
    // about.
    int64_t descartados;
    // Compared whole and in order. Warnings are grouped by reason, not sorted by row: the
    // refused-lines case names row 3, then 2, then 4. Row numbers count the header, so F001-9, the
    // third data line, is row 4.
    V warnings;
  } cases[] = {
      {"pasted pipes", "10445566778|E001-000123\n10778899001|E001-000456\n", "RECIBIDOS", "202610",
       V{"10445566778-02-E001-123", "10778899001-02-E001-456"}, 0, V{}},
      {"repeated receipt once", "10445566778|E001-1\r\n10445566778|E001-01\r\n", "RECIBIDOS", "",
       V{"10445566778-02-E001-1"}, 0, V{}},
      {"issued without RUC", "E001-123\n", "EMITIDOS", "", V{"20100066603-02-E001-123"}, 0, V{}},
      {"pipe wins a tie with comma", "10445566778|E001-5\nx,y\n", "RECIBIDOS", "", V{"10445566778-02-E001-5"}, 0, V{}},
      {"loose cells: series then number", "10445566778 E001 000123 15/10/2026 1500.00\n", "RECIBIDOS", "",
       V{"10445566778-02-E001-123"}, 0, V{}},
      {"header with type, state and a totals row",
       "Fecha de Emisión;Tipo Doc. Emitido;Nro. Doc. Emitido;Estado;Tipo de Doc. Emisor;Nro. Doc. Emisor;Renta "
       "Bruta;Monto Neto Pendiente de Pago\n"
       "15/10/2026;RH;E001-7;NO ANULADO;RUC;10445566778;100.00;92.00\n"
       "16/10/2026;RH;E001-8;ANULADO;RUC;10445566778;100.00;92.00\n"
       "17/10/2026;01;F001-9;NO ANULADO;RUC;10445566778;100.00;92.00\n"
       ";;TOTAL;;;;300.00;276.00\n",
       "RECIBIDOS", "", V{"10445566778-02-E001-7", "10445566778-02-E001-8"}, 2,
       V{"1 recibo(s) figuran como anulados/revertidos en el listado.",
         "Se omitieron 1 fila(s) cuyo tipo de documento no es recibo por honorarios (fila 4).",
         "Se omitieron 1 fila(s) sin serie/número válido (fila 5)."}},
      // A comma grouping thousands is no delimiter: the line is read by shape.
      {"pasted line with a thousands comma", "10412345678 E001-12 05/11/2025 1,000.00\n", "RECIBIDOS", "",
       V{"10412345678-02-E001-12"}, 0, V{}},
      {"refused lines say why",
       "10445566778 E001-1\n1044556677 E001-2\n10445566778 X\n123 456\n10445566778,E001-3\n10445566778 E001-4 12,50\n",
       "RECIBIDOS", "", V{"10445566778-02-E001-1", "10445566778-02-E001-3", "10445566778-02-E001-4"}, 3,
       V{"Se omitieron 1 fila(s) sin serie/número válido (fila 3).",
         "Se omitieron 1 fila(s) sin RUC emisor de 11 dígitos (fila 2).",
         "Se omitieron 1 fila(s) sin RUC emisor de 11 dígitos ni serie/número válido (fila 4)."}},
      {"header accepts a letter number, headerless does not", "RUC Emisor;Serie;Numero\n10445566778;E001;ABC\n",
       "RECIBIDOS", "", V{"10445566778-02-E001-ABC"}, 0, V{}},
  };
  for (const auto& c : cases) {
    auto r = ParseText(c.text, c.modo, "20100066603", "MI EMPRESA SAC", c.periodo);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on. Both print the case name.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(ids(*r), c.want) << c.name;
    // Total counts receipts kept, not rows read: the case with a totals row has four data rows, of
    // which two are kept and two discarded.
    EXPECT_EQ(r->Total, static_cast<int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(r->Descartados, c.descartados) << c.name;
    EXPECT_EQ(r->Advertencias, c.warnings) << c.name;
    EXPECT_EQ(r->FormatoOrigen, "TEXTO");
  }
}

// A pasted amount that does not read as one is kept as written and named,
// whatever its comma: never split at it, never read as 0.
TEST(RxhImport, PastedAmbiguousAmountIsNamed) {
  // A single comma before three digits can group thousands or mark decimals. The 1,000.00 of the
  // table above has a point as well, which settles it, so that line gives no warning.
  auto r = ParseText("10412345678 E001-12 05/11/2025 1,000\n", "RECIBIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].ID, "10412345678-02-E001-12");
  EXPECT_EQ(r->Items[0].Monto, "1,000");
  ASSERT_EQ(r->Advertencias.size(), 1u);
  EXPECT_NE(r->Advertencias[0].find("Fila 1 (E001-12)"), std::string::npos) << r->Advertencias[0];
  EXPECT_NE(r->Advertencias[0].find("\"1,000\" es ambiguo"), std::string::npos) << r->Advertencias[0];
}

// SUNAT's own listing: the gross fee is the amount, not the net amount
// still pending (0.00 once paid) in the column after it.
TEST(RxhImport, SunatListingTakesTheGrossFee) {
  // Binary mode hands over the bytes as stored, leaving line ends and encoding to the parser.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/rxh/testdata/sunat_listado_rxh.txt", std::ios::binary);
  // Without this check a file that could not be opened would reach the parser as empty data and
  // fail there with a message that hides the cause.
  ASSERT_TRUE(in) << "testdata/sunat_listado_rxh.txt";
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = ParseFile("listado.txt", data, "RECIBIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  struct Want {
    const char *id, *monto, *moneda, *razon;
  } want[] = {{"10412345678-02-E001-12", "1000.00", "SOLES", "QUISPE MAMANI ROSA"},
              {"10445566778-02-E001-3", "1500.00", "SOLES", "PEREZ ROJAS JUAN"},
              {"10778899001-02-E002-40", "250.00", "DOLARES", "TORRES VEGA ANA"}};
  // Must stop the test on a mismatch, since the loop indexes Items by the expected count and would
  // read past a shorter list.
  ASSERT_EQ(r->Items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r->Items[i].ID, want[i].id);
    EXPECT_EQ(r->Items[i].Monto, want[i].monto) << want[i].id;
    EXPECT_EQ(r->Items[i].Moneda, want[i].moneda) << want[i].id;
    EXPECT_EQ(r->Items[i].RazonSocial, want[i].razon) << want[i].id;
  }
  // The default period passed in is empty, so this one has to come from the listing itself.
  EXPECT_EQ(r->Periodo, "202511");
  EXPECT_EQ(r->Advertencias, std::vector<std::string>{"1 recibo(s) figuran como anulados/revertidos en el listado."});

  // Without a gross column a later "monto" column still replaces an
  // earlier total; with one, neither "monto" nor "importe" does.
  struct Header {
    // Columns placed after RUC, series and number. They line up with the cells 1.00, 2.00 and
    // 3.00, so the amount read tells which column won: with Renta Bruta second, 2.00 is expected
    // though Importe follows with 3.00.
    const char* cols;
    const char* monto;
  } headers[] = {{"Total;Monto", "2.00"},
                 {"Renta Bruta;Importe;Monto Neto Pendiente de Pago", "1.00"},
                 {"Monto Neto Pendiente de Pago;Renta Bruta;Importe", "2.00"}};
  for (const auto& h : headers) {
    // The row is the same for each header. Under Total;Monto it has one cell more than the header,
    // and the receipt is still read.
    auto t = ParseText(std::string("RUC;Serie;Numero;") + h.cols + "\n10445566778;E001;1;1.00;2.00;3.00\n", "RECIBIDOS",
                       "20100066603", "X", "202511");
    ASSERT_TRUE(t.has_value()) << h.cols << ": " << t.error().message();
    EXPECT_EQ(t->Items.at(0).Monto, h.monto) << h.cols;
  }
}

// The listing's state, income tax, net fee and amount pending travel with
// each receipt; a pasted line has none of those columns and says nothing.
TEST(RxhImport, SunatListingCarriesStateAndAmounts) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/rxh/testdata/sunat_listado_rxh_estados.txt", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/sunat_listado_rxh_estados.txt";
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = ParseFile("listado.txt", data, "RECIBIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  struct Want {
    // Net and pending amounts are equal in the first and third rows, so only E001-46 (1200.00
    // against 0.00) and E001-8 (828.00 against 0.00) would show the two columns being swapped.
    const char *id, *estado, *bruta, *impuesto, *neta, *pendiente, *moneda;
  } want[] = {
      {"10412345678-02-E001-45", "NO ANULADO", "2345.67", "187.65", "2158.02", "2158.02", "SOLES"},
      {"10445566778-02-E001-46", "NO ANULADO", "1200.00", "0.00", "1200.00", "0.00", "SOLES"},
      {"10778899001-02-E001-7", "NO ANULADO", "400.00", "32.00", "368.00", "368.00", "DOLARES"},
      {"10412345678-02-E001-8", "ANULADO", "900.00", "72.00", "828.00", "0.00", "SOLES"},
  };
  ASSERT_EQ(r->Items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& it = r->Items[i];
    // Checking through the JSON covers the key names along with the values, and shows that a tax
    // of 0.00 is still written out.
    const base::Json j = it.ToJSON();
    EXPECT_EQ(j["id"], want[i].id);
    EXPECT_EQ(j["estado"], want[i].estado) << want[i].id;
    EXPECT_EQ(j["monto"], want[i].bruta) << want[i].id;
    EXPECT_EQ(j["impuesto_renta"], want[i].impuesto) << want[i].id;
    EXPECT_EQ(j["renta_neta"], want[i].neta) << want[i].id;
    EXPECT_EQ(j["monto_pendiente"], want[i].pendiente) << want[i].id;
    EXPECT_EQ(j["moneda"], want[i].moneda) << want[i].id;
  }
  EXPECT_EQ(r->Advertencias, std::vector<std::string>{"1 recibo(s) figuran como anulados/revertidos en el listado."});

  auto pasted = ParseText("10445566778|E001-9|1500.00\n", "RECIBIDOS", "20100066603", "X", "202512");
  ASSERT_TRUE(pasted.has_value()) << pasted.error().message();
  const base::Json j = pasted->Items.at(0).ToJSON();
  EXPECT_EQ(j["monto"], "1500.00");
  // The keys must be left out, not sent empty: a listed 0.00 and a column the list lacks mean
  // different things to the reader.
  for (const char* key : {"estado", "impuesto_renta", "renta_neta", "monto_pendiente"})
    EXPECT_FALSE(j.contains(key)) << key;

  // An amount that does not read is kept as written and named with its
  // row, never read as 0.
  auto bad = ParseText(
      "RUC;Serie;Numero;Renta Bruta;Impuesto a la Renta;Renta Neta\n"
      "10445566778;E001;1;1000.00;80.00;920.00\n"
      "10445566778;E001;2;1,000;ochenta;920.00\n",
      "RECIBIDOS", "20100066603", "X", "202512");
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  ASSERT_EQ(bad->Items.size(), 2u);
  EXPECT_EQ(bad->Items[1].Monto, "1,000");
  // ImpuestoRenta is optional, and an absent value never equals a text, so this also proves that
  // the unreadable tax was kept.
  EXPECT_EQ(bad->Items[1].ImpuestoRenta, "ochenta");
  // One row gives two warnings, one for each amount that does not read; its net fee of 920.00
  // reads and adds none. The row is named as 3 because the header is row 1.
  ASSERT_EQ(bad->Advertencias.size(), 2u);
  // Only the start is fixed, so the wording of the reason after the column name may change without
  // failing here.
  EXPECT_TRUE(bad->Advertencias[0].starts_with("Fila 3 (E001-2): Renta bruta: ")) << bad->Advertencias[0];
  EXPECT_TRUE(bad->Advertencias[1].starts_with("Fila 3 (E001-2): Impuesto a la renta: ")) << bad->Advertencias[1];
}

TEST(RxhImport, RefusedRowsAreNamedUpToTen) {
  std::string text = "10445566778 E001-1\n";
  // These RUCs have ten digits, one short. The receipt number is made to match the row: i = 0
  // writes E001-2 on row 2, and the last, i = 11, writes E001-13 on row 13.
  for (int i = 0; i < 12; ++i) text += "1044556677 E001-" + std::to_string(i + 2) + "\n";
  auto r = ParseText(text, "RECIBIDOS", "20100066603", "X", "202511");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Descartados, 12);
  // Rows 2 to 11 are the ten named; 12 and 13 are folded into the closing count of 2, while the
  // leading count stays at the full 12.
  EXPECT_EQ(r->Advertencias, std::vector<std::string>{"Se omitieron 12 fila(s) sin RUC emisor de 11 dígitos "
                                                      "(filas 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 y 2 más)."});
}

TEST(RxhImport, PastedExampleFields) {
  // The mode is given in lower case and the period with a hyphen, and both must still be
  // understood: book 2 and 202610.
  auto r = ParseText("10445566778|E001-000123\n", "recibidos", "20100066603", "MI EMPRESA", "2026-10");
  ASSERT_TRUE(r.has_value());
  const auto& c = r->Items.at(0);
  EXPECT_EQ(c.Libro, "2");
  EXPECT_EQ(c.Periodo, "202610");
  // Rows count from 1. With no header the first line is row 1, while the CSV test below expects 2
  // for the first line under its header.
  EXPECT_EQ(c.RowIndex, 1);
  EXPECT_EQ(c.EmpresaRUC, "20100066603");
  EXPECT_EQ(c.SheetName, "rxh");
  EXPECT_EQ(r->Periodo, "202610");
}

TEST(RxhImport, FilesAndEncodings) {
  // A CSV with the template header, an empty period cell and no default
  // period: the issue date gives it.
  std::string csv =
      "RUC Emisor;Serie;Numero;Fecha Emision;Razon Social;Moneda;Monto;Periodo\n"
      "10445566778;E001;12;15/10/2026;PEREZ JUAN;pen;1,500.00;\n";
  // The extension is in capitals and the cells are split by semicolons, yet the format must be
  // CSV: the delimiter does not decide it.
  auto r = ParseFile("lista.CSV", csv, "RECIBIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FormatoOrigen, "CSV");
  EXPECT_EQ(r->Periodo, "202610");
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Periodo, "202610");
  EXPECT_EQ(r->Items[0].Moneda, "PEN");
  // The grouping comma is dropped from 1,500.00, just as the currency's pen is raised to capitals.
  EXPECT_EQ(r->Items[0].Monto, "1500.00");
  EXPECT_EQ(r->Items[0].RazonSocial, "PEREZ JUAN");
  EXPECT_EQ(r->Items[0].RowIndex, 2);

  // Amounts read as every typed amount is: both conventions; an ambiguous
  // or unreadable one kept as written, never read a thousand times off.
  struct MontoCase {
    // In 12,5 the single digit after the comma makes it a decimal, giving 12.50, while 1,234 could
    // be either and stays as written. The text inf is here because common number parsers accept it
    // as infinity. An empty cell stays empty and does not become 0.
    const char* cell;
    const char* monto;
  } montos[] = {{"1.234,56", "1234.56"}, {"1,234.56", "1234.56"}, {"12,5", "12.50"},
                {"1,234", "1,234"},      {"inf", "inf"},          {"", ""}};
  for (const auto& c : montos) {
    auto m = ParseFile("m.csv", std::string("RUC Emisor;Serie;Numero;Monto\n10445566778;E001;12;") + c.cell + "\n",
                       "RECIBIDOS", "20100066603", "X", "202610");
    ASSERT_TRUE(m.has_value()) << c.cell << ": " << m.error().message();
    ASSERT_EQ(m->Items.size(), 1u) << c.cell;
    EXPECT_EQ(m->Items[0].Monto, c.monto) << c.cell;
  }

  // A Windows-1252 TXT with accented headers under a title line, and the
  // same as UTF-8 with a byte-order mark.
  std::string latin = "Listado de recibos\nRUC|Raz\xF3n Social|N\xFAmero|Serie\n10445566778|P\xC9REZ|7|E001\n";
  auto t = ParseFile("listado.txt", latin, "RECIBIDOS", "20100066603", "X", "202601");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->FormatoOrigen, "TXT_SUNAT");
  // The number column stands before the series, so the right id shows that cells are taken by
  // header name and not by position.
  ASSERT_EQ(ids(*t), std::vector<std::string>{"10445566778-02-E001-7"});
  EXPECT_EQ(t->Items[0].RazonSocial, "PÉREZ");
  auto u = ParseFile("x.txt", "\xEF\xBB\xBF" + base::Windows1252ToUTF8(latin), "RECIBIDOS", "20100066603", "X", "");
  // This call has no default period and the list has neither a period nor a date column, and the
  // parse must still succeed.
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Items.at(0).RazonSocial, "PÉREZ");

  // A file of blanks and a file with no recognisable receipt are both errors, each with its own
  // message. A readable workbook without receipts is treated otherwise: the last test expects an
  // empty success.
  struct Bad {
    std::string name, data;
    const char* want;
  } bad[] = {
      {"a.txt", "  \n ", "el archivo está vacío"},
      {"a.txt", "hola mundo\n",
       "no se reconocieron recibos por honorarios válidos (verifica RUC, serie E001 y número)"},
  };
  for (const auto& b : bad) {
    auto e = ParseFile(b.name, b.data, "", "20100066603", "X", "");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), b.want);
  }
  // Blank pasted text has a message of its own, worded for the screen and not for a file.
  auto e = ParseText(" \n\t", "", "20100066603", "X", "");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "ingresa o pega al menos un recibo por honorarios");
}

TEST(RxhImport, HeaderSearchRules) {
  // Case, accents, points, underscores and repeated spaces must not matter, so that one header
  // text matches its many spellings.
  EXPECT_EQ(normalizeHeader("  Nro. Doc.  Emisor "), "nro doc emisor");
  EXPECT_EQ(normalizeHeader("RAZÓN_SOCIAL"), "razon social");
  // The semicolon appears in both lines and the comma in only one.
  EXPECT_EQ(detectDelimiter({"a;b,c", "d;e"}), ';');
  EXPECT_EQ(detectDelimiter({"a b"}), '\0');
  // "Serie - Número" is a series column: with only RUC and date besides it
  // no header stands, and the rows are read by shape.
  auto r = ParseText("RUC;Serie - Número;Fecha\n10445566778;E001-9;01/02/2026\n", "RECIBIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The header line gives no receipt of its own, and the series cell E001-9 is split into series
  // and number.
  EXPECT_EQ(ids(*r), std::vector<std::string>{"10445566778-02-E001-9"});
  EXPECT_EQ(r->Items[0].RazonSocial, "");
}

TEST(RxhImport, IssuedHeaderUsesCompanyRUC) {
  // The same text goes through both calls, so the active RUC is the only thing that can change the
  // result: a valid one replaces the column's 10445566778.
  std::string text = "RUC;Serie;Numero\n10445566778;E001;3\n";
  auto r = ParseText(text, "EMITIDOS", "20100066603", "X", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Items.at(0).RUC, "20100066603");
  EXPECT_EQ(r->Items.at(0).Libro, "1");
  // Without a valid company RUC the column stands.
  auto r2 = ParseText(text, "EMITIDOS", "", "X", "");
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->Items.at(0).RUC, "10445566778");
}

TEST(RxhImport, TemplatesRoundTrip) {
  for (const char* modo : {"EMITIDOS", "RECIBIDOS"}) {
    auto bytes = BuildTemplateXLSX(modo);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto wb = excel::Workbook::OpenBytes(*bytes);
    ASSERT_TRUE(wb.has_value());
    EXPECT_EQ(wb->SheetNames(), std::vector<std::string>{"rxh"});
    // The name says nothing of a workbook, so EXCEL can only be recognised from the bytes.
    auto r = ParseFile("plantilla.bin", *bytes, modo, "20100066603", "MI EMPRESA", "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->FormatoOrigen, "EXCEL");
    ASSERT_EQ(r->Items.size(), 1u) << modo;
    const auto& c = r->Items[0];
    // The issued template takes the active company's RUC, the received one the issuer in its
    // example row. The mode is wrapped in a string because comparing two char pointers with ==
    // would compare addresses.
    EXPECT_EQ(c.ID, std::string(modo) == "EMITIDOS" ? "20100066603-02-E001-1" : "10445566778-02-E001-1");
    EXPECT_EQ(c.Periodo, "202610");
    EXPECT_EQ(c.FechaEmision, "15/10/2026");
    EXPECT_EQ(c.Monto, "1500.00");
  }
}

TEST(RxhImport, WorkbookWithoutRecognisableRowsIsEmptySuccess) {
  ReportInfo info{"20100066603", "MI EMPRESA", "RECIBIDOS", "202610", {}};
  // A header without data rows, and nothing the voucher-list reader finds.
  auto bytes = BuildReportXLSX(info, {});
  ASSERT_TRUE(bytes.has_value());
  auto r = ParseFile("reporte.xlsx", *bytes, "RECIBIDOS", "20100066603", "MI EMPRESA", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Total, 0);
  EXPECT_TRUE(r->Items.empty());
  // The data begins with the ZIP signature, as every real XLSX does, but what follows cannot be
  // opened. Such a workbook is an error, unlike the one above; the reader's own reason follows the
  // fixed prefix.
  auto broken = ParseFile("x.xlsx", "PK\x03\x04 not a zip", "", "20100066603", "X", "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("no se pudo abrir el archivo Excel: ")) << broken.error().message();
}

}  // namespace
}  // namespace qv::rxh
