/*
 * Turns layout calls in millimetres into libharu page operations and hands back the finished PDF
 * as a byte string. Cell text is encoded to single bytes first, and measuring, wrapping and
 * drawing then all work on those bytes. The setters only record state in the writer; a drawing
 * call passes it to the page through the Impl helpers, which skip settings already in force. Cells
 * go through cellEncoded, which may open a new page first and holds back text containing the
 * page-count alias. Output draws those held texts after the last footer and then serialises the
 * document.
 */
#include "pdfwriter/pdf_writer.h"

#include <fmt/format.h>
#include <hpdf.h>

#include <array>
#include <map>

#include "base/text.h"

namespace qv::pdfwriter {
namespace {

// PDF user space counts 72 points to the inch of 25.4 mm, so the 210 mm side of A4 becomes about
// 595.28 points.
constexpr double kPtPerMm = 72.0 / 25.4;
// A4 in millimetres.
constexpr double kA4Short = 210.0, kA4Long = 297.0;
// Inner blank between a cell's edge and left- or right-aligned text.
constexpr double kCellMargin = 1.0;

// Document information (title, author, creator) is written in the PDF's own
// text encoding, which differs from Windows-1252 only in 0x80..0xA0.
constexpr std::array<char32_t, 33> kPdfDocHigh = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0,      0x20AC};

// UTF-8 to the PDF's own text encoding.
std::string encodePdfDoc(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = base::NextUTF8(s, i);
    if (cp == 0xA0) cp = ' ';  // that byte is the euro sign here
    // ASCII and the upper Latin-1 range keep their code as the byte. Control characters, tab and
    // line break included, fall through to the replacement.
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA1 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char byte = replacement;
    for (size_t k = 0; k < kPdfDocHigh.size(); ++k) {
      // The index is the byte's offset from 0x80: U+2022 at 0 gives 0x80, U+20AC at 32 gives 0xA0.
      // The zero entry marks an unassigned byte and is skipped, or a NUL character would match it.
      if (kPdfDocHigh[k] != 0 && kPdfDocHigh[k] == cp) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

const char* fontName(FontStyle s) {
  switch (s) {
    case FontStyle::kBold:
      return "Helvetica-Bold";
    case FontStyle::kItalic:
      return "Helvetica-Oblique";
    case FontStyle::kRegular:
      break;
  }
  return "Helvetica";
}

// Glyph widths (thousandths of the font size) of every Windows-1252 byte in
// each style, read once from the library's core-font metrics.
using WidthTable = std::array<double, 256>;
// Indexed by style, then by byte. The function-local static is built on the first call from a
// temporary document, so measuring does not depend on any writer's own document.
const std::array<WidthTable, 3>& widthTables() {
  static const std::array<WidthTable, 3> tables = [] {
    std::array<WidthTable, 3> t{};
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    // The loop casts 0 to 2 to FontStyle, so the order of that enum must match every array indexed
    // by style.
    for (int s = 0; s < 3; ++s) {
      HPDF_Font font = doc ? HPDF_GetFont(doc, fontName(static_cast<FontStyle>(s)), "WinAnsiEncoding") : nullptr;
      for (int c = 0; c < 256; ++c) {
        HPDF_BYTE b = static_cast<HPDF_BYTE>(c);
        // Without metrics (never expected) every glyph counts half an em.
        t[s][c] = font ? HPDF_Font_TextWidth(font, &b, 1).width : 500.0;
      }
    }
    if (doc) HPDF_Free(doc);
    return t;
  }();
  return tables;
}

}  // namespace

std::string EncodeWinAnsi(std::string_view s, char replacement) {
  std::string out = base::UTF8ToWindows1252(s, replacement);
  // Control characters would print as nothing: blanks stay blanks, line
  // breaks stay for wrapping cells, the rest is marked.
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative; the test for c >= 0 below keeps
    // accented letters from being taken for control characters.
    if (c == '\t' || c == '\r')
      c = ' ';
    else if ((c >= 0 && c < 0x20 && c != '\n') || c == 0x7F)
      c = replacement;
  }
  return out;
}

// The bytes that stand for the glyphs of the other core fonts in encoded
// text: Windows-1252 leaves them undefined, so no other text holds them.
constexpr unsigned char kMinusByte = 0x81;  // Symbol "minus", code 0x2D
constexpr unsigned char kCheckByte = 0x8D;  // ZapfDingbats "a19", code 0x33
// widthTables covers only the Helvetica styles, so these two glyphs carry fixed widths. At 10 pt
// the minus advances 5.49 pt, about 1.94 mm.
constexpr double kMinusWidth = 549;         // thousandths of the font size
constexpr double kCheckWidth = 755;

// A cell whose text holds the page-count alias: drawn once the count is known.
struct DeferredText {
  // Zero-based index into Impl::pages, not the page number.
  size_t page;
  double x, y, w, h;
  // Already encoded, with the alias still in it; alignment waits until the real number is in
  // place.
  std::string text;
  Align align;
  FontStyle style;
  double size_pt;
  Rgb color;
};

struct PdfWriter::Impl {
  // Lets the static error callback reach the writer. The writer cannot be copied, so the pointer
  // holds for the life of the Impl.
  PdfWriter* owner = nullptr;
  HPDF_Doc doc = nullptr;
  // Indexed by FontStyle.
  std::array<HPDF_Font, 3> fonts{};
  HPDF_Font symbol = nullptr, dingbats = nullptr;  // loaded on first use
  std::vector<HPDF_Page> pages;
  // The handles belong to the document and are released with it.
  std::map<std::string, HPDF_Image, std::less<>> images;
  std::vector<DeferredText> deferred;
  // What the current page's content stream already has in force, so that
  // settings are written only when they change.
  HPDF_Font page_font = nullptr;
  // The -1 values here and below match no real setting, so the first use on a page always writes
  // it.
  double page_size = -1;
  Rgb page_fill{-1, -1, -1}, page_stroke{-1, -1, -1};
  double page_lw = -1;

  // The library calls this with the Impl given to HPDF_New. It records the error and returns, so
  // the failing call comes back to its caller and drawing goes on; Output reports the error at the
  // end.
  static void HPDF_STDCALL onError(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    static_cast<Impl*>(user_data)->owner->fail(
        fmt::format("error del escritor PDF 0x{:04X} (detalle {})", error_no, detail_no));
  }

  HPDF_Page page() const { return pages.empty() ? nullptr : pages.back(); }
  void forgetPageState() {
    page_font = nullptr;
    page_size = -1;
    page_fill = page_stroke = Rgb{-1, -1, -1};
    page_lw = -1;
  }
  void useFont(HPDF_Page p, FontStyle style, double size_pt) {
    useFontObject(p, fonts[static_cast<int>(style)], size_pt);
  }
  // Both text and symbol fonts must be set through here. A direct library call would leave the
  // remembered font stale, and a later run could be drawn in the wrong one.
  void useFontObject(HPDF_Page p, HPDF_Font f, double size_pt) {
    if (f != page_font || size_pt != page_size) {
      HPDF_Page_SetFontAndSize(p, f, static_cast<HPDF_REAL>(size_pt));
      page_font = f;
      page_size = size_pt;
    }
  }
  void useFill(HPDF_Page p, Rgb c) {
    if (c != page_fill) {
      // The library takes colour components from 0 to 1, so 255 becomes 1.0.
      HPDF_Page_SetRGBFill(p, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
      page_fill = c;
    }
  }
  void useStroke(HPDF_Page p, Rgb c, double lw_mm) {
    if (c != page_stroke) {
      HPDF_Page_SetRGBStroke(p, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
      page_stroke = c;
    }
    // Compared in millimetres as given and converted only when written.
    if (lw_mm != page_lw) {
      HPDF_Page_SetLineWidth(p, static_cast<HPDF_REAL>(lw_mm * kPtPerMm));
      page_lw = lw_mm;
    }
  }
};

PdfWriter::PdfWriter(Orientation orientation) : impl_(std::make_unique<Impl>()) {
  // Set before HPDF_New, because the callback registered there goes through owner.
  impl_->owner = this;
  page_w_ = orientation == Orientation::kPortrait ? kA4Short : kA4Long;
  page_h_ = orientation == Orientation::kPortrait ? kA4Long : kA4Short;
  impl_->doc = HPDF_New(Impl::onError, impl_.get());
  if (!impl_->doc) {
    fail("no se pudo crear el documento PDF");
    // The writer stays usable with a null document: the error is kept, and later calls check for
    // the missing document or page.
    return;
  }
  HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
  for (int s = 0; s < 3; ++s) {
    impl_->fonts[s] = HPDF_GetFont(impl_->doc, fontName(static_cast<FontStyle>(s)), "WinAnsiEncoding");
  }
}

PdfWriter::~PdfWriter() {
  // Frees the pages, fonts and images too. It runs while impl_ still exists, which the error
  // callback needs.
  if (impl_->doc) HPDF_Free(impl_->doc);
}

double PdfWriter::PageHeight() const { return page_h_; }

void PdfWriter::fail(std::string message) {
  // The first error wins, since later ones are often just its consequences.
  if (error_.ok()) error_ = base::Error::New(base::ErrorKind::kInternal, std::move(message));
}

std::string PdfWriter::encode(std::string_view utf8) const {
  std::string owned;
  // The transformed text is stored in owned because utf8 is only a view and must point at
  // something that outlives this line.
  if (transform_) utf8 = owned = transform_(utf8);
  if (!core_symbols_) return EncodeWinAnsi(utf8, replacement_);
  std::string out;
  size_t start = 0;
  // Both special characters take three bytes in UTF-8, so a three-byte window finds them.
  for (size_t i = 0; i + 3 <= utf8.size(); ++i) {
    const std::string_view three = utf8.substr(i, 3);
    char marker = 0;
    if (three == "\u2212") marker = static_cast<char>(kMinusByte);
    if (three == "\u2713") marker = static_cast<char>(kCheckByte);
    if (!marker) continue;
    // The plain text before the marker is encoded on its own, so the marker byte never goes
    // through EncodeWinAnsi. For "5−3" this adds "5", then 0x81, and the tail after the loop adds
    // "3": three bytes in all.
    out += EncodeWinAnsi(utf8.substr(start, i - start), replacement_);
    out += marker;
    start = i + 3;
    i += 2;
  }
  out += EncodeWinAnsi(utf8.substr(start), replacement_);
  return out;
}

// Depends on the current style and symbol setting, so text must be measured with the same settings
// it is drawn with.
double PdfWriter::glyphWidth(unsigned char c) const {
  if (core_symbols_ && c == kMinusByte) return kMinusWidth;
  if (core_symbols_ && c == kCheckByte) return kCheckWidth;
  return widthTables()[static_cast<int>(style_)][c];
}

void PdfWriter::SetMargins(double left, double top, double right) {
  // The current position does not move; the new left and top margins count from the next page or
  // the next return to the margin.
  l_margin_ = left;
  t_margin_ = top;
  r_margin_ = right;
}

void PdfWriter::SetAutoPageBreak(bool on, double bottom) {
  auto_break_ = on;
  b_margin_ = bottom;
}

void PdfWriter::setInfo(int type, std::string_view utf8) {
  if (!impl_->doc) return;
  // The transform applies here, but the cell encoding does not: U+2212 has its own byte, 0x8A, in
  // the document encoding, whatever the symbol setting.
  std::string text = transform_ ? transform_(utf8) : std::string(utf8);
  HPDF_SetInfoAttr(impl_->doc, static_cast<HPDF_InfoType>(type), encodePdfDoc(text, replacement_).c_str());
}
void PdfWriter::SetTitle(std::string_view utf8) { setInfo(HPDF_INFO_TITLE, utf8); }
void PdfWriter::SetAuthor(std::string_view utf8) { setInfo(HPDF_INFO_AUTHOR, utf8); }
void PdfWriter::SetCreator(std::string_view utf8) { setInfo(HPDF_INFO_CREATOR, utf8); }

void PdfWriter::SetFont(FontStyle style, double size_pt) {
  // Nothing is written to the page yet; the next text drawn applies it, while width and wrapping
  // calculations use it at once.
  style_ = style;
  size_pt_ = size_pt;
}

void PdfWriter::SetLineWidth(double mm) { line_width_ = mm; }

void PdfWriter::finishPage() {
  // With no page open there is nothing to finish, so the first AddPage draws no footer.
  if (page_no_ == 0 || !footer_) return;
  SavedState st = save();
  // Switches off automatic breaks. A footer usually sits below the break limit, and a break there
  // would call AddPage, which would run the footer again without end.
  in_footer_ = true;
  footer_(*this);
  in_footer_ = false;
  restore(st);
}

void PdfWriter::restore(const SavedState& st) {
  // The position is not part of the saved state, so body text starts wherever the header left it.
  style_ = st.style;
  size_pt_ = st.size_pt;
  text_color_ = st.text;
  fill_color_ = st.fill;
  draw_color_ = st.draw;
  line_width_ = st.line_width;
}

void PdfWriter::AddPage() {
  if (closed_) return;
  // The footer must come before the new page exists, because cells draw on the newest page.
  finishPage();
  SavedState st = save();
  if (impl_->doc) {
    HPDF_Page p = HPDF_AddPage(impl_->doc);
    if (p) {
      HPDF_Page_SetWidth(p, static_cast<HPDF_REAL>(page_w_ * kPtPerMm));
      HPDF_Page_SetHeight(p, static_cast<HPDF_REAL>(page_h_ * kPtPerMm));
      impl_->pages.push_back(p);
    }
  }
  // A new page starts with the PDF defaults, so nothing set on the previous page holds any more.
  impl_->forgetPageState();
  // Raised before the header runs, so PageNo() inside it gives the new page.
  ++page_no_;
  x_ = l_margin_;
  y_ = t_margin_;
  if (header_) {
    in_header_ = true;
    header_(*this);
    in_header_ = false;
    restore(st);
  }
}

double PdfWriter::widthEncoded(std::string_view text) const {
  double units = 0;
  for (unsigned char c : text) units += glyphWidth(c);
  // Thousandths of the font size become points, then millimetres: 2000 units at 10 pt are 20 pt,
  // about 7.06 mm.
  return units * size_pt_ / 1000.0 / kPtPerMm;
}

// The page-count alias is measured as written, not as the number that replaces it.
double PdfWriter::StringWidth(std::string_view utf8) { return widthEncoded(encode(utf8)); }

void PdfWriter::drawText(size_t page, double x, double y, double w, double h, const std::string& text, Align align) {
  // With no pages, the caller's size() - 1 wraps round to the largest size_t and is stopped here.
  if (page >= impl_->pages.size() || text.empty()) return;
  HPDF_Page p = impl_->pages[page];
  double tw = widthEncoded(text);
  // In a 40 mm box, 12 mm of text starts at 27 mm when right-aligned, 14 mm when centred and 1 mm
  // when left-aligned. Text wider than the box is not clipped.
  double dx = align == Align::kRight ? w - kCellMargin - tw : align == Align::kCenter ? (w - tw) / 2 : kCellMargin;
  // Baseline as in the usual cell layout: middle of the box plus 0.3 em.
  double base = y + 0.5 * h + 0.3 * size_pt_ / kPtPerMm;
  // PDF paints glyphs with the fill colour, so text and cell backgrounds share one setting and
  // each must set it before use.
  impl_->useFill(p, text_color_);
  // PDF measures upwards from the bottom edge. For a 5 mm high box at y 10 with 12 pt text on a
  // portrait page, the baseline is 13.77 mm down, or 283.23 mm up.
  const auto Y = static_cast<HPDF_REAL>((page_h_ - base) * kPtPerMm);
  double at = x + dx;
  // Runs of the text font, and single glyphs of the symbol fonts between them.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool glyph = core_symbols_ && (c == kMinusByte || c == kCheckByte);
    size_t j = i + 1;
    std::string run;
    if (glyph) {
      // A reference, so the font loaded below is kept in Impl for later glyphs.
      HPDF_Font& f = c == kMinusByte ? impl_->symbol : impl_->dingbats;
      // The null encoding leaves the symbol font its own one, in which the codes below select the
      // glyphs.
      if (!f) f = HPDF_GetFont(impl_->doc, c == kMinusByte ? "Symbol" : "ZapfDingbats", nullptr);
      if (!f) return;
      impl_->useFontObject(p, f, size_pt_);
      run = c == kMinusByte ? "\x2D" : "\x33";
    } else {
      while (j < text.size() && !(core_symbols_ && (static_cast<unsigned char>(text[j]) == kMinusByte ||
                                                    static_cast<unsigned char>(text[j]) == kCheckByte)))
        ++j;
      impl_->useFont(p, style_, size_pt_);
      run = text.substr(i, j - i);
    }
    HPDF_Page_BeginText(p);
    HPDF_Page_TextOut(p, static_cast<HPDF_REAL>(at * kPtPerMm), Y, run.c_str());
    HPDF_Page_EndText(p);
    // Measures the original bytes, not run: a minus is sent as 0x2D, which would be counted with
    // the width of a Helvetica hyphen.
    at += widthEncoded(text.substr(i, j - i));
    i = j;
  }
}

void PdfWriter::cellEncoded(double w, double h, const std::string& text, bool frame, const char* sides, After after,
                            Align align, bool fill) {
  if (page_no_ == 0) {
    fail("no hay una página abierta");
    return;
  }
  // On a portrait page with a 20 mm bottom margin the limit is 277 mm: a cell of height 8 at y 270
  // would end at 278 and moves to a new page.
  if (auto_break_ && !in_header_ && !in_footer_ && y_ + h > page_h_ - b_margin_) {
    // AddPage returns x to the left margin and a header may move it, so the column is put back
    // afterwards.
    double x = x_;
    AddPage();
    x_ = x;
  }
  if (w == 0) w = page_w_ - r_margin_ - x_;
  HPDF_Page p = impl_->page();
  if (p) {
    auto X = [](double v) { return static_cast<HPDF_REAL>(v * kPtPerMm); };
    double top = page_h_ - y_;
    if (fill || frame) {
      // Colours and line width must be set before the rectangle is added, because PDF allows no
      // such change between building a path and painting it.
      if (fill) impl_->useFill(p, fill_color_);
      if (frame) impl_->useStroke(p, draw_color_, line_width_);
      // The library wants the lower left corner, hence top - h.
      HPDF_Page_Rectangle(p, X(x_), X(top - h), X(w), X(h));
      if (fill && frame)
        HPDF_Page_FillStroke(p);
      else if (fill)
        HPDF_Page_Fill(p);
      else
        HPDF_Page_Stroke(p);
    }
    if (sides && *sides) {
      impl_->useStroke(p, draw_color_, line_width_);
      for (const char* c = sides; *c; ++c) {
        // Starts as the top edge; the letters B, L and R below change only the ends that differ.
        double x1 = x_, y1 = top, x2 = x_ + w, y2 = top;  // T
        if (*c == 'B') y1 = y2 = top - h;
        if (*c == 'L') x2 = x_, y2 = top - h;
        if (*c == 'R') x1 = x2 = x_ + w, y2 = top - h;
        HPDF_Page_MoveTo(p, X(x1), X(y1));
        HPDF_Page_LineTo(p, X(x2), X(y2));
      }
      HPDF_Page_Stroke(p);
    }
  }
  // The empty check matters: find with an empty string matches any text, and every cell would be
  // deferred.
  if (!alias_.empty() && text.find(alias_) != std::string::npos) {
    // The box is stored with its final width and page, so the later drawing needs nothing from the
    // current position.
    impl_->deferred.push_back({impl_->pages.size() - 1, x_, y_, w, h, text, align, style_, size_pt_, text_color_});
  } else {
    drawText(impl_->pages.size() - 1, x_, y_, w, h, text, align);
  }
  if (after == After::kNextLine) {
    y_ += h;
    x_ = l_margin_;
  } else {
    x_ += w;
  }
}

void PdfWriter::Cell(double w, double h, std::string_view utf8, Border border, After after, Align align, bool fill) {
  cellEncoded(w, h, encode(utf8), border == Border::kFrame, nullptr, after, align, fill);
}

std::vector<std::string> PdfWriter::splitEncoded(const std::string& s, double w) const {
  // Greedy wrapping: i scans, j is the start of the line, sep its last blank and l its width so
  // far.
  std::vector<std::string> lines;
  // In thousandths of the font size, as the width table counts.
  double wmax = (w - 2 * kCellMargin) * kPtPerMm * 1000.0 / size_pt_;
  size_t n = s.size();
  // One final line break adds no empty line: "a\n" gives one line. Empty text also gives one, an
  // empty line.
  if (n > 0 && s[n - 1] == '\n') --n;
  size_t i = 0, j = 0;
  size_t sep = std::string::npos;
  double l = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      lines.push_back(s.substr(j, i - j));
      ++i;
      j = i, sep = std::string::npos, l = 0;
      continue;
    }
    // Noted before the width test, so a blank that itself overflows becomes the break point.
    if (c == ' ') sep = i;
    l += glyphWidth(c);
    if (l > wmax) {
      // With no blank to break at, the line ends before the overflowing glyph, which is scanned
      // again on the next line.
      if (sep == std::string::npos) {
        if (i == j) ++i;  // a single glyph wider than the line still takes one
        lines.push_back(s.substr(j, i - j));
      } else {
        lines.push_back(s.substr(j, sep - j));
        // The blank is dropped and scanning goes back to the character after it. If "uno dos tres"
        // overflows at the "r", the line is "uno dos" and the next starts at the "t".
        i = sep + 1;
      }
      j = i, sep = std::string::npos, l = 0;
    } else {
      ++i;
    }
  }
  lines.push_back(s.substr(j, n - j));
  return lines;
}

std::vector<std::string> PdfWriter::SplitLines(std::string_view utf8, double w) {
  if (w == 0) w = page_w_ - r_margin_ - x_;
  return splitEncoded(encode(utf8), w);
}

void PdfWriter::MultiCell(double w, double h, std::string_view utf8, Border border, Align align, bool fill) {
  if (w == 0) w = page_w_ - r_margin_ - x_;
  std::string text = encode(utf8);
  std::erase(text, '\r');
  auto lines = splitEncoded(text, w);
  bool frame = border == Border::kFrame;
  // Each line's cell returns x to the left margin, so the block's own left edge is put back before
  // every line.
  double x = x_;
  for (size_t k = 0; k < lines.size(); ++k) {
    const char* sides = nullptr;
    if (frame) {
      bool first = k == 0, last = k + 1 == lines.size();
      // Three lines get LTR, LR and LRB, which together draw one outer frame with no rules between
      // lines.
      sides = first && last ? "LTRB" : first ? "LTR" : last ? "LRB" : "LR";
    }
    x_ = x;
    // Each line checks for a page break itself, so a long block can continue on the next page.
    cellEncoded(w, h, lines[k], false, sides, After::kNextLine, align, fill);
  }
  x_ = l_margin_;
}

void PdfWriter::Rect(double x, double y, double w, double h) {
  HPDF_Page p = impl_->page();
  if (!p) return fail("no hay una página abierta");
  impl_->useStroke(p, draw_color_, line_width_);
  // The y passed is that of the bottom edge, since the page is measured from below.
  HPDF_Page_Rectangle(p, static_cast<HPDF_REAL>(x * kPtPerMm), static_cast<HPDF_REAL>((page_h_ - y - h) * kPtPerMm),
                      static_cast<HPDF_REAL>(w * kPtPerMm), static_cast<HPDF_REAL>(h * kPtPerMm));
  HPDF_Page_Stroke(p);
}

void PdfWriter::Line(double x1, double y1, double x2, double y2) {
  HPDF_Page p = impl_->page();
  if (!p) return fail("no hay una página abierta");
  impl_->useStroke(p, draw_color_, line_width_);
  HPDF_Page_MoveTo(p, static_cast<HPDF_REAL>(x1 * kPtPerMm), static_cast<HPDF_REAL>((page_h_ - y1) * kPtPerMm));
  HPDF_Page_LineTo(p, static_cast<HPDF_REAL>(x2 * kPtPerMm), static_cast<HPDF_REAL>((page_h_ - y2) * kPtPerMm));
  HPDF_Page_Stroke(p);
}

void PdfWriter::RegisterBitmap(const std::string& name, const std::vector<std::uint8_t>& bits, int width, int height) {
  // A name already registered keeps its first image, and the new data is ignored without an error.
  if (!impl_->doc || impl_->images.contains(name)) return;
  // Rows are rounded up to whole bytes: 10 pixels need 2 bytes, so a 10 x 4 image must hold
  // exactly 8.
  if (width <= 0 || height <= 0 || bits.size() != size_t(width + 7) / 8 * size_t(height)) {
    return fail("imagen " + name + " con tamaño inválido");
  }
  HPDF_Image img = HPDF_LoadRawImageFromMem(impl_->doc, bits.data(), static_cast<HPDF_UINT>(width),
                                            static_cast<HPDF_UINT>(height), HPDF_CS_DEVICE_GRAY, 1);
  if (img) impl_->images.emplace(name, img);
}

void PdfWriter::Image(const std::string& name, double x, double y, double w, double h) {
  HPDF_Page p = impl_->page();
  if (!p) return fail("no hay una página abierta");
  auto it = impl_->images.find(name);
  if (it == impl_->images.end()) return fail("imagen no registrada: " + name);
  HPDF_Page_DrawImage(p, it->second, static_cast<HPDF_REAL>(x * kPtPerMm),
                      static_cast<HPDF_REAL>((page_h_ - y - h) * kPtPerMm), static_cast<HPDF_REAL>(w * kPtPerMm),
                      static_cast<HPDF_REAL>(h * kPtPerMm));
}

base::Result<std::string> PdfWriter::Output() {
  // A second call skips the drawing and only writes the document again, so footers and deferred
  // texts are not drawn twice.
  if (!closed_) {
    // A document with no pages still gets one, with its header and footer.
    if (page_no_ == 0) AddPage();
    // Must come before the deferred texts, because this last footer may add one of its own.
    finishPage();
    closed_ = true;
    // The page count is known now: texts that carry its alias are drawn on
    // their own pages, in the font and colour they were given.
    std::string total = std::to_string(page_no_);
    SavedState st = save();
    for (auto& d : impl_->deferred) {
      std::string text = d.text;
      // Moves past the inserted number, so its digits are never searched for the alias again.
      for (size_t at = 0; (at = text.find(alias_, at)) != std::string::npos; at += total.size()) {
        text.replace(at, alias_.size(), total);
      }
      // drawText reads style, size and colour from the writer, so each text's own values are put
      // there first.
      style_ = d.style;
      size_pt_ = d.size_pt;
      text_color_ = d.color;
      // Other pages' settings are unknown here: write them again.
      impl_->forgetPageState();
      drawText(d.page, d.x, d.y, d.w, d.h, text, d.align);
    }
    restore(st);
  }
  if (!error_.ok()) return base::Fail(error_);
  if (!impl_->doc) return base::Fail(base::ErrorKind::kInternal, "no se pudo crear el documento PDF");
  if (HPDF_SaveToStream(impl_->doc) != HPDF_OK) {
    // The error callback has usually recorded a more exact cause during the save; the general
    // message is used only when it has not.
    return base::Fail(error_.ok() ? base::Error::New(base::ErrorKind::kInternal, "no se pudo escribir el PDF")
                                  : error_);
  }
  std::string out(HPDF_GetStreamSize(impl_->doc), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
  // Back to the start of the stream, so that the read below gets the document from its first byte.
  HPDF_ResetStream(impl_->doc);
  // size goes in as the room available and comes back as the bytes read. A status other than OK is
  // accepted when the full length arrived.
  if (HPDF_ReadFromStream(impl_->doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &size) != HPDF_OK &&
      size != out.size()) {
    return base::Fail(base::ErrorKind::kInternal, "no se pudo leer el PDF escrito");
  }
  out.resize(size);
  // Catches errors the callback recorded while the document was being saved or read.
  if (!error_.ok()) return base::Fail(error_);
  return out;
}

}  // namespace qv::pdfwriter
