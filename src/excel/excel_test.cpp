/*
 * Builds small xlsx packages in memory and checks what the workbook reader, the XML scanner and
 * the comprobante reader make of them. A test describes sheets as grids of marked strings; parts
 * turns these into XML parts keyed by name, which the test may patch before open serves them
 * through a callback or package zips them for OpenBytes. The read helper goes the whole way, from
 * grids to the comprobantes and metadata of ExcelReader. Expected values rest on the exact shape
 * parts writes, such as split shared strings and style 1 for dates, so a change there moves many
 * tests. Each test builds its own parts and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "archive/zip.h"
#include "excel/reader.h"
#include "excel/xlsx.h"
#include "excel/xml_scan.h"

namespace qv::excel {
namespace {

using Grid = std::vector<std::vector<std::string>>;

// Covers element text and sheet names, which parts puts between double quotes. A double quote
// passes unchanged, so a sheet name used here must not contain one.
std::string esc(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '<')
      o += "&lt;";
    else if (c == '&')
      o += "&amp;";
    else if (c == '>')
      o += "&gt;";
    else
      o += c;
  }
  return o;
}

// Takes a 0-based column and gives its letters. There is no zero digit in this numbering, hence
// the step to 1-based and the c - 1 in each round: 25 becomes 26 and gives Z, while 26 becomes 27,
// gives A, leaves 1 and gives a second A, so AA.
std::string colName(size_t c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// A package's parts for the given sheets. Cells starting with "#" are
// numbers (the rest of the text is the stored value), "@" numbers in a date
// style, "$" shared strings; others are inline strings. Empty cells are
// left out.
std::map<std::string, std::string> parts(const std::vector<std::pair<std::string, Grid>>& sheets) {
  // Relationship ids and part names are both numbered from the sheet's position, starting at 1:
  // the first sheet is rId1 and sheet1.xml. Tests that replace xl/worksheets/sheet1.xml count on
  // this.
  std::map<std::string, std::string> p;
  std::string wb =
      R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<std::string> shared;
  for (size_t i = 0; i < sheets.size(); ++i) {
    wb += "<sheet name=\"" + esc(sheets[i].first) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
          std::to_string(i + 1) + "\"/>";
    rels += "<Relationship Id=\"rId" + std::to_string(i + 1) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
            std::to_string(i + 1) + ".xml\"/>";
    std::string ws =
        R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    const Grid& g = sheets[i].second;
    for (size_t r = 0; r < g.size(); ++r) {
      // An empty row is left out but the numbering goes on, so with {} as the second row the third
      // is still written with r="3" and the reader has to restore the gap.
      if (g[r].empty()) continue;
      ws += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (size_t c = 0; c < g[r].size(); ++c) {
        const std::string& v = g[r][c];
        if (v.empty()) continue;
        std::string ref = colName(c) + std::to_string(r + 1);
        // The text after "#" or "@" goes into the XML unescaped, so it must be a plain number.
        if (v[0] == '#')
          ws += "<c r=\"" + ref + "\"><v>" + v.substr(1) + "</v></c>";
        else if (v[0] == '@')
          ws += "<c r=\"" + ref + "\" s=\"1\"><v>" + v.substr(1) + "</v></c>";
        else if (v[0] == '$') {
          // Equal texts are not merged: each "$" cell adds its own entry, and the cell stores that
          // entry's 0-based index.
          shared.push_back(v.substr(1));
          ws += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared.size() - 1) + "</v></c>";
        } else
          ws += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + esc(v) + "</t></is></c>";
      }
      ws += "</row>";
    }
    ws += "</sheetData></worksheet>";
    p["xl/worksheets/sheet" + std::to_string(i + 1) + ".xml"] = ws;
  }
  rels +=
      R"(<Relationship Id="rS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
  // This target starts at the package root while the one for the shared strings is relative to
  // xl/, so both ways of writing a path are resolved whenever a test reads dates and shared
  // strings.
  rels +=
      R"(<Relationship Id="rT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
  rels += "</Relationships>";
  std::string sst = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // Each shared string is split after its first character and given a phonetic hint: "Texto" is
  // stored as the runs "T" and "exto" plus "x". A reader that took only the first run, or kept the
  // hint, would fail the plainest tests. At least one character must follow the "$", since
  // substr(1) of an empty string throws.
  for (auto& s : shared)
    sst +=
        "<si><r><t>" + esc(s.substr(0, 1)) + "</t></r><r><t>" + esc(s.substr(1)) + "</t></r><rPh><t>x</t></rPh></si>";
  sst += "</sst>";
  p["xl/workbook.xml"] = wb + "</sheets></workbook>";
  p["xl/_rels/workbook.xml.rels"] = rels;
  p["xl/sharedStrings.xml"] = sst;
  // Style indexes count cellXfs from 0, so s="1" is the second xf, whose format 164 is the date
  // pattern declared just before it. Cells without "s" fall to the first, with format 0.
  p["xl/styles.xml"] =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="dd/mm/yyyy;@"/></numFmts><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>)";
  return p;
}

Workbook open(std::map<std::string, std::string> p, WorkbookLimits limits = {}) {
  auto wb = Workbook::Open(
      [p = std::move(p)](std::string_view name) -> base::Result<std::optional<std::string>> {
        auto it = p.find(std::string(name));
        // A part that is not there is a successful answer with no value, not an error; the
        // workbook decides whether it can do without it.
        if (it == p.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
      },
      limits);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so only compiles in
  // functions returning void.
  EXPECT_TRUE(wb.has_value()) << (wb ? "" : wb.error().message());
  return std::move(*wb);
}

ReadResult read(const std::vector<std::pair<std::string, Grid>>& sheets, std::string_view sheet = {}) {
  auto wb = open(parts(sheets));
  auto r = ExcelReader{}.ReadComprobantes(wb, sheet);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // After a failed read the caller gets an empty result, so tests that index comprobantes check
  // the size with ASSERT_EQ first.
  return r ? std::move(*r) : ReadResult{};
}

TEST(Workbook, ReadsStringsNumbersDatesAndDisplay) {
  auto wb = open(parts({{"Hoja1", {{"$Texto", "#12.50", "@45306", "", "  con espacios "}, {}, {"", "#1234567"}}}}));
  ASSERT_EQ(wb.SheetNames(), std::vector<std::string>{"Hoja1"});
  auto rows = wb.Rows("Hoja1");
  ASSERT_TRUE(rows);
  // Three rows although only two are in the XML: the empty second row comes back in its place, so
  // positions still match row numbers.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"Texto", "12.50", "45306", "", "  con espacios "}));
  EXPECT_TRUE((*rows)[1].empty());
  EXPECT_EQ((*rows)[2], (std::vector<std::string>{"", "1234567"}));
  // Rows gives the value as stored, CellDisplay as the cell's format shows it: 12.50 becomes 12.5
  // and the serial 45306 becomes 15/01/2024.
  EXPECT_EQ(*wb.CellDisplay("Hoja1", "A1"), "Texto");
  EXPECT_EQ(*wb.CellDisplay("Hoja1", "B1"), "12.5");
  EXPECT_EQ(*wb.CellDisplay("Hoja1", "C1"), "15/01/2024");
  // A cell missing from an existing sheet reads as empty text, whereas an unknown sheet or a
  // reference that does not parse is an error.
  EXPECT_EQ(*wb.CellDisplay("Hoja1", "D1"), "");
  EXPECT_FALSE(wb.CellDisplay("Otra", "A1"));
  EXPECT_FALSE(wb.CellDisplay("Hoja1", "1A"));
}

TEST(Workbook, CapsCellsIncludingGaps) {
  auto p = parts({{"Hoja1", {{"a", "b", "c"}}}});
  WorkbookLimits small{.maxCells = 2};
  auto wb = open(p, small);
  // The workbook itself opens, which the helper checks; the limit of 2 only bites when the three
  // cells are read.
  EXPECT_FALSE(wb.Rows("Hoja1"));
  // One cell at the sheet's far corner must not allocate the whole grid.
  p["xl/worksheets/sheet1.xml"] =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1048576"><c r="XFD1048576"><v>1</v></c></row></sheetData></worksheet>)";
  // Column XFD is the 16384th, so filling the gaps before this single cell would take 16384 x
  // 1048576, about 17 thousand million cells. The limit has to count the gaps before they are
  // allocated.
  auto far = open(p, WorkbookLimits{.maxCells = 1000});
  auto rows = far.Rows("Hoja1");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("máximo"), std::string::npos);
}

// Sheets as other writers put them: prefixed names, references, CDATA,
// comments, self-closing cells, cells and rows without "r", line ends,
// inline strings with runs and phonetic hints, values of other types.
TEST(Workbook, ReadsSheetXMLAsWritten) {
  auto p = parts({{"Hoja1", {}}});
  // Three entries, though uniqueCount claims 99999999: index 0 is "A&B ññ", index 1 joins two runs
  // into "uno dos" without the phonetic text, and index 2 is empty.
  p["xl/sharedStrings.xml"] =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<x:sst xmlns:x=\"urn:s\" uniqueCount=\"99999999\">"
      "<x:si><x:t>A&amp;B &#241;&#xF1;</x:t></x:si><!-- hint --><x:si><x:r><x:rPr/><x:t>uno</x:t></x:r>"
      "<x:r><x:t xml:space=\"preserve\"> dos</x:t></x:r><x:rPh><x:t>ignorado</x:t></x:rPh></x:si><x:si><x:t/></x:si>"
      "</x:sst>";
  // Positions have to be worked out where "r" is missing: the cell after A1 is B1, and the row
  // after row 1 is row 2. D1 points at shared string 7, which does not exist.
  p["xl/worksheets/sheet1.xml"] =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY x \"y\">]><x:worksheet xmlns:x=\"urn:s\">"
      "<x:dimension ref=\"A1:D3\"/><x:sheetData>"
      "<x:row r=\"1\" spans=\"1:4\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c><x:c t=\"s\"><x:v>1</x:v></x:c>"
      "<x:c r=\"C1\" s=\"1\"><x:f>B1*2</x:f><x:v>45306</x:v></x:c><x:c r=\"D1\" t=\"s\"><x:v>7</x:v></x:c></x:row>"
      "<x:row><x:c r=\"B2\" "
      "t='inlineStr'><x:is><x:r><x:t>l\xC3\xADnea\r\nuna</x:t></x:r><x:r><x:t><![CDATA[<2>]]></x:t>"
      "</x:r></x:is></x:c><x:c r=\"C2\"/><x:c r=\"D2\" t=\"b\"><x:v>1</x:v></x:c></x:row>"
      "<x:row r=\"3\"><x:c r=\"A3\" t=\"str\"><x:v>&lt;f&gt;</x:v></x:c><x:c r=\"B3\" t=\"e\"><x:v>#N/A</x:v></x:c>"
      "<x:c r=\"C3\" t=\"s\"><x:v>2</x:v></x:c><x:c r=\"D3\"><x:v>0.5</x:v></x:c></x:row>"
      "</x:sheetData><x:mergeCells count=\"1\"><x:mergeCell ref=\"A1:B1\"/></x:mergeCells></x:worksheet>";
  auto wb = open(p);
  auto rows = wb.Rows("Hoja1");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // D1 is absent here: its missing shared string reads as empty, and empty cells at the end of a
  // row are dropped. C1 gives the value stored beside its formula.
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"A&B ññ", "uno dos", "45306"}));
  // A2 was never written and C2 is self-closing, yet both keep their places because D2 follows.
  // The line end \r\n is read as \n, as XML requires, and the CDATA text joins the run before it.
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"", "línea\nuna<2>", "", "1"}));
  EXPECT_EQ((*rows)[2], (std::vector<std::string>{"<f>", "#N/A", "", "0.5"}));
  auto shown = wb.ShownRows("Hoja1");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)[0][2], "15/01/2024");
  // The boolean is stored as 1 and only its shown form is TRUE.
  EXPECT_EQ((*shown)[1][3], "TRUE");
  EXPECT_EQ(*wb.CellDisplay("Hoja1", "B2"), "línea\nuna<2>");
  EXPECT_EQ(*wb.StoredRows("Hoja1"), 3u);

  // Broken XML is refused with the part's name, also in the shared strings.
  struct Broken {
    const char* part;
    // In order: a cell left open when its row ends, a document that stops with elements still
    // open, an attribute whose quote never closes, and a text left open inside a shared string.
    std::string xml;
  } broken[] = {
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>1</v></row></sheetData></worksheet>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s><v>1</v></c>"},
      {"xl/sharedStrings.xml", "<sst><si><t>a</si></sst>"},
  };
  for (const auto& b : broken) {
    auto q = parts({{"Hoja1", {{"x"}}}});
    q[b.part] = b.xml;
    auto w = Workbook::Open([q](std::string_view name) -> base::Result<std::optional<std::string>> {
      auto it = q.find(std::string(name));
      if (it == q.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    });
    // The damage may be noticed on opening or on reading the rows; whichever error comes first is
    // examined.
    base::Error err;
    if (!w)
      err = w.error();
    else if (auto r = w->Rows("Hoja1"); !r)
      err = r.error();
    // The person reads what to do; the part and the reader's words stay for the log.
    EXPECT_NE(err.message().find("ábralo en Excel, guárdelo de nuevo como .xlsx"), std::string::npos)
        << b.xml << " -> " << err.message();
    // The advice contains ".xlsx", which does not match ".xml", so a hit here means a part's name
    // has reached the user's text. That name belongs in the wrapped error, checked next.
    EXPECT_EQ(err.message().find(".xml"), std::string::npos) << err.message();
    EXPECT_NE(err.Unwrap().message().find(std::string("XML inválido en ") + b.part), std::string::npos)
        << b.xml << " -> " << err.Unwrap().message();
  }
}

// Every token and text the scanner gives, as one line each.
std::string scanAll(XmlScanner& x) {
  // The transcript lets two scans be compared as strings. An error ends it with the scanner's
  // message, so failures are compared as well.
  std::string out, scratch;
  while (true) {
    auto t = x.Next();
    if (!t) return out + "error: " + t.error().message();
    if (*t == XmlScanner::Token::kEof) return out;
    if (*t == XmlScanner::Token::kEnd) {
      out += "/" + std::string(x.Name()) + "\n";
      continue;
    }
    out += std::string(x.Name()) + " a=" + std::string(x.Attr("a", scratch).value_or("-")) + "\n";
    if (x.Name() == "p") {
      // Text comes from PlainChildText when it applies and from AppendText otherwise, so documents
      // with both kinds of "p" exercise both.
      if (auto plain = x.PlainChildText("v")) {
        out += "plain " + std::string(*plain) + "\n";
      } else if (auto st = x.AppendText(out); !st) {
        return out + "error: " + st.error().message();
      }
      out += "\n";
    } else if (x.Name() == "skip") {
      if (auto st = x.Skip(); !st) return out + "error: " + st.error().message();
    }
  }
}

// A document read as a stream gives what it gives read whole, whichever
// bytes fall at the window's edges: tags, attributes, texts with
// references, CDATA, comments, long texts and skipped elements.
TEST(XmlScanner, StreamReadsAsWhole) {
  std::string doc = "<?xml version=\"1.0\"?><root>";
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    doc += "<e a=\"v&amp;" + n + "\">";
    switch (i % 5) {
      case 0:
        doc += "<p><v>" + n + "</v></p>";
        break;
      case 1:
        doc += "<p>t&lt;" + n + "<![CDATA[<c>" + n + "]]><!-- x --></p>";
        break;
      case 2:
        doc += "<skip><a><b/>" + std::string(i % 300, 'k') + "</a></skip>";
        break;
      case 3:
        // Every thousandth element, starting with 3, carries 200000 characters: 20 of them among
        // the 20000, about 4 MB in all. The rest of this case has 7.
        doc += "<p>" + std::string(i % 1000 == 3 ? 200000 : 7, 'x') + "&#241;</p>";
        break;
      default:
        doc += "<x:q a='" + n + "'/>";
        break;
    }
    doc += "</e>";
  }
  doc += "</root>";
  XmlScanner whole(doc);
  const std::string want = scanAll(whole);
  ASSERT_EQ(want.find("error"), std::string::npos);
  // The step caps the bytes handed over per call. With 1 the input can break after any byte, 7
  // drifts across tags and references, and with the largest the scanner's own request size is
  // usually what counts.
  for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    size_t at = 0;
    XmlScanner streamed([&](char* buf, size_t n) -> base::Result<size_t> {
      // Once the document is used up k is 0, which is how the end of the input is told.
      const size_t k = std::min({n, step, doc.size() - at});
      std::memcpy(buf, doc.data() + at, k);
      at += k;
      return k;
    });
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both transcripts, several
    // megabytes each, on a mismatch.
    EXPECT_TRUE(scanAll(streamed) == want) << step;
  }
  // A broken document fails the same way, its byte counted from the start.
  const std::string broken = doc.substr(0, doc.size() / 2) + "<e a=\"1></root>";
  XmlScanner brokenWhole(broken);
  size_t at = 0;
  XmlScanner brokenStream([&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min(n, broken.size() - at);
    std::memcpy(buf, broken.data() + at, k);
    at += k;
    return k;
  });
  const std::string a = scanAll(brokenWhole), b = scanAll(brokenStream);
  // Without this, two scans that both missed the damage would count as equal and pass.
  EXPECT_NE(a.find("error"), std::string::npos);
  EXPECT_TRUE(a == b) << a.substr(a.size() - 200) << "\n---\n" << b.substr(b.size() - 200);
}

std::string package(const std::map<std::string, std::string>& p) {
  std::vector<std::pair<std::string, std::string>> entries(p.begin(), p.end());
  return archive::ZipEntries(entries).value();
}

// The rows a sheet declares size what is built from it; a sheet that
// declares none, or a reference that does not read, is counted instead.
TEST(Workbook, RowsHintTakesTheDeclaredDimensionOrCounts) {
  // Two rows are really there, a number no usable dimension below declares, so a result of 2 can
  // only come from counting.
  const std::string rows = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>";
  const struct {
    std::string head;
    size_t want;
  } cases[] = {
      {"<dimension ref=\"A1:H100001\"/>", 100001},
      {"<x:dimension ref='B7'/>", 7},
      {"<dimension ref=\"$A$1:$C$40\"/>", 40},
      {"", 2},                                  // none: counted
      {"<dimension ref=\"A1:C\"/>", 2},         // no row
      {"<dimension ref=\"A1:C2000000\"/>", 2},  // past Excel's last row
      {"<dimension ref=\"A1:C0\"/>", 2},
      {"<dimension/>", 2},
  };
  for (const auto& c : cases) {
    auto p = parts({{"Hoja1", {}}});
    // The second dimension comes after sheetData and would give 9; it must not be taken for the
    // sheet's own. The first case declares 100001 over two rows and is taken at its word.
    p["xl/worksheets/sheet1.xml"] = "<worksheet xmlns=\"urn:s\" xmlns:x=\"urn:s\">" + c.head + "<sheetData>" + rows +
                                    "</sheetData><ignoredErrors><dimension ref=\"A1:A9\"/></ignoredErrors></worksheet>";
    auto wb = open(p);
    auto hint = wb.RowsHint("Hoja1");
    ASSERT_TRUE(hint) << c.head;
    EXPECT_EQ(*hint, c.want) << c.head;
  }
  auto p = parts({{"Hoja1", {}}});
  EXPECT_FALSE(open(p).RowsHint("Otra"));
}

// A sheet of many rows is read as a stream, every row as written; one that
// inflates far past what its package holds is refused before it is read.
TEST(Workbook, ReadsSheetsAsStreamsWithinABudget) {
  Grid g;
  // The 30000 "$" cells hold only 50 different texts but make 30000 shared entries, since parts
  // does not merge them.
  for (int r = 0; r < 30000; ++r)
    g.push_back({"$s" + std::to_string(r % 50), "#" + std::to_string(r * 3), "a&b <" + std::to_string(r) + ">"});
  auto wb = Workbook::OpenBytes(package(parts({{"Hoja1", g}})));
  ASSERT_TRUE(wb) << wb.error().message();
  size_t rows = 0;
  // The row number passed in is 1-based, hence row - 1. The expected cells drop the "#" and "$"
  // markers, while the inline text has none to drop and must come back unescaped.
  auto st = wb->EachRow("Hoja1", [&](size_t row, std::vector<std::string>& cells) {
    const std::vector<std::string> want = {g[row - 1][0].substr(1), g[row - 1][1].substr(1), g[row - 1][2]};
    EXPECT_EQ(cells, want) << row;
    ++rows;
    return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rows, g.size());
  EXPECT_EQ(*wb->StoredRows("Hoja1"), g.size());

  // 80 MB of blanks in a package of a few hundred kilobytes.
  auto p = parts({{"Hoja1", {{"x"}}}});
  std::string& sheet = p["xl/worksheets/sheet1.xml"];
  sheet.insert(sheet.find("</sheetData>"), std::string(size_t{80} << 20, ' '));
  const std::string bomb = package(p);
  // Makes sure the package really is small: under 1 MB for a sheet that inflates to more than 80
  // MB.
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  auto opened = Workbook::OpenBytes(bomb);
  // Opening succeeds, because the size of a sheet only matters once its rows are asked for.
  ASSERT_TRUE(opened) << opened.error().message();
  auto refused = opened->EachRow("Hoja1", [](size_t, std::vector<std::string>&) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("xl/worksheets/sheet1.xml excede el tamaño máximo permitido (64 MB)"),
            std::string::npos)
      << refused.error().message();
  // Given more room, the same package is read.
  WorkbookLimits roomy;
  // 128 MB is above the 80 MB of the sheet, so the same bytes now pass; the refusal came from the
  // budget and not from the content.
  roomy.minInflated = uint64_t(128) << 20;
  auto read = Workbook::OpenBytes(bomb, roomy);
  ASSERT_TRUE(read);
  auto whole = read->EachRow("Hoja1", [](size_t, std::vector<std::string>&) { return true; });
  EXPECT_TRUE(whole) << whole.error().message();
}

TEST(Workbook, MissingWorkbookPartFails) {
  auto wb = Workbook::Open(
      [](std::string_view) -> base::Result<std::optional<std::string>> { return std::optional<std::string>(); });
  EXPECT_FALSE(wb);
}

TEST(ExcelReader, LayoutsByWordInSheetName) {
  // Columns are 1-based, so RUC in column 9 is index 8 of a grid row; 0 stands where the layout
  // gives no column.
  struct Case {
    std::string name;
    int first, ruc, tipo, serie, numero, fecha, monto;
    std::string libro, cRuc, cPeriodo;
  };
  // The names show which word wins. "Comprobantes RVIE" holds two and gets the plain columns from
  // row 2, not the RVIE ones from row 8; "RXH cpe" and "rxh" differ in nearly every column. Case
  // and outer spaces do not matter for the match, though SheetName keeps the name as given.
  for (const auto& c : std::vector<Case>{
           {"Comprobantes RVIE", 2, 1, 2, 3, 4, 0, 0, "2", "", ""},
           {"Reporte RVIE", 8, 9, 15, 16, 17, 10, 24, "1", "E2", "K6"},
           {"RXH cpe", 8, 21, 15, 16, 18, 11, 27, "2", "E2", "K6"},
           {"  rxh ", 8, 11, 6, 7, 8, 5, 18, "2", "", "A2"},
           {"LIQ", 8, 5, 6, 7, 8, 0, 0, "2", "E2", "K6"},
           {"Hoja1", 2, 1, 2, 3, 4, 0, 0, "1", "", ""},
       }) {
    auto l = GetMappingForSheet(c.name);
    EXPECT_EQ(l.SheetName, c.name);
    EXPECT_EQ(l.FirstDataRow, c.first) << c.name;
    EXPECT_EQ(
        std::vector<int>({l.ColRUC, l.ColTipo, l.ColSerie, l.ColNumero, l.ColFecha, l.ColMonto, l.ColRazonSocial}),
        std::vector<int>({c.ruc, c.tipo, c.serie, c.numero, c.fecha, c.monto, 0}))
        << c.name;
    EXPECT_EQ(l.Libro, c.libro) << c.name;
    EXPECT_EQ(l.CellEmpresaRUC, c.cRuc) << c.name;
    EXPECT_EQ(l.CellPeriodo, c.cPeriodo) << c.name;
  }
}

TEST(ExcelReader, DefaultLayoutInfersTypesAndNormalises) {
  auto r = read({{"Hoja1",
                  {{"x"},
                   {"20100070970", "", " f001 ", "00012"},
                   {"20100070970", "7", "FC01", "#12.0"},
                   {"20100070970", "F7", "BD01", "1,234"},
                   {"20100070970", "", "E001", "5"},
                   {"20100070970", "", "X001", "6"},
                   {"20100070970", "", "", "7"},
                   {"", "", "T001", "8"}}}});
  EXPECT_EQ(r.metadata, (Metadata{{"hoja", "Hoja1"}}));
  // Seven data rows give six comprobantes, as only the one without a series is dropped; a missing
  // RUC or an unknown type does not drop a row.
  ASSERT_EQ(r.comprobantes.size(), 6u);
  auto& c = r.comprobantes;
  // An empty type is inferred from the series: F001 gives 01, E001 gives 02 and T001 gives 09,
  // while X001 gives none and leaves two hyphens together in the ID. The number loses its zeros,
  // decimals and thousands comma: 00012 and 12.0 become 12, and 1,234 becomes 1234.
  EXPECT_EQ(c[0].ID, "20100070970-01-F001-12");
  EXPECT_EQ(c[0].Libro, "1");
  EXPECT_EQ(c[0].RowIndex, 2);
  EXPECT_EQ(c[0].SheetName, "Hoja1");
  EXPECT_EQ(c[1].ID, "20100070970-07-FC01-12");
  // A type that is given is normalised: "F7" ends up as 07, like the plain "7" above.
  EXPECT_EQ(c[2].ID, "20100070970-07-BD01-1234");
  EXPECT_EQ(c[3].Tipo, "02");
  EXPECT_EQ(c[4].Tipo, "");
  EXPECT_EQ(c[4].ID, "20100070970--X001-6");
  // The row without series is skipped and its number is not reused.
  EXPECT_EQ(c[5].RowIndex, 8);
  EXPECT_EQ(c[5].ID, "-09-T001-8");
  EXPECT_TRUE(c[5].Moneda.empty());
}

TEST(ExcelReader, RvieSheetReadsMetadataAndFixedColumns) {
  Grid g(9);
  // This is E1; the next two are E2 and K6, the cells the RVIE layout names for RUC and period.
  // The trailing no-break space goes, but the two spaces inside the name stay.
  g[0] = {"", "", "", "", "$EMPRESA  SAC\xC2\xA0"};
  g[1] = {"", "", "", "", "RUC: 20512345678"};
  g[5] = {"", "", "", "", "", "", "", "", "", "", "Periodo 202403"};
  // Index 7 is row 8, the layout's first data row, and 24 cells are just enough to reach the
  // amount in column 24.
  g[7] = std::vector<std::string>(24);
  g[7][8] = "20100070970";
  g[7][9] = "@45306";
  g[7][14] = "1";
  g[7][15] = "F001";
  g[7][16] = "#123";
  g[7][23] = "#1180.5";
  auto r = read({{"Hoja1", {{"x"}}}, {"Reporte RVIE", g}});
  // Only the digits are taken from "RUC: 20512345678" and "Periodo 202403". The sheet was picked
  // without being named, although it is the second one.
  EXPECT_EQ(
      r.metadata,
      (Metadata{
          {"hoja", "Reporte RVIE"}, {"ruc", "20512345678"}, {"razon_social", "EMPRESA  SAC"}, {"periodo", "202403"}}));
  ASSERT_EQ(r.comprobantes.size(), 1u);
  auto& c = r.comprobantes[0];
  EXPECT_EQ(c.ID, "20100070970-01-F001-123");
  EXPECT_EQ(c.FechaEmision, "45306");  // the stored serial, not the shown date
  EXPECT_EQ(c.Monto, "1180.5");
  EXPECT_EQ(c.Libro, "1");
  EXPECT_EQ(c.RowIndex, 8);
  EXPECT_EQ(c.RazonSocial, "EMPRESA  SAC");
  EXPECT_EQ(c.EmpresaRUC, "20512345678");
  EXPECT_EQ(c.Periodo, "202403");
}

TEST(ExcelReader, HeaderRowOverridesLayout) {
  // Row 2 has "Serie" but no number heading: not a header.
  auto h = read({{"Comprobantes",
                  {{"Listado"},
                   {"Serie", "Otro"},
                   {"Tipo", "SERIE", "NÚMERO", "RUC Emisor", "Fecha", "Importe Total", "RAZÓN Social"},
                   {"1", "F001", "10", "20100070970", "2024-01-15", "118.00", "ACME SAC"}}}});
  ASSERT_EQ(h.comprobantes.size(), 1u);
  auto& c = h.comprobantes[0];
  // The header is row 3, so data starts at row 4 whatever the layout says. Headings match in any
  // order, with or without capitals and accents.
  EXPECT_EQ(c.RowIndex, 4);
  EXPECT_EQ(c.ID, "20100070970-01-F001-10");
  EXPECT_EQ(c.FechaEmision, "2024-01-15");
  EXPECT_EQ(c.Monto, "118.00");
  EXPECT_EQ(c.RazonSocial, "ACME SAC");
  // Not from the header: it still comes from the layout chosen by the sheet's name.
  EXPECT_EQ(c.Libro, "2");
}

TEST(ExcelReader, ChoosesSheet) {
  std::vector<std::pair<std::string, Grid>> sheets = {
      {"Hoja1", {{"x"}}}, {"VENTAS", {{"x"}}}, {"Reporte CPE", {{"x"}}}};
  EXPECT_EQ(read(sheets, "ventas").metadata["hoja"], "VENTAS");
  // A name that is not found falls back to the same choice as no name at all, here "Reporte CPE"
  // although it is last. Only when no sheet name is recognised does the first sheet win, as in the
  // last case.
  EXPECT_EQ(read(sheets, "compras").metadata["hoja"], "Reporte CPE");
  EXPECT_EQ(read(sheets).metadata["hoja"], "Reporte CPE");
  EXPECT_EQ(read({{"Hoja1", {{"x"}}}, {"Otra", {}}}, "nada").metadata["hoja"], "Hoja1");
}

TEST(ExcelReader, NoSheetsFails) {
  auto p = parts({});
  // A workbook without sheets opens normally; it is the reader that refuses it, with a message
  // meant for the user.
  auto wb = open(p);
  auto r = ExcelReader{}.ReadComprobantes(wb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "el archivo Excel no contiene hojas");
}

TEST(ExcelReader, CleanCellValue) {
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \xA0 would swallow the F0 or 01 after it.
  EXPECT_EQ(CleanCellValue(" \xC2\xA0"
                           "F0\xC2\xA0"
                           "01 \t"),
            "F001");
}

}  // namespace
}  // namespace qv::excel
