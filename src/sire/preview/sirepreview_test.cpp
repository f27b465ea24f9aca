#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "fakes/zip_builder.h"
#include "sire/preview/internal.h"
#include "sire/preview/sirepreview.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirepreview {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/proposals/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Preview Read(const std::string& fixture, std::string_view book = "RCE") {
  auto p = FromZIP(Fixture(fixture), book, "202501");
  EXPECT_TRUE(p.has_value()) << fixture << ": " << (p ? "" : p.error().message());
  return p ? *p : Preview{};
}

TEST(FromZIP, ChoosesTheDataEntry) {
  struct Case {
    const char* fixture;
    const char* file;
    int64_t rows;
    const char* firstSupplier;
  } cases[] = {
      // A report with more fields per line loses to the data, by name or content.
      {"rce_with_report.zip", "propuesta.txt", 3, "20555555551"},
      {"rce_with_report_content.zip", "b.txt", 3, "20555555551"},
      // Equal scores: text before CSV, then the lower-cased name.
      {"twins_csv_txt.zip", "z_datos.TXT", 1, "20777777771"},
      {"twins_txt.zip", "A_datos.txt", 1, "20777777771"},
  };
  for (const auto& c : cases) {
    Preview p = Read(c.fixture);
    EXPECT_EQ(p.FileName, c.file) << c.fixture;
    EXPECT_EQ(p.TotalRows, c.rows) << c.fixture;
    ASSERT_FALSE(p.Items.empty()) << c.fixture;
    EXPECT_EQ(p.Items[0].RUC, c.firstSupplier) << c.fixture;
  }
}

TEST(FromZIP, EncodingsReadAlike) {
  Preview utf8 = Read("rvie_utf8.zip", "RVIE");
  ASSERT_EQ(utf8.Items.size(), 3u);
  EXPECT_EQ(utf8.Items[1].RazonSocial, "PEÑA Y CÍA");
  for (const char* twin : {"rvie_utf16.zip", "rvie_cp1252.zip"}) {
    Preview p = Read(twin, "RVIE");
    EXPECT_EQ(p.Items, utf8.Items) << twin;
    EXPECT_EQ(p.Rows, utf8.Rows) << twin;
    EXPECT_EQ(p.Comprobantes(), utf8.Comprobantes()) << twin;
  }
  // The encoding is told while the text inflates: a byte-order mark, and a
  // Windows-1252 byte first met far past the first chunk read.
  auto textOf = [](const std::string& fixture) {
    auto zip = archive::Reader::Open(Fixture(fixture));
    return zip->ReadPrefix(0, size_t{1} << 20).value();
  };
  std::string late = textOf("rvie_cp1252.zip");
  late.insert(late.find('\n'), std::string(300000, ' '));
  for (const std::string& text : {"\xEF\xBB\xBF" + textOf("rvie_utf8.zip"), late}) {
    auto p = FromZIP(archive::ZipEntries({{"p.txt", text}}).value(), "RVIE", "202501");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->Items, utf8.Items) << text.substr(0, 20);
  }
}

TEST(FromZIP, PreviewStopsAtAThousandRowsButNotItems) {
  Preview p = Read("rce_1001.zip");
  EXPECT_EQ(p.TotalRows, 1001);
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Rows.size(), 1000u);
  EXPECT_EQ(p.Comprobantes().size(), 1001u);
  EXPECT_EQ(p.Items.size(), 1001u);
  EXPECT_EQ(p.VoucherAt(1000).ID, "20555555551-01-F001-1001-1000");
}

TEST(FromZIP, AmountColumnsShownOnlyWithANonZeroAmount) {
  Preview p = Read("rce_amounts.zip");
  const std::vector<std::string> want = {"Fecha de emisión",
                                         "Tipo",
                                         "Serie",
                                         "Número",
                                         "RUC proveedor",
                                         "Proveedor",
                                         "Base imponible gravada/exportación",
                                         "IGV/IPM gravado/exportación",
                                         "ICBPER",  // one row of 0.01; ISC holds 0, -0,00 and 0.00 only
                                         "Importe total",
                                         "Moneda"};
  EXPECT_EQ(p.Headers, want);
  ASSERT_EQ(p.Items.size(), 3u);
  EXPECT_EQ(p.Items[0].BIGravada, "1234.50");
  EXPECT_EQ(p.Items[1].BIGravada, "S/ 12.00");
  EXPECT_EQ(p.Items[2].BIGravada, "0.00");
  EXPECT_EQ(p.Rows[0][6], "1,234.5");  // the preview shows the text as written
}

TEST(FromZIP, RCERowBuildsVoucherAndItem) {
  Preview p = Read("rce_small.zip");
  ASSERT_EQ(p.Items.size(), 3u);
  const sirerow::ProposalItem& it = p.Items[2];
  EXPECT_EQ(it.Tipo, "07");
  EXPECT_EQ(it.Numero, "45");
  EXPECT_EQ(it.CompPago, "07 F001-45");
  EXPECT_EQ(it.ClasifBienesServicios, "2");
  EXPECT_EQ(it.Moneda, "");
  EXPECT_EQ(it.OtrosTributos, "0.00");
  EXPECT_EQ(it.DescuentoBase, "");
  EXPECT_EQ(it.Fields.size(), 41u);
  EXPECT_TRUE(it.DraftRowID.empty());
  const records::Comprobante c = p.VoucherAt(2);
  EXPECT_EQ(c.ID, "20555555551-07-F001-45-2");
  EXPECT_EQ(c.Moneda, "PEN");
  EXPECT_EQ(c.Libro, "2");
  EXPECT_EQ(c.SheetName, "cpe");
  EXPECT_EQ(c.Periodo, "202501");
  EXPECT_EQ(c.Monto, "118.00");
  EXPECT_EQ(p.Items[1].RazonSocial, "DISTRIBUIDORA <A&B> SA");
  EXPECT_EQ(p.Items[1].BIGravada, "1000.50");
}

TEST(FromZIP, RVIERowUsesItsLayout) {
  Preview p = Read("rvie_utf8.zip", "RVIE");
  const sirerow::ProposalItem& it = p.Items[0];
  EXPECT_EQ(it.BIIVAP, "50.00");
  EXPECT_EQ(it.OtrosTributos, "1.00");
  EXPECT_EQ(it.BIGravYNoGrav, "0.00");
  EXPECT_EQ(it.GravYNoGravIGV, "0.00");
  EXPECT_EQ(it.NoGravIGV, "0.00");
  EXPECT_EQ(it.RUC, "20666666661");
  EXPECT_EQ(it.ImporteTotal, "287.00");
  const records::Comprobante c = p.VoucherAt(0);
  EXPECT_EQ(c.RUC, "20100000001");  // the issuer: the company itself
  EXPECT_EQ(c.Libro, "1");
  EXPECT_EQ(c.SheetName, "rvie");
}

TEST(FromZIP, VoucherOfARowAsWritten) {
  // Type, series and number as people write them: the voucher carries them
  // normalised, its series without blanks.
  std::string text = "RUC|x\n";
  const std::vector<std::array<std::string, 4>> rows = {
      // type, series, number, currency
      {"1", " f 001 ", "00045", ""},
      {"f7", "b01", "12.0", "USD"},
      {"01", "F001", "1,234", " pen "},
  };
  for (const auto& r : rows) {
    std::vector<std::string> f(41);
    f[0] = "20100000001";
    f[4] = "02/01/2025";
    f[6] = r[0];
    f[7] = r[1];
    f[9] = r[2];
    f[12] = "20555555551";
    f[13] = "PROVEEDOR";
    f[24] = "1,180.00";  // "1,180" alone is ambiguous: kept as written, for the checks to name
    f[25] = r[3];
    for (size_t k = 0; k < f.size(); ++k) text += (k ? "|" : "") + f[k];
    text += "\r\n";
  }
  auto p = FromZIP(archive::ZipEntries({{"p.txt", text}}).value(), "RCE", "202501");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  struct Want {
    const char *id, *serie, *compPago, *moneda;
  } want[] = {
      {"20555555551-01-F001-45-0", "F 001", "01 F 001-45", "PEN"},
      {"20555555551-07-B01-12-1", "B01", "07 B01-12", "USD"},
      {"20555555551-01-F001-1234-2", "F001", "01 F001-1234", "pen"},
  };
  const std::vector<records::Comprobante> vouchers = p->Comprobantes();
  ASSERT_EQ(vouchers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vouchers[i].ID, want[i].id);
    EXPECT_EQ(p->Items[i].Serie, want[i].serie);
    EXPECT_EQ(p->Items[i].CompPago, want[i].compPago);
    EXPECT_EQ(vouchers[i].Moneda, want[i].moneda);
    EXPECT_EQ(vouchers[i].Monto, "1180.00");
    EXPECT_EQ(vouchers[i].FechaEmision, "02/01/2025");
    EXPECT_EQ(vouchers[i].RazonSocial, "PROVEEDOR");
  }
}

TEST(FromZIP, LongProposalReadsAsOneReaderWould) {
  // A long proposal is read in parts on several threads; a quote anywhere
  // keeps it to one reader. Both give the same rows, in order, whatever
  // empty lines and records sit between them.
  std::string text = "RUC|Razon social|Periodo\r\n";
  for (int i = 1; i <= 20000; ++i) {
    if (i % 997 == 0) text += "\r\n";
    if (i % 1999 == 0) text += "| | \r\n";
    std::vector<std::string> f(41);
    f[0] = "20100000001";
    f[4] = "15/01/2025";
    f[6] = i % 7 == 0 ? "07" : "01";
    f[7] = "F" + std::to_string(100 + i % 50);
    f[9] = std::to_string(i);
    f[11] = "6";
    f[12] = std::to_string(20500000000 + i);
    f[13] = "PROVEEDOR NUMERO " + std::to_string(i) + " SOCIEDAD ANONIMA CERRADA";
    f[14] = std::to_string(i) + ".50";
    f[21] = i == 19990 ? "1.00" : "0.00";  // the only ISC, in the last part
    f[24] = std::to_string(i + 1) + ".50";
    for (size_t k = 0; k < f.size(); ++k) text += (k ? "|" : "") + f[k];
    text += "\r\n";
  }
  auto zipOf = [](std::string t) { return archive::ZipEntries({{"p.txt", std::move(t)}}).value(); };
  auto parts = FromZIP(zipOf(text), "RCE", "202501");
  auto one = FromZIP(zipOf(text + "20100000001|\"con comillas\"\r\n"), "RCE", "202501");
  ASSERT_TRUE(parts.has_value() && one.has_value());
  ASSERT_EQ(parts->Items.size(), 20000u);
  ASSERT_EQ(one->Items.size(), 20001u);
  EXPECT_TRUE(std::equal(parts->Items.begin(), parts->Items.end(), one->Items.begin()));
  EXPECT_EQ(parts->Items[19999].Numero, "20000");
  EXPECT_EQ(parts->Items[19999].RazonSocial, "PROVEEDOR NUMERO 20000 SOCIEDAD ANONIMA CERRADA");
  EXPECT_EQ(parts->Headers, one->Headers);
  EXPECT_NE(std::find(parts->Headers.begin(), parts->Headers.end(), "ISC"), parts->Headers.end());
  EXPECT_EQ(parts->Rows, one->Rows);
  EXPECT_EQ(parts->TotalRows, 20000);
}

TEST(FromZIP, Failures) {
  auto zipOf = [](std::string text) { return archive::ZipEntries({{"p.txt", std::move(text)}}).value(); };
  struct Case {
    std::string content;
    const char* book;
    std::string error;  // empty: reads, with no rows
  } cases[] = {
      {"not a zip", "RCE", "abriendo propuesta ZIP: "},
      {Fixture("no_text.zip"), "RCE", "la propuesta no contiene un TXT o CSV para visualizar"},
      {Fixture("rce_small.zip"), "rce", "tipo de propuesta inválido para visualizar"},
      {zipOf("\r\n \n|||\n"), "RCE", "el archivo de propuesta está vacío"},
      {zipOf("\xFF\xFE\x41"), "RCE", "UTF-16"},
      {zipOf("RUC|Nombre\n"), "RCE", ""},
  };
  for (const auto& c : cases) {
    auto p = FromZIP(c.content, c.book, "202501");
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->TotalRows, 0);
      EXPECT_TRUE(p->Items.empty());
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.error;
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
  }
}

// A proposal may hold rows of up to kMaxProposalFields fields and up to
// kMaxProposalRows rows, in either reading path; beyond, it is refused.
TEST(FromZIP, BoundsWhatAProposalBuilds) {
  auto zipOf = [](std::string text) { return archive::ZipEntries({{"p.txt", std::move(text)}}).value(); };
  auto row = [](size_t fields) {
    std::string r = "20100000001";
    for (size_t i = 1; i < fields; ++i) r += "|a";
    return r + "\n";
  };
  auto rows = [&](size_t n, size_t fields) {
    std::string t = "RUC|Nombre\n";
    const std::string one = row(fields);
    t.reserve(t.size() + n * one.size());
    for (size_t i = 0; i < n; ++i) t += one;
    return t;
  };
  // Rows of the purchases register with a 400-letter supplier name: about
  // 1,000 bytes each.
  auto longRows = [](size_t n) {
    const std::string name = std::string(190, 'N') + "\xC3\x91" + std::string(209, 'A');
    std::string t;
    t.reserve(n * 1000);
    for (size_t i = 0; i < n; ++i) {
      t += fmt::format("20100000001|EMPRESA|202501|{}|10/01/2025||01|F001||{}||6|20{:09}|{}|", std::string(300, 'C'),
                       i + 1, i % 1000, name);
      t += "100.00|18.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|118.00|PEN|1.000|||||||||\n";
    }
    return t;
  };
  const std::string tooWide = "la propuesta tiene filas de más de 200 campos";
  const std::string tooMany = "la propuesta tiene más de 200000 comprobantes";
  const std::string tooLarge = "la propuesta excede el tamaño máximo permitido (195 MB)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;     // empty: reads
    std::string zip = {};  // the archive itself, when not the text's
  } cases[] = {
      {"widest row", rows(3, kMaxProposalFields), ""},
      {"one field more", rows(3, kMaxProposalFields + 1), tooWide},
      {"one wide row among many (threads)", rows(20000, 41) + row(2000) + rows(20000, 41).substr(11), tooWide},
      {"quoted wide row", rows(2, 41) + "\"x\"" + row(kMaxProposalFields + 1).substr(11), tooWide},
      {"most rows", rows(kMaxProposalRows, 2), ""},
      {"one row more", rows(kMaxProposalRows + 1, 2), tooMany},
      {"lines far beyond the rows", rows(1, 2) + std::string(2 * kMaxProposalRows, '\n'), tooMany},
      // Beyond the cap of other archives' entries, at rows of long names.
      {"text past 64 MiB", longRows(82'000), ""},
      // What a text would be cut at is refused by the size its archive
      // declares, unread (the text here is small and lies).
      {"text declared beyond the cap", "", tooLarge,
       fakes::BuildZip({{"p.txt", rows(3, 2), true, static_cast<uint32_t>(kMaxProposalTextBytes + 1)}})},
      // Bytes that inflate far beyond their lines stop at the first chunk.
      {"one line wider than the rows", rows(1, 2) + std::string(size_t{4} << 20, 'x'), tooLarge},
  };
  for (const auto& c : cases) {
    auto p = FromZIP(c.zip.empty() ? zipOf(c.text) : c.zip, "RCE", "202501");
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
      EXPECT_GT(p->TotalRows, 0) << c.name;
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
    EXPECT_EQ(p.error().kind(), base::ErrorKind::kTooLarge) << c.name;
  }
}

// A proposal whose stored form would pass the bound is refused as it
// inflates; the bound checked is never above what the form really takes, so
// a proposal that fits is never refused.
TEST(FromZIP, RefusesWhatCouldNotBeStored) {
  auto zipOf = [](std::string text) { return archive::ZipEntries({{"p.txt", std::move(text)}}).value(); };
  auto rows = [](size_t n, const std::string& row) {
    std::string t = "RUC|Nombre\n";
    for (size_t i = 0; i < n; ++i) t += row;
    return t;
  };
  const std::string cases[] = {
      rows(2000, "20100000001" + std::string(199, '|') + "\n"),
      rows(2000, " 20100000001 | PROVEEDOR  ÑANDÚ SAC |\xC2\xA0x\xC2\xA0| 1.00 |\r\n"),
      Fixture("rce_small.zip"),
  };
  for (const auto& c : cases) {
    const std::string zip = c.starts_with("PK") ? c : zipOf(c);
    auto whole = FromZIP(zip, "RCE", "202501");
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    std::string stored;
    whole->AppendJSON(stored);
    auto fits = FromZIP(zip, "RCE", "202501", {.maxStoredBytes = stored.size()});
    EXPECT_TRUE(fits.has_value()) << (fits ? "" : fits.error().message());
  }
  auto refused = FromZIP(zipOf(cases[0]), "RCE", "202501", {.maxStoredBytes = 100'000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrStoredTooLarge()));
}

TEST(Reader, Separator) {
  struct Case {
    const char* text;
    char want;
  } cases[] = {
      {"a|b;c\n", '|'},  // tie: "|" first
      {"a;b;c\nd;e\n", ';'},
      {"a,b\tc\td\n", '\t'},
      {"abc\n", '|'},                     // nothing found
      {"\"a;b;c\"|d\n", '|'},             // quoted separators do not count
      {"1\n2\n3\n4\n5\n6;7;8;9\n", '|'},  // only the first five lines count
  };
  for (const auto& c : cases) EXPECT_EQ(detectSeparator(c.text), c.want) << c.text;
}

TEST(Reader, DelimitedRecords) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    const char* text;
    Records want;
  } cases[] = {
      {"a|b\r\n\r\n\nc|d", {{"a", "b"}, {"c", "d"}}},
      {" a |\"b|c\"| d\r\n", {{"a", "b|c", "d"}}},
      {"\"dos\nlíneas\"|x\n", {{"dos\nlíneas", "x"}}},
      {"\"di \"\"hola\"\"\"|x\n", {{"di \"hola\"", "x"}}},
      {"ab\"c|d\n", {{"ab\"c", "d"}}},      // quote inside an unquoted field
      {"\"ab\"c\"|d\n", {{"ab\"c", "d"}}},  // lone quote inside a quoted field
      {"x|\"sin fin", {{"x", "sin fin"}}},
      {"||\n a|b|\n", {{"a", "b", ""}}},                                 // all-empty record dropped
      {"1|2\n3\n", {{"1", "2"}, {"3"}}},                                 // records of different lengths
      {"a\rb| c\r\r\n\td\xC2\xA0|e|", {{"a\rb", "c"}, {"d", "e", ""}}},  // inner CR kept; Unicode blanks trimmed
      {"x|\"q\"\r\ny| z \n", {{"x", "q"}, {"y", "z"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> got;
    for (const sirerow::FieldList& r : parseDelimited(c.text, '|')) got.push_back(r.ToVector());
    EXPECT_EQ(got, c.want) << c.text;

    // A proposal keeps each record without quoted fields as a view of its
    // line: cutting the line again, in order or at random, gives the same.
    auto shared = std::make_shared<sirerow::FieldList::Buffer>();
    shared->text = c.text;
    recordReader reader(shared->text, '|');
    std::vector<std::vector<std::string>> rows;
    while (reader.Next()) {
      const sirerow::FieldList row = reader.Row(shared);
      rows.push_back(row.ToVector());
      for (size_t k = 0; k < row.size(); ++k) EXPECT_EQ(row[k], rows.back()[k]) << c.text;
      EXPECT_EQ(row, sirerow::FieldList::Of(reader.Cells())) << c.text;
    }
    EXPECT_EQ(rows, c.want) << c.text;
  }
}

TEST(Reader, HeaderRule) {
  struct Case {
    std::vector<std::string> record;
    bool header;
  } cases[] = {
      {{"RUC", "x"}, true},        {{"20100000001", "x"}, false}, {{"\"20100000001\"", "x"}, false},
      {{"", "20100000001"}, true}, {{"2010-0001"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeHeader(sirerow::FieldList(c.record)), c.header) << c.record[0];
}

TEST(Items, JSONForms) {
  Preview p = Read("rce_small.zip");
  sirerow::ProposalItem it = p.Items[1];
  auto appendedOf = [](const sirerow::ProposalItem& item) {
    std::string text;
    sirerow::AppendItemJSON(text, item);
    return text;
  };
  std::string appended = appendedOf(it);
  base::Json j = base::Json::parse(appended);
  EXPECT_FALSE(j.contains("draft_row_id"));
  EXPECT_FALSE(j.contains("excluded"));
  EXPECT_FALSE(j.contains("bi_ivap"));
  EXPECT_TRUE(j.contains("descuento_base"));
  EXPECT_EQ(j.begin().key(), "clasif_bienes_servicios");
  EXPECT_EQ(appended, base::EncodeJSON(j));
  EXPECT_NE(appended.find("\\u003cA\\u0026B\\u003e"), std::string::npos);

  it.DraftRowID = "r-1";
  it.Excluded = true;
  it.ExcludedReason = "duplicado";
  appended = appendedOf(it);
  auto back = sirerow::ItemFromJSON(base::Json::parse(appended));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, it);
  EXPECT_EQ(appended.rfind("{\"draft_row_id\":\"r-1\",\"excluded\":true,", 0), 0u);

  // A stored preview (its rows a table, no vouchers) reads back whole, and
  // gives back its vouchers, made again from its items; so does the other
  // form it reads: rows as item objects, book and period told only by the
  // vouchers.
  for (const Preview& stored : {p, Read("rvie_utf8.zip", "RVIE")}) {
    std::string encoded;
    stored.AppendJSON(encoded);
    EXPECT_EQ(encoded.find("comprobantes"), std::string::npos);
    auto read = sirerow::DecodeWithItems(encoded);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->Table);
    auto fromTable = Preview::FromJSON(*read->Doc);
    ASSERT_TRUE(fromTable) << fromTable.error().message();
    fromTable->Items = std::move(read->Items);
    EXPECT_EQ(*fromTable, stored);
    std::string bare;
    stored.AppendJSONWith(nullptr, bare);
    base::Json earlier = base::Json::parse(bare);
    std::vector<std::string> keys;
    for (const auto& [k, v] : earlier.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"file_name", "headers", "rows", "book", "period", "total_rows", "truncated"}));
    EXPECT_EQ(bare, base::EncodeJSON(earlier));
    earlier.erase("book");
    earlier.erase("period");
    earlier["comprobantes"] = base::Json::array();
    for (const auto& c : stored.Comprobantes()) earlier["comprobantes"].push_back(c.ToJSON());
    earlier["items"] = base::Json::parse(sirerow::EncodeItems(stored.Items));
    auto preview = Preview::FromJSON(earlier);
    ASSERT_TRUE(preview.has_value()) << preview.error().message();
    EXPECT_EQ(*preview, stored);
    EXPECT_EQ(preview->Comprobantes(), stored.Comprobantes());
    EXPECT_EQ(preview->Comprobantes().size(), stored.Items.size());
  }

  for (const char* bad : {R"({"fields":"x"})", R"({"excluded":"si"})", R"({"ruc":11})", "[]"}) {
    EXPECT_FALSE(sirerow::ItemFromJSON(base::Json::parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(sirerow::EncodeItems({}), "[]");
}

}  // namespace
}  // namespace qv::sirepreview
