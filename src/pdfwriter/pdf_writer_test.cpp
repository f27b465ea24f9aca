/*
 * Checks the PDF writer in two ways: by asking it directly for encoded bytes, widths, split lines
 * and the cursor, and by writing whole documents. For a document, a test draws on a PdfWriter,
 * takes the bytes from Output and hands them to PdfFile, whose reports on page size, fonts and
 * text are then searched. Drawing errors show only afterwards, through Error or Output. Each test
 * builds its own writer, so no font, margin or page carries over from one to another.
 */
#include "pdfwriter/pdf_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pdf_check.h"

namespace qv::pdfwriter {
namespace {

using qv::testing::PdfFile;
using ::testing::HasSubstr;
using ::testing::Not;

// One mark stands for a whole character the code page lacks, however many bytes it takes in UTF-8,
// while malformed input is marked byte by byte: the lone C3 gives one mark and the blank after it
// survives. A tab turns into a blank, but a newline is kept.
TEST(EncodeWinAnsi, MapsToTheCodePageAndMarksWhatItLacks) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Factura F001", "Factura F001"},
      {"año único", "a\xF1o \xFAnico"},
      {"€ 5 – “x” ’ …", "\x80 5 \x96 \x93x\x94 \x92 \x85"},
      {"Œ ž Ÿ", "\x8C \x9E \x9F"},
      {"flecha → y 中文", "flecha ? y ??"},
      {"emoji 😀!", "emoji ?!"},
      {"mal \xC3 formado \xFF", "mal ? formado ?"},
      {std::string("ctl \x01\x7F", 6) + "\xC2\x81", "ctl ???"},  // C0, DEL and C1 controls
      {"línea\nnueva\ttab", "l\xEDnea\nnueva tab"},
      {"\xED\xA0\x80", "???"},  // a UTF-16 surrogate is no character: each byte marked
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeWinAnsi(c.in), c.want) << c.in;
  // The second argument replaces the default question mark.
  EXPECT_EQ(EncodeWinAnsi("a→b", '.'), "a.b");
}

TEST(PdfWriter, SplitsLinesAtBlanksAndInsideWordsOnlyWhenNeeded) {
  PdfWriter w;
  w.SetFont(FontStyle::kRegular, 10);
  // Helvetica "0" is 556/1000 em: at 10 pt, 1.961 mm; a 22 mm cell holds
  // 20 mm of text, so ten digits (19.6 mm) fit and eleven do not.
  EXPECT_NEAR(w.StringWidth("0000000000"), 19.61, 0.01);
  // The leading :: is needed: inside qv a plain testing:: would find qv::testing, the namespace of
  // PdfFile.
  EXPECT_THAT(w.SplitLines("0000000000", 22), ::testing::ElementsAre("0000000000"));
  EXPECT_THAT(w.SplitLines("00000000000", 22), ::testing::ElementsAre("0000000000", "0"));
  // 23 mm leaves 21 for text: ten digits (19.61) and a blank (0.278 em, 0.98 mm) make 20.59 and
  // fit, while a 22 mm cell would already break after the first word. The blank at the break
  // belongs to neither line.
  EXPECT_THAT(w.SplitLines("00000 00000 00000", 23), ::testing::ElementsAre("00000 00000", "00000"));
  // A final newline ends the last line without opening an empty one, yet empty text still counts
  // as one line.
  EXPECT_THAT(w.SplitLines("uno\ndos\n", 22), ::testing::ElementsAre("uno", "dos"));
  EXPECT_THAT(w.SplitLines("", 22), ::testing::ElementsAre(""));
  EXPECT_THAT(w.SplitLines("año", 22), ::testing::ElementsAre("a\xF1o"));
}

TEST(PdfWriter, WritesA4PagesWithCoreFontsAndThePageCountInEveryFooter) {
  PdfWriter w;
  w.SetMargins(14, 12, 14);
  w.SetAutoPageBreak(false, 12);
  w.SetTitle("Título – prueba");
  w.AliasNbPages("{nb}");
  w.SetFooter([](PdfWriter& p) {
    // With a 12 mm bottom margin an A4 page would break past 297 - 12 = 285, so a footer at 287
    // relies on the automatic break being off.
    p.SetXY(14, 287);
    p.SetFont(FontStyle::kItalic, 7);
    p.Cell(0, 4, "Pagina " + std::to_string(p.PageNo()) + "/{nb}", Border::kNone, After::kRight, Align::kRight);
  });
  for (int i = 1; i <= 3; ++i) {
    w.AddPage();
    w.SetFont(FontStyle::kBold, 11);
    w.SetXY(14, 20);
    w.Cell(60, 6, "Hoja número " + std::to_string(i), Border::kFrame);
  }
  // No AddPage follows page 3, so its footer must be there once Output is done; the page count
  // that replaces {nb} is not known earlier either.
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.error().message();
  PdfFile f(*pdf);
  EXPECT_THAT(f.Info(), ::testing::ContainsRegex("Pages: +3\n"));
  EXPECT_THAT(f.Info(), HasSubstr("595.276 x 841.89 pts (A4)"));
  EXPECT_THAT(f.Info(), HasSubstr("Título – prueba"));
  EXPECT_THAT(f.Fonts(), HasSubstr("Helvetica-Bold"));
  EXPECT_THAT(f.Fonts(), HasSubstr("Helvetica-Oblique"));
  EXPECT_THAT(f.Fonts(), HasSubstr("Type 1"));
  EXPECT_THAT(f.Text(2), HasSubstr("Hoja número 2"));
  EXPECT_THAT(f.Text(2), HasSubstr("Pagina 2/3"));
  EXPECT_THAT(f.Text(3), HasSubstr("Pagina 3/3"));
  EXPECT_THAT(f.Text(), Not(HasSubstr("{nb}")));
}

TEST(PdfWriter, BreaksPagesByItselfAndRestoresTheStateAroundHeaders) {
  PdfWriter w(Orientation::kLandscape);
  w.SetMargins(10, 10, 10);
  w.SetAutoPageBreak(true, 12);
  int headers = 0;
  // Runs inside AddPage and again inside the Cell call that overflows the page, so it changes font
  // and text colour in the middle of the body's work.
  w.SetHeader([&](PdfWriter& p) {
    ++headers;
    p.SetFont(FontStyle::kBold, 14);
    p.SetTextColor({200, 0, 0});
    p.SetXY(10, 10);
    p.Cell(100, 8, "Cabecera", Border::kNone, After::kNextLine);
    // The body starts where the header leaves the cursor, on the second page too.
    p.SetXY(10, 20);
  });
  w.AddPage();
  w.SetFont(FontStyle::kRegular, 8);
  EXPECT_EQ(w.GetY(), 20);
  // Landscape: 210 high, breaks past 198. Rows from y 20, 5 high: 35 rows
  // fit on the first page (20 + 35*5 = 195, the 36th would end at 200).
  for (int i = 0; i < 40; ++i) w.Cell(0, 5, "fila " + std::to_string(i), Border::kFrame, After::kNextLine);
  EXPECT_EQ(w.PageNo(), 2);
  EXPECT_EQ(headers, 2);
  EXPECT_DOUBLE_EQ(w.GetY(), 20 + 5 * 5);  // five rows on the second page
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.error().message();
  PdfFile f(*pdf);
  EXPECT_THAT(f.Info(), HasSubstr("841.89 x 595.276 pts (A4)"));
  EXPECT_THAT(f.Text(1), HasSubstr("fila 34"));
  EXPECT_THAT(f.Text(1), Not(HasSubstr("fila 35")));
  EXPECT_THAT(f.Text(2), HasSubstr("Cabecera"));
  EXPECT_THAT(f.Text(2), HasSubstr("fila 35"));
  // The body font survived the header (bold 14 would not fit 4 rows per 20 mm).
  EXPECT_THAT(f.Fonts(), HasSubstr("Helvetica "));
}

TEST(PdfWriter, ReportsTheFirstDrawingErrorInsteadOfADocument) {
  PdfWriter w;
  w.AddPage();
  w.Image("no-registrada", 10, 10, 20, 20);
  // A further call after the failed Image must not replace the message: the one expected below is
  // still Image's.
  w.RegisterBitmap("rota", {0, 255, 0}, 2, 2);
  EXPECT_FALSE(w.Error().ok());
  auto pdf = w.Output();
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message(), "imagen no registrada: no-registrada");
}

TEST(PdfWriter, MultiCellWrapsAndFramesTheWholeBlock) {
  PdfWriter w;
  w.AddPage();
  w.SetFont(FontStyle::kRegular, 8);
  w.SetXY(30, 40);
  w.MultiCell(40, 4, "Una descripción bastante larga que ocupa varias líneas\ny una línea aparte", Border::kFrame,
              Align::kLeft);
  // Measured with the font and width MultiCell had, so n is the number of lines it drew; a change
  // of font in between would make the height check meaningless.
  size_t n = w.SplitLines("Una descripción bastante larga que ocupa varias líneas\ny una línea aparte", 40).size();
  EXPECT_GE(n, 3u);
  EXPECT_DOUBLE_EQ(w.GetY(), 40 + 4.0 * double(n));
  // The cursor returns to the left margin, not to x 30 where the block began.
  EXPECT_EQ(w.GetX(), 10);
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_THAT(PdfFile(*pdf).Text(), HasSubstr("línea aparte"));
}

TEST(PdfWriter, CoreSymbolGlyphsDrawMinusAndCheckFromTheirOwnFonts) {
  for (bool on : {false, true}) {
    PdfWriter w;
    w.SetCoreSymbolGlyphs(on);
    w.AddPage();
    w.SetFont(FontStyle::kRegular, 10);
    // The hyphen is in Helvetica itself (0.333 em), so this width is the same with the switch on
    // or off; the minus sign of Symbol is wider (0.549 em).
    const double plain = w.StringWidth("a - b");
    // Right-aligned: the glyphs' own widths place the text.
    w.Cell(80, 8, "(\u2212) saldo \u2713 listo", Border::kNone, After::kNextLine, Align::kRight);
    auto pdf = w.Output();
    ASSERT_TRUE(pdf) << pdf.error().message();
    PdfFile f(*pdf);
    if (on) {
      EXPECT_THAT(f.Text(), HasSubstr("(\u2212) saldo \u2713 listo"));
      EXPECT_THAT(f.Fonts(), HasSubstr("Symbol"));
      EXPECT_THAT(f.Fonts(), HasSubstr("ZapfDingbats"));
      EXPECT_NE(w.StringWidth("a \u2212 b"), plain);
    } else {
      // The code page has neither character, so with the switch off both come out as the encoder's
      // mark.
      EXPECT_THAT(f.Text(), HasSubstr("(?) saldo ? listo"));
    }
  }
}

}  // namespace
}  // namespace qv::pdfwriter
