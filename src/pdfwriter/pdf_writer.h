#pragma once
// A small page-layout layer over libharu for printed reports: positions in
// millimetres from the top-left corner of the page, the Helvetica core font
// in Windows-1252, single-line and wrapping cells, rectangles, lines and
// grey images, header and footer callbacks, automatic page breaks and an
// alias for the page count that is filled in when the document is written.
//
// Drawing calls do not report failures one by one: the writer keeps the
// first error it meets, Error() tells it, and Output() refuses to write a
// document that had one. One writer per document; not shared by threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::pdfwriter {

enum class Orientation { kPortrait, kLandscape };
enum class FontStyle { kRegular, kBold, kItalic };
enum class Align { kLeft, kCenter, kRight };
// Where the position goes after a single-line cell.
enum class After { kRight, kNextLine };

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Cell borders: none, or a frame on all four sides.
enum class Border { kNone, kFrame };

// UTF-8 to Windows-1252 for the core fonts. Characters the code page lacks,
// malformed bytes and control characters other than tab and line break
// become `replacement` (one byte per character), so nothing invisible is
// printed in their place.
std::string EncodeWinAnsi(std::string_view utf8, char replacement = '?');

class PdfWriter {
 public:
  // An A4 page in the given orientation; margins 10 mm, automatic page
  // breaks on with a 20 mm bottom margin, Helvetica regular 12, black text,
  // white fill, 0.2 mm lines.
  explicit PdfWriter(Orientation orientation = Orientation::kPortrait);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  double PageHeight() const;

  void SetMargins(double left, double top, double right);
  // On: a cell that would reach below page height - bottom starts a new
  // page (not while a header or footer is drawn).
  void SetAutoPageBreak(bool on, double bottom);
  // The byte printed for a character Windows-1252 cannot show.
  void SetReplacementChar(char c) { replacement_ = c; }
  // On: "−" (U+2212) is drawn from the core Symbol font and "✓" (U+2713)
  // from the core ZapfDingbats font, both missing from Windows-1252;
  // nothing is embedded. Off (the default) they print as the replacement.
  void SetCoreSymbolGlyphs(bool on) { core_symbols_ = on; }
  // Applied to every UTF-8 text before it is encoded (titles included).
  void SetTextTransform(std::function<std::string(std::string_view)> fn) { transform_ = std::move(fn); }

  void SetTitle(std::string_view utf8);
  void SetAuthor(std::string_view utf8);
  void SetCreator(std::string_view utf8);
  // Every occurrence of `alias` in a cell's text is replaced by the number
  // of pages when the document is written.
  void AliasNbPages(std::string alias) { alias_ = std::move(alias); }

  // Run at the start of every page and when each page is finished. The
  // font, colours and line width in force are restored around them.
  void SetHeader(std::function<void(PdfWriter&)> fn) { header_ = std::move(fn); }
  void SetFooter(std::function<void(PdfWriter&)> fn) { footer_ = std::move(fn); }

  void AddPage();
  int PageNo() const { return page_no_; }

  double GetX() const { return x_; }
  double GetY() const { return y_; }
  void SetXY(double x, double y) {
    x_ = x;
    y_ = y;
  }

  void SetFont(FontStyle style, double size_pt);
  void SetTextColor(Rgb c) { text_color_ = c; }
  void SetFillColor(Rgb c) { fill_color_ = c; }
  void SetLineWidth(double mm);

  // One line of text in a w x h box at the current position; w 0 reaches
  // the right margin. Text sits 1 mm inside the box when aligned left or
  // right, and in its vertical middle.
  void Cell(double w, double h, std::string_view utf8, Border border = Border::kNone, After after = After::kRight,
            Align align = Align::kLeft, bool fill = false);
  // Text wrapped inside w (0: to the right margin) in lines of height h,
  // breaking at blanks (inside a word only when it is wider than a line)
  // and at line breaks of the text. Leaves the position at the left margin
  // below the last line. A frame surrounds the whole block.
  void MultiCell(double w, double h, std::string_view utf8, Border border = Border::kNone, Align align = Align::kLeft,
                 bool fill = false);
  // The lines MultiCell would make of the text at width w, with the
  // current font, as Windows-1252 bytes.
  std::vector<std::string> SplitLines(std::string_view utf8, double w);
  // Width in millimetres of the text with the current font.
  double StringWidth(std::string_view utf8);

  // Outline only.
  void Rect(double x, double y, double w, double h);
  void Line(double x1, double y1, double x2, double y2);

  // A black-and-white image kept under a name (placing it again costs
  // nothing more): one bit per pixel, 0 black and 1 white, the first pixel
  // in the high bit, each row padded to a whole byte.
  void RegisterBitmap(const std::string& name, const std::vector<std::uint8_t>& bits, int width, int height);
  void Image(const std::string& name, double x, double y, double w, double h);

  // The first error met while drawing, or an ok Error.
  const base::Error& Error() const { return error_; }

  // Finishes the last page and answers the whole document; fails with the
  // first drawing error when there was one.
  base::Result<std::string> Output();

 private:
  struct Impl;
  struct SavedState {
    FontStyle style;
    double size_pt;
    Rgb text, fill, draw;
    double line_width;
  };
  SavedState save() const { return {style_, size_pt_, text_color_, fill_color_, draw_color_, line_width_}; }
  void restore(const SavedState& st);

  void fail(std::string message);
  void setInfo(int type, std::string_view utf8);
  std::string encode(std::string_view utf8) const;
  double glyphWidth(unsigned char c) const;
  void finishPage();
  void cellEncoded(double w, double h, const std::string& text, bool frame, const char* sides, After after, Align align,
                   bool fill);
  void drawText(size_t page, double x, double y, double w, double h, const std::string& text, Align align);
  std::vector<std::string> splitEncoded(const std::string& text, double w) const;
  double widthEncoded(std::string_view text) const;

  std::unique_ptr<Impl> impl_;
  int page_no_ = 0;
  double page_w_, page_h_;
  double l_margin_ = 10, t_margin_ = 10, r_margin_ = 10, b_margin_ = 20;
  bool auto_break_ = true;
  bool in_header_ = false, in_footer_ = false;
  double x_ = 10, y_ = 10;
  FontStyle style_ = FontStyle::kRegular;
  double size_pt_ = 12;
  Rgb text_color_{}, fill_color_{255, 255, 255}, draw_color_{};
  double line_width_ = 0.2;
  char replacement_ = '?';
  bool core_symbols_ = false;
  std::string alias_;
  std::function<std::string(std::string_view)> transform_;
  std::function<void(PdfWriter&)> header_, footer_;
  base::Error error_;
  bool closed_ = false;
};

}  // namespace qv::pdfwriter
