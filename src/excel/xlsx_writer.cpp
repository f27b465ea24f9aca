/*
 * Builds a one-sheet .xlsx package in memory from cells pushed in row and column order. Styles and
 * column widths are set first; Write then calls the caller's fill again and again, and fill adds
 * cells through Text, Number and Blank. Those append XML to xml_, which the ZIP writer drains and
 * compresses in blocks, so the sheet's text is never held whole. Cells belong inside fill, because
 * Write starts xml_ afresh, and styles must be added before Write, because their part is written
 * ahead of the sheet. The first misuse is kept in error_ and makes Write fail.
 */
#include "excel/xlsx_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "archive/zip.h"
#include "base/memory.h"
#include "base/text.h"

namespace qv::excel {

namespace {

// Compared with 0-based indexes, so the last row accepted is 1048575, shown as row 1048576.
constexpr uint32_t kMaxRows = 1048576, kMaxColumns = 16384;
constexpr size_t kBatch = 256 * 1024;  // sheet text gathered before it is compressed

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// "A" for column 0, "AA" for 26; any 32-bit column fits in seven letters.
void appendColumn(std::string& out, uint32_t col) {
  char buf[8];
  int n = 0;
  // Letters come out last first, in a base 26 without a zero digit, hence the c - 1 at each step.
  // Column 27 starts as c = 28: 27 % 26 gives 'B', then c = 1 gives 'A', and the reversed buffer
  // reads "AB". The 64-bit counter keeps the + 1 from wrapping at the largest column.
  for (uint64_t c = uint64_t(col) + 1; c > 0; c = (c - 1) / 26) buf[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += buf[--n];
}

void appendUint(std::string& out, uint64_t v) {
  // The longest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code need not be checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// XML text: markup escaped, and the control characters XML cannot hold
// written as the spreadsheet's "_xHHHH_".
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  // Start of the stretch not yet copied; plain text is appended in whole runs. For "a<b" the '<'
  // flushes "a", adds "&lt;" and moves run to 2, and the last append copies "b".
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up count as plain text and not as negative control
    // characters.
    const auto c = static_cast<unsigned char>(s[i]);
    const bool plain =
        c >= 0x20 ? (c != '&' && c != '<' && c != '>' && !(quotes && c == '"')) : (c == '\t' || c == '\n');
    // A carriage return is not plain, since XML parsers turn it into a newline; it is written as
    // "_x000D_".
    if (plain) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "_x{:04X}_", c);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight hex digits with the alpha fixed at FF; the mask drops whatever the top byte holds, so
// 0x1F4E78 gives "FF1F4E78".
std::string rgb(uint32_t c) { return fmt::format("FF{:06X}", c & 0xFFFFFF); }

// The stored width of a column shown as width characters: the digit width
// of the default font (7 pixels) plus its 5 pixels of padding.
double storedWidth(double width) {
  if (width <= 0) return 0;
  // A width of 10 gives 70 pixels, 75 with the padding, and 75 / 7 = 10.714 is stored.
  return (std::floor(width * 7 + 0.5) + 5) / 7;
}

}  // namespace

// Style 0 exists from the start and means unstyled, so AddStyle's first result is 1.
SheetWriter::SheetWriter(std::string sheetName) : name_(std::move(sheetName)), styles_(1) {}

int SheetWriter::AddStyle(const CellStyle& style) {
  styles_.push_back(style);
  // The position in styles_ is also the style's position among the cellXfs that stylesXml writes,
  // so entries must never be removed or reordered.
  return static_cast<int>(styles_.size() - 1);
}

// Each call becomes its own col element, in call order and without merging.
void SheetWriter::SetColumnWidth(uint32_t col, double width) { widths_.emplace_back(col, width); }

// Does nothing when no row is open, so it serves both the first cell and the end of an empty
// sheet.
void SheetWriter::closeRow() {
  if (row_) xml_ += "</row>";
  row_.reset();
}

// Writes a cell's opening tag up to its attributes and leaves it unclosed: the caller must add
// "/>" or ">" with the content. On misuse it records the error, if it is the first, and still
// writes, since Write discards the result. Rows that are skipped are simply absent from the XML.
void SheetWriter::cell(uint32_t row, uint32_t col, int style) {
  if ((row >= kMaxRows || col >= kMaxColumns) && error_.empty())
    error_ =
        fmt::format("la celda de la fila {}, columna {} está fuera de la hoja", uint64_t(row) + 1, uint64_t(col) + 1);
  if (!row_ || *row_ != row) {
    if (row_ && row < *row_) {
      if (error_.empty()) error_ = fmt::format("fila {} escrita fuera de orden", row + 1);
    }
    closeRow();
    row_ = row;
    nextCol_ = 0;
    xml_ += "<row r=\"";
    appendUint(xml_, uint64_t(row) + 1);
    xml_ += "\">";
  }
  // nextCol_ is the lowest column still free in this row: after column 2 it is 3, so writing
  // column 2 again is refused as well as going back.
  if (col < nextCol_ && error_.empty()) error_ = fmt::format("celda de la fila {} escrita fuera de orden", row + 1);
  nextCol_ = col + 1;
  xml_ += "<c r=\"";
  appendColumn(xml_, col);
  appendUint(xml_, uint64_t(row) + 1);
  // Style 0, a negative one or one never added leaves out the attribute, and the cell takes the
  // default look.
  if (style > 0 && static_cast<size_t>(style) < styles_.size()) {
    xml_ += "\" s=\"";
    appendUint(xml_, static_cast<uint64_t>(style));
  }
  // Closes whichever attribute came last; both the reference and the style leave their quote open.
  xml_ += '"';
}

std::size_t CellChars(std::string_view text) { return base::CountUTF8(text); }

// The text is stored in the cell itself, not in a shared strings part, which would need every text
// known and so prevent streaming rows. The limit counts characters, not UTF-8 bytes.
void SheetWriter::Text(uint32_t row, uint32_t col, std::string_view text, int style) {
  if (CellChars(text) > kMaxCellChars && error_.empty())
    error_ = fmt::format("el texto de la fila {} excede {} caracteres", row + 1, kMaxCellChars);
  cell(row, col, style);
  // Without the preserve mark, a reader may drop white space at either end of the text.
  const bool preserve = !text.empty() && (isBlank(text.front()) || isBlank(text.back()));
  xml_ += preserve ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>";
  appendEscaped(xml_, text, false);
  xml_ += "</t></is></c>";
}

void SheetWriter::Number(uint32_t row, uint32_t col, double value, int style) {
  cell(row, col, style);
  if (!std::isfinite(value)) {  // no number a cell can hold: left empty
    xml_ += "/>";
    return;
  }
  // The shortest digits that read back as the same double.
  char buf[32];
  // std::to_chars ignores the locale, so the decimal mark is a point, and the shortest form of a
  // double takes at most 24 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  xml_ += "><v>";
  xml_.append(buf, r.ptr);
  xml_ += "</v></c>";
}

// Keeps an empty cell in the sheet so that its style, a fill for instance, still shows.
void SheetWriter::Blank(uint32_t row, uint32_t col, int style) {
  cell(row, col, style);
  xml_ += "/>";
}

std::string SheetWriter::stylesXml() const {
  std::string fonts, fills, xfs;
  // The counts start past the built-in entries: font 0, and fills 0 and 1, which spreadsheets
  // reserve. The first coloured style therefore gets fill 2, and fill 0 can stand for no colour.
  size_t nFonts = 1, nFills = 2;
  fonts = "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>";
  fills = "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>";
  xfs = "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
  // Each style adds one font and one xf, but a fill only when it has a colour. The loop starts at
  // 1 because style 0 is the xf written above.
  for (size_t i = 1; i < styles_.size(); ++i) {
    const CellStyle& s = styles_[i];
    fmt::format_to(std::back_inserter(fonts),
                   "<font>{}<sz val=\"{}\"/>{}<name val=\"Calibri\"/><family val=\"2\"/></font>", s.bold ? "<b/>" : "",
                   s.fontSize, s.fontColor ? fmt::format("<color rgb=\"{}\"/>", rgb(*s.fontColor)) : "");
    const size_t font = nFonts++;
    size_t fill = 0;
    if (s.fillColor) {
      fmt::format_to(std::back_inserter(fills),
                     "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"{}\"/><bgColor indexed=\"64\"/>"
                     "</patternFill></fill>",
                     rgb(*s.fillColor));
      fill = nFills++;
    }
    const bool aligned = s.centerHorizontally || s.centerVertically;
    fmt::format_to(std::back_inserter(xfs),
                   "<xf numFmtId=\"{}\" fontId=\"{}\" fillId=\"{}\" borderId=\"0\" xfId=\"0\"{}{}{}", s.numberFormat,
                   font, fill, s.numberFormat ? " applyNumberFormat=\"1\"" : "", " applyFont=\"1\"",
                   fill ? " applyFill=\"1\"" : "");
    // The xf tag is still open here: it closes itself when nothing is centred, otherwise it wraps
    // an alignment element.
    if (!aligned) {
      xfs += "/>";
      continue;
    }
    xfs += " applyAlignment=\"1\"><alignment";
    if (s.centerHorizontally) xfs += " horizontal=\"center\"";
    if (s.centerVertically) xfs += " vertical=\"center\"";
    xfs += "/></xf>";
  }
  return fmt::format(
      "{}<styleSheet xmlns=\"{}\"><fonts count=\"{}\">{}</fonts><fills count=\"{}\">{}</fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"{}\">{}</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
      "builtinId=\"0\"/>"
      "</cellStyles></styleSheet>",
      kXmlHead, kMainNs, nFonts, fonts, nFills, fills, styles_.size(), xfs);
}

// Ends inside an open sheetData, which Write closes after the last row. The cols element has to
// come before sheetData, and may not be empty, hence the check.
std::string SheetWriter::sheetHead() const {
  std::string out = fmt::format(
      "{}<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/>"
      "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>",
      kXmlHead, kMainNs, kRelNs);
  if (!widths_.empty()) {
    out += "<cols>";
    for (const auto& [col, width] : widths_)
      fmt::format_to(std::back_inserter(out), "<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", col + 1,
                     storedWidth(width));
    out += "</cols>";
  }
  out += "<sheetData>";
  return out;
}

base::Result<std::string> SheetWriter::Write(const std::function<bool()>& fill) {
  std::string out;
  // The workbook grows by doubling, on huge pages once large: megabytes
  // appended piecemeal would otherwise be copied and faulted in again and
  // again. Level 1: a report's rows repeat enough that it still shrinks
  // about tenfold, at a fraction of the default level's time.
  archive::Writer zip(
      [&out](std::string_view b) {
        // Reserves the largest of double the capacity, the size needed and 1 MiB, so even a block
        // bigger than the doubled buffer fits after one step.
        if (out.size() + b.size() > out.capacity())
          base::ReserveLarge(out, std::max({out.capacity() * 2, out.size() + b.size(), size_t(1) << 20}));
        out.append(b);
        return base::Status();
      },
      {.level = 1});
  std::string sheetName;
  // The name goes into an attribute, so quotes are escaped too.
  appendEscaped(sheetName, name_, true);
  QV_TRY(zip.AddBytes("[Content_Types].xml",
                      fmt::format("{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                  "<Default Extension=\"rels\" ContentType=\"application/"
                                  "vnd.openxmlformats-package.relationships+xml\"/>"
                                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                                  "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                                  "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                                  "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                                  "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                                  "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
                                  "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>",
                                  kXmlHead)));
  QV_TRY(zip.AddBytes(
      "_rels/.rels",
      fmt::format("{}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"{}/officeDocument\" Target=\"xl/workbook.xml\"/>"
                  "</Relationships>",
                  kXmlHead, kRelNs)));
  QV_TRY(zip.AddBytes("xl/workbook.xml",
                      fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView/></bookViews>"
                                  "<sheets><sheet name=\"{}\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                                  kXmlHead, kMainNs, kRelNs, sheetName)));
  // These ids tie the parts together: rId1 must match the r:id of the sheet element in
  // xl/workbook.xml.
  QV_TRY(zip.AddBytes(
      "xl/_rels/workbook.xml.rels",
      fmt::format("{0}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                  "<Relationship Id=\"rId2\" Type=\"{1}/styles\" Target=\"styles.xml\"/>"
                  "</Relationships>",
                  kXmlHead, kRelNs)));
  QV_TRY(zip.AddBytes("xl/styles.xml", stylesXml()));

  xml_ = sheetHead();
  size_t taken = 0;  // of xml_, already handed over
  bool more = true, done = false;
  // Feeds the ZIP writer: gives up to size bytes of sheet text, and 0 once everything is handed
  // over, which ends the part.
  auto source = [&](char* buf, size_t size) -> base::Result<size_t> {
    // Refills only when less than a full block is left. The used prefix is erased here, once per
    // batch, so the text is not shifted on every call.
    if (more && xml_.size() - taken < size) {
      xml_.erase(0, taken);
      taken = 0;
      // Rows added by the call in which fill returns false are still written. A fill that returns
      // true must in time add text, or this loop does not end.
      while (more && xml_.size() < kBatch) {
        more = fill();
        // Checked after each fill, so text from a misused call never reaches the package.
        if (!error_.empty()) return base::Fail(base::ErrorKind::kInternal, error_);
      }
    }
    // Runs once, when fill has no more rows: closes the last row and the sheet. The done flag
    // keeps later calls from adding the ending again.
    if (!more && !done) {
      closeRow();
      xml_ +=
          "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
          "footer=\"0.3\"/></worksheet>";
      done = true;
    }
    const size_t n = std::min(size, xml_.size() - taken);
    std::memcpy(buf, xml_.data() + taken, n);
    taken += n;
    return n;
  };
  QV_TRY(zip.AddFromSource("xl/worksheets/sheet1.xml", source));
  xml_.clear();
  // Writes the ZIP's central directory, without which the bytes in out are not a readable package.
  QV_TRY(zip.Close());
  return out;
}

}  // namespace qv::excel
