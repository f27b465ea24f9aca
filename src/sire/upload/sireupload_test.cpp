// Register lines, their checks and the replacement and post-adjustment
// files, read as SUNAT and Python's zipfile read them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "sire/upload/internal.h"

namespace qv::sireupload {
namespace {

// Runs the register-file code at three levels: the functions that work on one position or one
// line, the file names, and whole artifacts down to the archive bytes. The level tests start from
// a row that passes the checks, change a few values and compare what comes back, so an expected
// problem stems from the change alone. Field numbers in issues and definitions are 1-based, while
// the vectors from overlay() and split() are 0-based: position 13 is index 12. The last test
// writes the archive to a temporary directory and has python3 read it back.
constexpr const char* kRUC = "20100047223";
constexpr const char* kName = "Comercial Andina SAC";

// The baseline row must stay consistent, since the "valid RVIE" case expects no issues: 100.00 +
// 18.00 = 118.00, a document of type 6 with 11 digits, and a dd/mm/yyyy date. Changing an amount
// here also shifts the sums written in the expected messages, such as 120.78 and 106.20.
ProposalItem rvieItem() {
  ProposalItem it;
  it.Fecha = "15/01/2024";
  it.Tipo = "01";
  it.Serie = "F001";
  it.Numero = "123";
  it.TipoDocIdent = "6";
  it.RUC = "20600000011";
  it.RazonSocial = "Cliente SAC";
  it.BIGravada = "100.00";
  it.IGV = "18.00";
  it.ImporteTotal = "118.00";
  it.Moneda = "PEN";
  return it;
}

// Keeps the amounts and the type 6 document of the sales row, so both books share the expected sum
// 118.00. Type 6 matters here: a purchase invoice, type 01, is refused with a DNI.
ProposalItem rceItem() {
  ProposalItem it = rvieItem();
  it.RazonSocial = "Proveedor SAC";
  return it;
}

// The result holds views and owns no text, so callers pass a named item that lives as long as they
// read the row. A book other than exactly "RCE" gets the sales width of 50.
std::vector<std::string_view> overlay(std::string_view book, const ProposalItem& it) {
  return overlayItem(book, kRUC, kName, "202401", it, book == "RCE" ? 80 : 50);
}

// Undoes the joining of one line, keeping empty positions: n bars give n + 1 pieces, so "a||"
// gives "a", "" and "". Without the empties, later indexes would no longer match positions.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end of the line closes the last piece; an
  // empty line gives one empty piece.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '|') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Cuts a TXT at CR LF and returns the lines without it. A lone CR or LF is no break here and would
// stay inside its line.
std::vector<std::string> lines(const std::string& txt) {
  std::vector<std::string> out;
  size_t start = 0;
  // Moving by 2 skips both CR and LF, so after the last match start is where any unfinished text
  // would begin.
  for (size_t at; (at = txt.find("\r\n", start)) != std::string::npos; start = at + 2)
    out.push_back(txt.substr(start, at - start));
  // Holds when the text ends in a line break, which makes the break a terminator of each line and
  // not a separator. Being an EXPECT, it reports and still returns the lines.
  EXPECT_EQ(start, txt.size()) << "text after the last line break";
  return out;
}

TEST(Layouts, DefinitionsOfBothBooks) {
  auto rvie = definitionsFor("RVIE");
  auto rce = definitionsFor("RCE");
  ASSERT_TRUE(rvie && rce);
  ASSERT_EQ(rvie->size(), 50u);
  ASSERT_EQ(rce->size(), 80u);
  struct Case {
    // Points into the vectors held by rvie and rce above, which outlive the loop.
    const std::vector<fieldDefinition>* defs;
    int number;
    const char* name;
    fieldClass cls;
    bool required;
    int decimals;
  };
  // The picked positions sit at the edges where one class gives way to the next: 33 is general and
  // 34 is CLU1 for sales, 41 is empty and 42 is CLU1 for purchases. The CLU number is the position
  // less 33 or less 41, so 50 is CLU17 and 80 is CLU39.
  for (auto c : std::vector<Case>{{&*rvie, 2, "Razón social", classGeneral, true, 0},
                                  {&*rvie, 4, "Campo 4", classEmpty, false, 0},
                                  {&*rvie, 22, "Importe 22", classAmount, false, 2},
                                  {&*rvie, 26, "Importe 26", classAmount, true, 2},
                                  {&*rvie, 28, "Tipo de Cambio", classRate, false, 3},
                                  {&*rvie, 33, "Campo 33", classGeneral, false, 0},
                                  {&*rvie, 34, "CLU1", classText, false, 0},
                                  {&*rvie, 50, "CLU17", classText, false, 0},
                                  {&*rce, 9, "Campo 9", classGeneral, false, 0},
                                  {&*rce, 10, "Nro CP", classGeneral, true, 0},
                                  {&*rce, 25, "Importe 25", classAmount, true, 2},
                                  {&*rce, 35, "PorcPart", classRate, false, 2},
                                  {&*rce, 36, "IMB", classAmount, false, 2},
                                  {&*rce, 37, "CAR Orig", classEmpty, false, 0},
                                  {&*rce, 41, "Campo 41", classEmpty, false, 0},
                                  {&*rce, 42, "CLU1", classText, false, 0},
                                  {&*rce, 80, "CLU39", classText, false, 0}}) {
    // Position n must be at index n - 1. Checking d.number as well catches an entry inserted or
    // moved in the table, which would shift the ones after it.
    const fieldDefinition& d = (*c.defs)[static_cast<size_t>(c.number) - 1];
    EXPECT_EQ(d.number, c.number);
    EXPECT_EQ(d.name, c.name) << c.number;
    EXPECT_EQ(d.cls, c.cls) << c.name;
    EXPECT_EQ(d.required, c.required) << c.name;
    EXPECT_EQ(d.decimals, c.decimals) << c.name;
  }
  // The book code is matched with its case, so lower-case "rce" is refused.
  EXPECT_EQ(definitionsFor("rce").error().message(), "libro inválido; use RCE o RVIE");
}

TEST(Layouts, OverlayKeepsSUNATPositions) {
  ProposalItem it = rvieItem();
  // Ten more raw values than the sales book has positions; the row must still come out 50 wide,
  // with the surplus dropped.
  it.Fields.assign(60, "raw");
  it.RazonSocial = "";
  auto row = overlay("RVIE", it);
  ASSERT_EQ(row.size(), 50u);
  EXPECT_EQ(row[0], kRUC);
  EXPECT_EQ(row[2], "202401");
  EXPECT_EQ(row[12], "");     // an empty named value empties its position
  EXPECT_EQ(row[21], "raw");  // bi_ivap empty: the raw base with IVAP stays
  EXPECT_EQ(row[32], "raw");  // not a named position
  it.BIIVAP = " ";
  EXPECT_EQ(overlay("RVIE", it)[21], "");  // even blanks replace it

  ProposalItem shortRow = rvieItem();
  // A raw row shorter than the book is filled with empty positions up to 50, so index 3 can be
  // read.
  shortRow.Fields = {"a", "b", "c"};
  auto row3 = overlay("RVIE", shortRow);
  ASSERT_EQ(row3.size(), 50u);
  EXPECT_EQ(row3[3], "");

  ProposalItem rce = rceItem();
  rce.Fields.assign(80, "raw");
  // Blanks do not count as a value for this field, unlike BIIVAP above: position 33 keeps its raw
  // text until a real value such as "1" is set.
  rce.ClasifBienesServicios = "  ";
  rce.ValorAdquisiciones = "5.00";
  auto rrow = overlay("RCE", rce);
  EXPECT_EQ(rrow[32], "raw");
  EXPECT_EQ(rrow[35], "5.00");
  EXPECT_EQ(rrow[9], "123");  // RCE number at position 10
  EXPECT_EQ(rrow[8], "raw");
  rce.ClasifBienesServicios = "1";
  EXPECT_EQ(overlay("RCE", rce)[32], "1");
}

TEST(Layouts, HowEachPositionIsWritten) {
  auto rvie = *definitionsFor("RVIE");
  auto rce = *definitionsFor("RCE");
  struct Case {
    const char* book;
    int number;
    const char* text;
    const char* currency;
    const char* want;
  };
  // The amounts show how separators are read. With both present, the last one marks the decimals:
  // "1,234.5" is 1234.50 and "1.234,56" is 1234.56. A lone comma before one digit is decimal, but
  // "1,234" could be either and stays as typed. Rates are stricter, so "3,7" is kept. An exchange
  // rate is emptied for PEN in either case and for no currency, yet position 35 of purchases, also
  // of the rate class, is written under PEN. Bars, CR and LF become one space apiece, hence the
  // doubled blanks.
  for (auto c : std::vector<Case>{
           {"RVIE", 15, "", "PEN", "0.00"},
           {"RVIE", 15, "1,234.5", "PEN", "1234.50"},
           {"RVIE", 15, "2.675", "PEN", "2.67"},  // the nearest double lies below
           {"RVIE", 15, "0.125", "PEN", "0.12"},  // an exact tie goes to even
           // No amount: kept as typed (the row checks name it), never 0.00.
           {"RVIE", 15, "S/ 10", "PEN", "S/ 10"},
           {"RVIE", 15, "-15", "PEN", "-15.00"},
           {"RVIE", 15, "1e2", "PEN", "1e2"},
           {"RVIE", 15, "12,5", "PEN", "12.50"},
           {"RVIE", 15, "1.234,56", "PEN", "1234.56"},
           {"RVIE", 15, "1,234", "PEN", "1,234"},
           {"RVIE", 28, "3.7", "PEN", ""},
           {"RVIE", 28, "3.7", "pen", ""},
           {"RVIE", 28, "3.7", "", ""},
           {"RVIE", 28, "3.7", "USD", "3.700"},
           {"RVIE", 28, "3,7", "USD", "3,7"},
           {"RCE", 27, "3.7", "USD", "3.700"},
           {"RCE", 35, "50", "PEN", "50.00"},
           {"RVIE", 5, "5/1/2024", "PEN", "5/1/2024"},
           {"RVIE", 5, "15/01/2024", "PEN", "15/01/2024"},
           {"RVIE", 13, "Uno | Dos", "PEN", "Uno   Dos"},
           {"RVIE", 13, "Uno\r\nDos", "PEN", "Uno  Dos"},
           {"RVIE", 4, "CAR123", "PEN", ""},
           {"RVIE", 34, "libre", "PEN", ""},
       }) {
    const bool isRCE = std::string(c.book) == "RCE";
    std::vector<std::string_view> row(isRCE ? 80 : 50);
    // The exchange rate depends on the currency of the same row, found at position 26 for
    // purchases and 27 for sales. The rest of the row stays empty because formatField gets the
    // text to write as its own argument.
    row[isRCE ? 25 : 26] = c.currency;
    const auto& defs = isRCE ? rce : rvie;
    EXPECT_EQ(formatField(defs[static_cast<size_t>(c.number) - 1], c.text, row, c.book), c.want)
        << c.book << " " << c.number << " " << c.text;
  }
}

TEST(Layouts, RowChecks) {
  using Edit = std::function<void(ProposalItem&)>;
  struct Case {
    const char* name;
    const char* book;
    Edit edit;
    // Compared as a whole, so the order counts as well as the content, and an extra issue fails
    // the case.
    std::vector<std::pair<int, std::string>> want;  // field, message
  };
  const std::string kFecha = "Fecha inválida; use dd/mm/aaaa.";
  // The last two cases bound the tolerance of the total: 118.005 against 118.00 is reported for
  // its third decimal but not as a mismatch, while 118.02 is a mismatch.
  const std::vector<Case> cases = {
      {"valid RVIE", "RVIE", [](ProposalItem&) {}, {}},
      {"valid RCE", "RCE", [](ProposalItem&) {}, {}},
      {"required values",
       "RVIE",
       [](ProposalItem& it) { it.Fecha = it.Serie = it.Moneda = ""; },
       {{5, "No debe estar vacío."}, {8, "No debe estar vacío."}, {27, "No debe estar vacío."}}},
      {"dates",
       "RVIE",
       [](ProposalItem& it) {
         // The two dates fail for different reasons: the first has a one-digit day, the second has
         // the right shape but names a day that does not exist.
         it.Fecha = "5/01/2024";
         it.FechaRef = "31/02/2024";
       },
       {{5, kFecha}, {29, kFecha}}},
      {"leap day", "RVIE", [](ProposalItem& it) { it.Fecha = "29/02/2024"; }, {}},
      {"amount text",
       "RVIE",
       [](ProposalItem& it) { it.ISC = "S/ 1"; },
       {{21, "Importe inválido: \"S/ 1\" no es un importe válido"}}},
      {"amounts typed into a draft row",
       "RVIE",
       [](ProposalItem& it) {
         // "1,234" has three digits after its only separator, so it may mean thousands or decimals
         // and is refused. "0,00" has two, reads as zero and raises nothing.
         it.ISC = "1,234";
         it.ICBPER = "0,00";
       },
       {{21,
         "Importe inválido: el importe \"1,234\" es ambiguo (¿miles o decimales?); escriba los decimales, como "
         "1,234.00 o 1.234,00, o el número sin separador, como 1234"}}},
      {"amount beyond cents",
       "RVIE",
       [](ProposalItem& it) {
         // The sum keeps the extra decimals: 100.005 + 18.00 + 2.675 + 0.10 = 120.78, against a
         // total of 118.00. ICBPER raises no issue because the third decimal of "0.100" is a zero,
         // whereas "2.6750" has a 5 there.
         it.BIGravada = "100.005";
         it.ISC = "2.6750";
         it.ICBPER = "0.100";
       },
       {{15, "Importe con más de dos decimales; corríjalo antes de enviar."},
        {21, "Importe con más de dos decimales; corríjalo antes de enviar."},
        {26, "No cuadra con la suma de componentes (120.78)."}}},
      {"type 0 without number",
       "RVIE",
       [](ProposalItem& it) {
         // Type 0 is the exception to the rule that a document type needs a number; the next case,
         // with type 6, gets two issues at position 12 for the same gap.
         it.TipoDocIdent = "0";
         it.RUC = "";
       },
       {}},
      {"RUC type without number",
       "RVIE",
       [](ProposalItem& it) { it.RUC = ""; },
       {{12, "No debe estar vacío cuando hay Tipo de Documento."}, {12, "El tipo 6 (RUC) requiere 11 dígitos."}}},
      {"DNI of seven digits and a letter",
       "RVIE",
       [](ProposalItem& it) {
         // Eight characters in all, so a check of length alone would let it through.
         it.TipoDocIdent = "1";
         it.RUC = "1234567A";
       },
       {{12, "El tipo 1 (DNI) requiere 8 dígitos."}}},
      {"number without type",
       "RVIE",
       [](ProposalItem& it) { it.TipoDocIdent = ""; },
       {{11, "Indique el tipo de documento del número ingresado."}}},
      {"purchase invoice from a DNI",
       "RCE",
       [](ProposalItem& it) {
         // A well-formed DNI, so the rule on purchase invoices is the one that fires.
         it.TipoDocIdent = "1";
         it.RUC = "12345678";
       },
       {{12, "La factura de compra requiere Tipo 6 (RUC)."}}},
      {"utility receipt",
       "RCE",
       [](ProposalItem& it) {
         // Changing the type to 14 brings two rules into play: the date at position 6, which the
         // baseline leaves empty, becomes required, and an S series needs three digits after the
         // letter.
         it.Tipo = "14";
         it.Serie = "S12";
       },
       {{6, "Obligatoria para recibos de servicios públicos."}, {8, "Serie inválida para comprobante tipo 14."}}},
      {"RVIE total with discounts",
       "RVIE",
       [](ProposalItem& it) {
         // A positive discount is taken off: 100.00 - 10.00 + 16.20 = 106.20.
         it.DescuentoBase = "10.00";
         it.IGV = "16.20";
         it.ImporteTotal = "106.20";
       },
       {}},
      // A credit note written in the discount columns: -200 - 36 = -236.
      {"RVIE credit note in the discounts",
       "RVIE",
       [](ProposalItem& it) {
         // Negative discounts lower the total too, so their sign is not flipped into an addition.
         it.BIGravada = it.IGV = "0.00";
         it.DescuentoBase = "-200.00";
         it.DescuentoIGV = "-36.00";
         it.ImporteTotal = "-236.00";
       },
       {}},
      // An amount that does not read is named; the total is not judged with it as 0.
      {"RVIE amount unread",
       "RVIE",
       [](ProposalItem& it) { it.BIGravada = "100,00 PEN"; },
       {{15, "Importe inválido: \"100,00 PEN\" no es un importe válido"}}},
      {"RVIE total off",
       "RVIE",
       [](ProposalItem& it) {
         // 116.20 is what 100.00 + 16.20 gives with the discount left out, so the case fails if
         // the sum stops counting it.
         it.DescuentoBase = "10.00";
         it.IGV = "16.20";
         it.ImporteTotal = "116.20";
       },
       {{26, "No cuadra con la suma de componentes (106.20)."}}},
      {"half a cent off",
       "RCE",
       [](ProposalItem& it) { it.ImporteTotal = "118.005"; },
       {{25, "Importe con más de dos decimales; corríjalo antes de enviar."}}},
      {"two cents off",
       "RCE",
       [](ProposalItem& it) { it.ImporteTotal = "118.02"; },
       {{25, "No cuadra con la suma de componentes (118.00)."}}},
  };
  for (const auto& c : cases) {
    ProposalItem it = std::string(c.book) == "RCE" ? rceItem() : rvieItem();
    c.edit(it);
    auto defs = *definitionsFor(c.book);
    // The row number is handed in by the caller and copied into each issue; 7 is arbitrary, chosen
    // to differ from a default of 0 or a first line of 1.
    auto issues = validateRow(c.book, overlay(c.book, it), defs, 7, kRUC, "202401");
    std::vector<std::pair<int, std::string>> got;
    for (const auto& i : issues) {
      EXPECT_EQ(i.Row, 7);
      got.emplace_back(i.Field, i.Message);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A series starting with S, in either case, needs exactly three digits after it. Others may be
// letters or digits, without a dash; an empty one and one of 21 characters are refused.
TEST(Layouts, UtilitySeries) {
  for (auto [series, ok] : std::vector<std::pair<const char*, bool>>{{"S123", true},
                                                                     {"s123", true},
                                                                     {"S12", false},
                                                                     {"S1234", false},
                                                                     {"1234", true},
                                                                     {"ABC", true},
                                                                     {"A-12", false},
                                                                     {"", false},
                                                                     {"123456789012345678901", false}}) {
    EXPECT_EQ(validUtilitySeries(series), ok) << series;
  }
}

TEST(RegisterFiles, NamesAndRefusals) {
  auto rep = BuildReplacement("RCE", kRUC, kName, "202608", {rceItem()});
  ASSERT_TRUE(rep) << rep.error().message();
  // After the RUC come the period 202608, "00", the book code 080400, "02" and "1112". That makes
  // 2 + 11 + 20 = 33 characters before the extension.
  EXPECT_EQ(rep->TXTName, std::string("LE") + kRUC + "20260800080400021112.txt");
  EXPECT_EQ(rep->ZIPName, std::string("LE") + kRUC + "20260800080400021112.zip");
  EXPECT_EQ(rep->TXTName.size(), 33u + 4);

  struct Name {
    const char *op, *content, *currency, *corr, *want;
  };
  // Indicators are trimmed, and anything but one digit becomes "1": " 5 " gives 5, while "12", "x"
  // and "" give 1. The correlative is padded or cut to its last two digits: "7" gives 07, "123"
  // gives 23, and an empty one gives 01. So " 5 ", "1", "1", "123" ends in 03 511 2 23.
  for (auto n : std::vector<Name>{{"2", "0", "2", "3", "03202203"},
                                  {"12", "x", "", "", "03111201"},
                                  {" 5 ", "1", "1", "123", "03511223"},
                                  {"1", "1", "1", "7", "03111207"}}) {
    auto got = adjustmentBaseName("RVIE", kRUC, "202608", n.op, n.content, n.currency, n.corr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::string("LE") + kRUC + "20260800140400" + n.want);
    EXPECT_EQ(got->size(), 35u);
  }

  ProposalItem excluded = rvieItem();
  excluded.Excluded = true;
  struct Refusal {
    const char* name;
    std::function<base::Result<Artifact>()> build;
    const char* error;
  };
  // Inputs are refused as given, not tidied: a leading blank in the RUC or a dash in the period is
  // an error. A bad RUC has its own message in an adjustment, and a correlative with a letter is
  // refused although a short one is padded.
  for (const auto& r : std::vector<Refusal>{
           {"book", [] { return BuildReplacement("rvie", kRUC, kName, "202608", {rvieItem()}); },
            "libro inválido; use RCE o RVIE"},
           {"RUC with a blank", [] { return BuildReplacement("RVIE", " 20100047223", kName, "202608", {rvieItem()}); },
            "el RUC debe tener 11 dígitos"},
           {"period with a dash", [] { return BuildReplacement("RVIE", kRUC, kName, "2026-08", {rvieItem()}); },
            "el periodo debe tener formato AAAAMM"},
           {"all excluded",
            [&] {
              return BuildReplacement("RVIE", kRUC, kName, "202608", {excluded, excluded});
            },
            "no hay comprobantes activos para generar el reemplazo"},
           {"adjustment correlative",
            [] { return BuildAdjustment("RVIE", kRUC, kName, "202608", {rvieItem()}, "1", "1", "1", "0a"); },
            "correlativo inválido"},
           {"adjustment RUC",
            [] { return BuildAdjustment("RVIE", "2010004722", kName, "202608", {rvieItem()}, "1", "1", "1", "1"); },
            "RUC o periodo inválido para ajuste posterior"},
           {"adjustment book",
            [] { return BuildAdjustment("XX", kRUC, kName, "202608", {rvieItem()}, "1", "1", "1", "1"); },
            "libro inválido; use RCE o RVIE"},
       }) {
    auto got = r.build();
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
}

TEST(RegisterFiles, LinesRowsAndKeptCodes) {
  ProposalItem first = rceItem(), excluded = rceItem(), manual = rceItem(), bad = rceItem();
  // Gives the row its 80 raw positions before single ones are set by 0-based index, so Set(8)
  // fills position 9.
  first.Fields.assign(80, "");
  first.Fields.Set(8, "raw");
  first.Fields.Set(41, "libre");
  excluded.Excluded = true;
  // The origin decides whether the free CLU positions survive: "libre" in the first row is
  // dropped, "x|y" in this one is written as "x y".
  manual.Origin = "manual";
  manual.Fields.assign(80, "");
  manual.Fields.Set(41, "x|y");
  bad.ImporteTotal = "1";
  // Four items but three lines, as the excluded one takes no line number. The bad row is the
  // fourth item and the third line, hence Row 3 in its issue.
  const std::vector<ProposalItem> items = {first, excluded, manual, bad};

  auto rep = BuildReplacement("RCE", kRUC, kName, "202401", items);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Rows, 3);
  auto ls = lines(rep->TXT);
  ASSERT_EQ(ls.size(), 3u);
  // 79 bars for 80 positions: none follows the last one, and none from the data is left inside a
  // value.
  for (const auto& l : ls) EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 79);
  auto f1 = split(ls[0]), f2 = split(ls[1]);
  EXPECT_EQ(f1[0], kRUC);
  EXPECT_EQ(f1[1], kName);
  EXPECT_EQ(f1[3], "");      // CAR
  EXPECT_EQ(f1[36], "");     // CAR Orig
  EXPECT_EQ(f1[8], "raw");   // unnamed, kept
  EXPECT_EQ(f1[41], "");     // CLU of a proposal row
  EXPECT_EQ(f1[26], "");     // exchange rate of PEN
  EXPECT_EQ(f2[41], "x y");  // CLU of a manual row, cleaned
  EXPECT_EQ(f2[3], "");
  // The bad total is the third written line's.
  ASSERT_EQ(rep->Issues.size(), 1u);
  EXPECT_EQ(rep->Issues[0], (ValidationIssue{3, 25, "Total CP", "No cuadra con la suma de componentes (118.00)."}));
  auto j = rep->ToJSON();
  // The expected order is not alphabetical, so the JSON object has to keep keys in the order they
  // were added.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"book", "period", "txt_name", "zip_name", "sha256", "rows", "issues",
                                            "generated_at"}));
  EXPECT_EQ(j["issues"][0].dump(),
            R"({"row":3,"field":25,"name":"Total CP","message":"No cuadra con la suma de componentes (118.00)."})");

  // Fills the three positions of the empty class that sit at 4, 37 and 38. An adjustment keeps the
  // first two, which a replacement empties, but still clears position 38.
  first.Fields.Set(3, "CAR-1");
  first.Fields.Set(36, "CAR-ORIG");
  first.Fields.Set(37, "CAR-38");
  auto adj = BuildAdjustment("RCE", kRUC, kName, "202401", {first}, "1", "1", "1", "1");
  ASSERT_TRUE(adj) << adj.error().message();
  auto a1 = split(lines(adj->TXT)[0]);
  EXPECT_EQ(a1[3], "CAR-1");
  EXPECT_EQ(a1[36], "CAR-ORIG");
  EXPECT_EQ(a1[37], "");
  EXPECT_FALSE(adj->ToJSON().contains("issues"));
}

TEST(RegisterFiles, SameRowsSameHashOneCentAnother) {
  std::vector<ProposalItem> items(25, rvieItem());
  auto a = BuildReplacement("RVIE", kRUC, kName, "202401", items);
  auto b = BuildReplacement("RVIE", kRUC, kName, "202401", items);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ZIP, b->ZIP);
  EXPECT_EQ(a->SHA256, b->SHA256);
  // The hash covers the archive and not the text, so a change in compression or in the entry name
  // alters it even when the lines are the same.
  EXPECT_EQ(a->SHA256, base::Sha256Hex(a->ZIP));
  // Tax and total move together, so the row still adds up: 100.00 + 18.01 = 118.01. The two files
  // differ in amounts alone.
  items[12].IGV = "18.01";
  items[12].ImporteTotal = "118.01";
  auto c = BuildReplacement("RVIE", kRUC, kName, "202401", items);
  ASSERT_TRUE(c);
  EXPECT_NE(c->SHA256, a->SHA256);
}

TEST(RegisterFiles, LongFileIsItsLinesAndTheirOneEntryArchive) {
  // Megabytes of lines are zipped piece by piece while being written: the
  // text is every line in order and the archive the one its whole text gives.
  std::vector<ProposalItem> kinds(3, rceItem());
  kinds[1].Numero = "124";
  // The bar and the line break would add a position and a line if they reached the file as typed.
  kinds[1].RazonSocial = "Proveedor | de líneas \r\n partidas";
  kinds[2].Excluded = true;
  kinds[2].Numero = "999";
  std::vector<std::string> lines;
  // Builds a file from each kind alone to get its line. The excluded kind has no active voucher,
  // so its build fails and it adds "" to the expected text.
  for (const ProposalItem& k : kinds) {
    auto one = BuildReplacement("RCE", kRUC, kName, "202401", {k});
    lines.push_back(one ? one->TXT : "");
  }
  std::vector<ProposalItem> items;
  std::string want;
  // The kinds alternate, 10000 of each; with one of the three excluded, 20000 lines remain.
  for (int i = 0; i < 30000; ++i) {
    items.push_back(kinds[static_cast<size_t>(i % 3)]);
    want += lines[static_cast<size_t>(i % 3)];
  }
  auto a = BuildReplacement("RCE", kRUC, kName, "202401", items);
  ASSERT_TRUE(a) << a.error().message();
  // Guards the premise of the test: 4 MiB over 20000 lines is about 210 bytes a line. If lines
  // became shorter than that, the item count would have to grow.
  ASSERT_GT(a->TXT.size(), size_t{4} << 20);
  EXPECT_EQ(a->Rows, 20000);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(a->TXT == want);
  // Zips the finished text in one call under the same entry name; the bytes must match, so the way
  // the text is cut into pieces may not show in the archive.
  auto whole = zipSingleFile(a->TXTName, a->TXT);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(a->ZIP == *whole);
  EXPECT_EQ(a->SHA256, base::Sha256Hex(*whole));
}

TEST(RegisterFiles, PythonZipfileReadsOneStreamedEntryOfTheFirstDOSDate) {
  auto a = BuildReplacement("RVIE", kRUC, kName, "202401", std::vector<ProposalItem>(3, rvieItem()));
  ASSERT_TRUE(a);
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qv_sireupload_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto zip = dir / a->ZIPName;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // python3 opens the file. Binary mode keeps the bytes unchanged.
  std::ofstream(zip, std::ios::binary) << a->ZIP;
  const std::string script =
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "i = z.infolist()\n"
      "print(json.dumps({'n': len(i), 'name': i[0].filename, 'method': i[0].compress_type,\n"
      "  'flag3': bool(i[0].flag_bits & 8), 'date': list(i[0].date_time), 'extra': len(i[0].extra),\n"
      "  'comment': len(i[0].comment), 'data': z.read(i[0]).decode('utf-8')}))\n";
  const auto py = dir / "check.py";
  std::ofstream(py) << script;
  FILE* p = ::popen(("python3 '" + py.string() + "' '" + zip.string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // zipfile checks the CRC while reading the entry, so damaged data raises an exception and a
  // non-zero exit status. Stopping here avoids parsing output that is not JSON.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::filesystem::remove_all(dir);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["n"], 1);
  EXPECT_EQ(j["name"], a->TXTName);
  // Method 8 is deflate, and bit 3 of the flags says that the sizes and CRC follow the data.
  EXPECT_EQ(j["method"], 8);
  EXPECT_EQ(j["flag3"], true);
  EXPECT_EQ(j["date"], nlohmann::json::parse("[1980,1,1,0,0,0]"));
  EXPECT_EQ(j["extra"], 0);
  EXPECT_EQ(j["comment"], 0);
  // json.dumps escapes CR, LF and non-ASCII characters, so the text survives the pipe and can be
  // compared in full.
  EXPECT_EQ(j["data"], a->TXT);
}

}  // namespace
}  // namespace qv::sireupload
