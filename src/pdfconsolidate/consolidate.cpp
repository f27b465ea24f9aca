/*
 * Prepares register lines from posted vouchers and draws books of such lines as PDF pages. A
 * voucher goes through HasUsableRate first and LineOf second, which puts its amounts in soles; the
 * drawing functions then print lines without converting anything. GenerateConsolidatedBooksPDF
 * hands the writer a header callback that reads the current book and title, so both must be set
 * before a page is added. kColumns ties heading, rows and totals together, and a change to its
 * order or widths has to be followed in drawBook and kTotalsLabelWidth.
 */
#include "pdfconsolidate/consolidate.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "pdfwriter/pdf_writer.h"

namespace qv::pdfconsolidate {
namespace {

using pdfwriter::After;
using pdfwriter::Align;
using pdfwriter::Border;
using pdfwriter::FontStyle;
using pdfwriter::Rgb;

constexpr Rgb kBand{15, 23, 42};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kCompanyText{203, 213, 225};
constexpr Rgb kHeadFill{226, 232, 240};
constexpr Rgb kBodyText{30, 41, 59};
constexpr Rgb kStripe{248, 250, 252};
constexpr Rgb kFooterText{100, 116, 139};

constexpr double kMargin = 10;
constexpr double kBottomMargin = 12;
constexpr double kRowHeight = 5;
constexpr double kHeadHeight = 6;
// Counts bytes, not characters: an accented letter takes two in UTF-8, so such names are cut after
// fewer letters.
constexpr size_t kNameBytes = 38;

struct Column {
  const char* head;
  double width;
  Align align;
};
// The widths add up to 277, the 297 mm of a landscape A4 page less a margin of 10 on each side,
// which is also the width of the band in drawHeader. The amount columns must stay last, because
// the totals row counts back from the end.
constexpr Column kColumns[] = {
    {"CUO", 14, Align::kCenter},
    {"F. EMIS.", 16, Align::kCenter},
    {"TD", 10, Align::kCenter},
    {"SERIE", 14, Align::kCenter},
    {"NÚMERO", 18, Align::kCenter},
    {"DOC. IDENT.", 20, Align::kCenter},
    {"DENOMINACIÓN / RAZÓN SOCIAL", 65, Align::kLeft},
    {"MON", 10, Align::kCenter},
    {"T.C.", 12, Align::kRight},
    {"BASE GRAV.", 22, Align::kRight},
    {"IGV / IPM", 20, Align::kRight},
    {"NO GRAV.", 20, Align::kRight},
    {"OTROS", 14, Align::kRight},
    {"TOTAL CP", 22, Align::kRight},
};
constexpr size_t kAmountColumns = 5;       // the last five
// 14 + 16 + 10 + 14 + 18 + 20 + 65 + 10 + 12. Kept by hand, so a new width in one of these columns
// must be added in here too, or the sums no longer stand under their columns.
constexpr double kTotalsLabelWidth = 179;  // the first nine columns

std::string amount(double v) { return fmt::format("{:.2f}", v); }

std::string printedStamp(base::SysTime t) {
  const base::LocalTime l = base::MachineLocalTime(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", l.day, l.month, l.year, l.hour, l.minute);
}

// Places everything at fixed positions and leaves the cursor under the column heads, where the
// rows start. The band is drawn first because the texts lie on top of it.
void drawHeader(pdfwriter::PdfWriter& pdf, const ConsolidatedBookRequest& book, const std::string& title) {
  pdf.SetFillColor(kBand);
  pdf.SetXY(kMargin, 8);
  pdf.Cell(277, 18, "", Border::kNone, After::kRight, Align::kLeft, true);

  pdf.SetTextColor(kWhite);
  pdf.SetFont(FontStyle::kBold, 11);
  pdf.SetXY(14, 10);
  pdf.Cell(200, 5, title);

  pdf.SetFont(FontStyle::kRegular, 8);
  pdf.SetXY(214, 10);
  // The doubled braces make fmt print a plain {nb}, the mark registered with AliasNbPages for the
  // page count, which is not known while pages are still being drawn.
  pdf.Cell(68, 5, fmt::format("Folio / Pág. {} de {{nb}}", pdf.PageNo()), Border::kNone, After::kRight, Align::kRight);

  pdf.SetFont(FontStyle::kRegular, 8.5);
  pdf.SetTextColor(kCompanyText);
  pdf.SetXY(14, 16);
  pdf.Cell(268, 5,
           fmt::format("PERÍODO: {}   |   RUC: {}   |   RAZÓN SOCIAL: {}", book.Periodo, book.RUC, book.RazonSocial),
           Border::kNone, After::kNextLine);

  pdf.SetXY(kMargin, 28);
  pdf.SetFillColor(kHeadFill);
  pdf.SetTextColor(kBodyText);
  pdf.SetFont(FontStyle::kBold, 7);
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    const auto& c = kColumns[i];
    pdf.Cell(c.width, kHeadHeight, c.head, Border::kFrame,
             i + 1 == std::size(kColumns) ? After::kNextLine : After::kRight, c.align, true);
  }
}

// Needs an open page, since rows follow on from where the header left the cursor. The sums add up
// the same values the rows are formatted from, including totals worked out here.
void drawBook(pdfwriter::PdfWriter& pdf, const ConsolidatedBookRequest& book) {
  pdf.SetFont(FontStyle::kRegular, 6.8);
  pdf.SetTextColor(kBodyText);
  double sums[kAmountColumns] = {};
  for (size_t n = 0; n < book.Lineas.size(); ++n) {
    const auto& l = book.Lineas[n];
    // These three have no columns of their own and share OTROS.
    double otros = l.ISC + l.Otros + l.ICBPER;
    // Only an exact zero counts as missing, so a negative total is printed as it came. A line with
    // base 100, IGV 18 and nothing else gets 118.
    double total = l.Total != 0 ? l.Total : l.BaseGravada + l.IGV + l.NoGravada + otros;
    pdf.SetFillColor(n % 2 == 1 ? kStripe : kWhite);
    // One text for each entry of kColumns, in the same order: the loop below goes by the size of
    // kColumns and would read past the end of a shorter list.
    const std::string texts[] = {
        l.Correlativo.empty() ? fmt::format("M{:04}", n + 1) : l.Correlativo,
        l.FechaEmision,
        l.TipoDoc,
        l.Serie,
        l.Numero,
        l.NumDocIdent,
        // Cut on a character boundary: a split character would print as a
        // stray mark.
        base::CutUTF8(l.RazonSocial, kNameBytes),
        l.Moneda.empty() ? std::string("PEN") : l.Moneda,
        fmt::format("{:.3f}", l.TipoCambio > 0 ? l.TipoCambio : 1.0),
        amount(l.BaseGravada),
        amount(l.IGV),
        amount(l.NoGravada),
        amount(otros),
        amount(total),
    };
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      pdf.Cell(kColumns[i].width, kRowHeight, texts[i], Border::kFrame,
               i + 1 == std::size(kColumns) ? After::kNextLine : After::kRight, kColumns[i].align, true);
    }
    // Same order as the last five columns, since the totals row matches sums to columns by
    // position.
    const double parts[kAmountColumns] = {l.BaseGravada, l.IGV, l.NoGravada, otros, total};
    for (size_t k = 0; k < kAmountColumns; ++k) sums[k] += parts[k];
  }

  pdf.SetFillColor(kHeadFill);
  pdf.SetFont(FontStyle::kBold, 7.5);
  pdf.Cell(kTotalsLabelWidth, kHeadHeight, fmt::format("TOTALES ({} COMPROBANTES)", book.Lineas.size()), Border::kFrame,
           After::kRight, Align::kRight, true);
  for (size_t k = 0; k < kAmountColumns; ++k) {
    // With 14 columns and k at 0 this is index 9, BASE GRAV.
    const auto& c = kColumns[std::size(kColumns) - kAmountColumns + k];
    pdf.Cell(c.width, kHeadHeight, amount(sums[k]), Border::kFrame,
             k + 1 == kAmountColumns ? After::kNextLine : After::kRight, Align::kRight, true);
  }
}

}  // namespace

// Names match anywhere in the text and in either case, while the codes 8.1 and 5.1 must be the
// whole of it. Purchases are tried first, so they win over a text that also says DIARIO. An empty
// or unknown kind gets the sales title.
std::string BookTitle(std::string_view tipoLibro) {
  std::string k = base::ToUpperASCII(base::TrimSpace(tipoLibro));
  if (k.find("COMPRA") != std::string::npos || k.find("RCE") != std::string::npos || k == "8.1")
    return "REGISTRO DE COMPRAS (FORMATO 8.1)";
  if (k.find("DIARIO") != std::string::npos || k == "5.1") return "LIBRO DIARIO CONSOLIDADO (FORMATO 5.1)";
  return "REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)";
}

base::Result<std::string> GenerateConsolidatedBooksPDF(std::span<const ConsolidatedBookRequest> books,
                                                       base::SysTime printedAt) {
  pdfwriter::PdfWriter pdf(pdfwriter::Orientation::kLandscape);
  pdf.SetReplacementChar('.');
  pdf.SetMargins(kMargin, kMargin, kMargin);
  pdf.SetAutoPageBreak(true, kBottomMargin);
  pdf.AliasNbPages("{nb}");

  // The header callback holds these two by reference, so they must outlive the drawing and already
  // describe the new book when its first page is added.
  const ConsolidatedBookRequest* current = nullptr;
  std::string title;
  pdf.SetHeader([&](pdfwriter::PdfWriter& w) { drawHeader(w, *current, title); });
  // Built once, so each page shows the same time even if drawing runs past the minute.
  const std::string footer =
      "Generado por Quorvane — Sistema Contable & Tributario Permanente · " + printedStamp(printedAt);
  pdf.SetFooter([&](pdfwriter::PdfWriter& w) {
    w.SetXY(kMargin, w.PageHeight() - 10);
    w.SetFont(FontStyle::kItalic, 7);
    w.SetTextColor(kFooterText);
    w.Cell(277, 5, footer);
  });

  // With no books, one blank book is drawn: a page with the sales title and a totals row of zeros.
  // It is static because the span only points at it.
  static const ConsolidatedBookRequest kEmpty;
  for (const auto& book : books.empty() ? std::span<const ConsolidatedBookRequest>(&kEmpty, 1) : books) {
    current = &book;
    title = BookTitle(book.TipoLibro);
    pdf.AddPage();
    drawBook(pdf, book);
  }
  return pdf.Output();
}

base::Result<std::string> GenerateConsolidatedBookPDF(const ConsolidatedBookRequest& req, base::SysTime printedAt) {
  return GenerateConsolidatedBooksPDF(std::span<const ConsolidatedBookRequest>(&req, 1), printedAt);
}

// Soles pass whatever rate they carry. For other currencies a missing, zero, negative, infinite or
// NaN rate is refused; LineOf relies on this when it reads the rate.
bool HasUsableRate(const PostedVoucher& d) {
  return base::IsSoles(d.Moneda) || (d.TipoCambio && std::isfinite(*d.TipoCambio) && *d.TipoCambio > 0);
}

ConsolidatedBookLine LineOf(const PostedVoucher& d, std::size_t number) {
  ConsolidatedBookLine l;
  l.Correlativo = fmt::format("M{:04}", number);
  l.FechaEmision = d.FechaEmision;
  l.TipoDoc = d.TipoCPE;
  l.Serie = d.Serie;
  l.Numero = d.Numero;
  l.NumDocIdent = d.NumDoc;
  l.RazonSocial = d.RazonSocial;
  l.Moneda = d.Moneda;
  // Soles print at 1.000; any other currency at its own rate.
  const double rate = base::IsSoles(d.Moneda) ? 1.0 : *d.TipoCambio;
  l.TipoCambio = rate;
  auto soles = [&](std::optional<double> v) { return base::RoundToCents(v.value_or(0) * rate); };
  l.Total = soles(d.ImporteTotal);
  // Asks whether an amount was sent, not whether it is above zero: a row that sends an IGV of 0
  // keeps it and is not split.
  if (d.BaseGravada || d.IGV || d.NoGravada || d.ISC || d.ICBPER || d.Otros) {
    l.BaseGravada = soles(d.BaseGravada);
    l.IGV = soles(d.IGV);
    l.NoGravada = soles(d.NoGravada);
    l.ISC = soles(d.ISC);
    l.ICBPER = soles(d.ICBPER);
    l.Otros = soles(d.Otros);
  } else {
    l.BaseGravada = static_cast<double>(base::IGVBaseOfTotalCents(base::AmountCents(l.Total))) / 100;
    // The IGV is what remains of the total, not a second rounded percentage, so base and IGV add
    // up to the total to the cent.
    l.IGV = base::RoundToCents(l.Total - l.BaseGravada);
  }
  return l;
}

}  // namespace qv::pdfconsolidate
