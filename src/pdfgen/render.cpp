// The printed voucher's A4 page: issuer block and document box, customer and
// payment data, the item table with its own page breaks, the fourteen
// totals, the amount in words, the QR code, the hash, credit installments,
// detraction and the legal note. Positions are millimetres from the top
// left corner; the layout places every block itself.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/text.h"
#include "pdfgen/print_model.h"
#include "pdfgen/qr.h"
#include "pdfwriter/pdf_writer.h"

namespace qv::pdfgen {
namespace {

using pdfwriter::After;
using pdfwriter::Align;
using pdfwriter::Border;
using pdfwriter::FontStyle;
using pdfwriter::PdfWriter;
using pdfwriter::Rgb;

constexpr Rgb kInk{20, 20, 20};
constexpr Rgb kFooterInk{90, 90, 90};
constexpr Rgb kTableHeaderFill{235, 238, 242};
// A block that would end below this goes to a new page.
constexpr double kLowestY = 276;
constexpr double kLeft = 14, kContentWidth = 182;
// The writer keeps left- and right-aligned text this far inside its cell.
constexpr double kCellPad = 1;
// A text is not shrunk below this size before it is cut.
constexpr double kSmallestPt = 5;

// What a single-line text wider than its cell gives up. Texts carrying a
// number or an amount only shrink: a cut one would misstate it.
enum class Fit { kShrink, kShrinkThenCut };

struct Column {
  const char* header;
  double width;
  Align align;
  Fit fit;  // for a value too wide for one line; the description wraps
};
constexpr std::array<Column, 6> kColumns = {{
    {"Cantidad", 16, Align::kCenter, Fit::kShrink},
    {"Unidad", 22, Align::kCenter, Fit::kShrinkThenCut},
    {"Código", 20, Align::kCenter, Fit::kShrinkThenCut},
    {"Descripción", 72, Align::kLeft, Fit::kShrinkThenCut},
    {"V. unitario", 26, Align::kRight, Fit::kShrink},
    {"Importe", 26, Align::kRight, Fit::kShrink},
}};
constexpr size_t kDescriptionColumn = 3;

constexpr const char* kLegalNote =
    "Esta es una representación impresa del comprobante electrónico, generada por VantrelCPE desde el XML UBL. "
    "La validez tributaria corresponde al XML firmado y a su constancia de recepción.";

size_t rowsOfThree(size_t n) { return (n + 2) / 3; }

class Layout {
 public:
  Layout(PdfWriter& w, const printVoucher& v) : w_(w), v_(v) {}

  // Issuer block at the left, document box at the right, then a rule. The
  // rule goes below the issuer block when that block is taller than the box.
  double drawHeader() {
    w_.SetTextColor(kInk);
    font(FontStyle::kBold, 11);
    w_.SetXY(kLeft, 12);
    std::string legal = clean(v_.IssuerLegalName), trade = clean(v_.IssuerTradeName);
    w_.MultiCell(113, 5, legal.empty() ? trade : legal);
    double y = w_.GetY();
    // An empty legal name puts the trade name at the head: printed once.
    if (!legal.empty() && !trade.empty() && !base::EqualFold(trade, legal)) {
      font(FontStyle::kRegular, 8);
      w_.SetXY(kLeft, y);
      w_.MultiCell(113, 4, trade);
      y = w_.GetY();
    }
    if (!v_.IssuerAddress.empty()) {
      font(FontStyle::kRegular, 7.5);
      w_.SetXY(kLeft, y);
      w_.MultiCell(113, 3.8, v_.IssuerAddress);
      y = w_.GetY();
    }
    const double issuer_end = y;

    w_.SetLineWidth(0.7);
    w_.Rect(132, 12, 64, 30);
    font(FontStyle::kBold, 9);
    w_.SetXY(134, 14);
    cell(60, 7, v_.DocumentName, Align::kCenter, Fit::kShrinkThenCut);
    w_.SetXY(134, 23);
    cell(60, 6, "RUC: " + v_.IssuerRUC, Align::kCenter, Fit::kShrink);
    w_.SetXY(134, 32);
    cell(60, 6, formatDocumentID(v_.DocumentID), Align::kCenter, Fit::kShrink);

    w_.SetLineWidth(0.2);
    double rule = std::max(42.0, issuer_end) + 5;
    w_.Line(kLeft, rule, kLeft + kContentWidth, rule);
    return rule + 4;
  }

  double drawDocumentData(double y0) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Fecha de emisión", formatDate(v_.EmissionDate));
    if (!v_.MaturityDate.empty()) rows.emplace_back("Fecha de vencimiento", formatDate(v_.MaturityDate));
    rows.emplace_back("Señor(es)", v_.BuyerName);
    rows.emplace_back(identityLabel(v_.BuyerDocType), v_.BuyerDocNumber);
    rows.emplace_back("Dirección del cliente", clean(v_.BuyerAddress).empty() ? "-" : v_.BuyerAddress);
    if (!v_.ReferencedDocument.empty()) rows.emplace_back("Documento que modifica", v_.ReferencedDocument);
    if (!v_.ReferenceReason.empty()) rows.emplace_back("Motivo o sustento", v_.ReferenceReason);
    rows.emplace_back("Tipo de moneda", currencyName(v_.CurrencyCode));
    rows.emplace_back("Observación", clean(v_.Observations).empty() ? "-" : v_.Observations);

    font(FontStyle::kRegular, 7.5);
    double y = y0;
    for (const auto& [label, value] : rows) {
      double h = std::max(4.0, 4.0 * static_cast<double>(w_.SplitLines(value, 84).size()));
      w_.SetXY(kLeft, y);
      cell(39, 4, label, Align::kLeft, Fit::kShrinkThenCut);
      w_.SetXY(54, y);
      w_.Cell(3, 4, ":", Border::kNone, After::kRight, Align::kCenter);
      w_.SetXY(58, y);
      w_.MultiCell(84, 4, value);
      y += h;
    }
    font(FontStyle::kRegular, 7.5);
    w_.SetXY(146, y0);
    w_.Cell(24, 4, "Forma de pago:");
    font(FontStyle::kBold, 7.5);
    cell(26, 4, v_.PaymentForm, Align::kLeft, Fit::kShrinkThenCut);
    return y + 3;
  }

  double drawTableHeader(double y) {
    w_.SetFillColor(kTableHeaderFill);
    font(FontStyle::kBold, 7);
    double x = kLeft;
    for (const auto& c : kColumns) {
      w_.SetXY(x, y);
      cell(c.width, 7, c.header, Align::kCenter, Fit::kShrinkThenCut, Border::kFrame, true);
      x += c.width;
    }
    return y + 7;
  }

  double measureLineHeight(const documentLine& item) {
    font(FontStyle::kRegular, 7);
    auto n = static_cast<double>(w_.SplitLines(item.Description, kColumns[kDescriptionColumn].width - 2).size());
    return std::max(6.0, 3.5 * n + 1.5);
  }

  void drawLine(const documentLine& item, double y, double h) {
    font(FontStyle::kRegular, 7);
    const std::array<std::string, 6> texts = {formatQuantity(item.Quantity),
                                              item.Unit,
                                              item.Code,
                                              item.Description,
                                              fmt::format("{:.2f}", item.UnitPrice),
                                              fmt::format("{:.2f}", item.Amount)};
    double x = kLeft;
    for (size_t i = 0; i < kColumns.size(); ++i) {
      const auto& c = kColumns[i];
      w_.Rect(x, y, c.width, h);
      if (i == kDescriptionColumn) {
        w_.SetXY(x + 1, y + 1);
        w_.MultiCell(c.width - 2, 3.5, texts[i]);
      } else {
        w_.SetXY(x + 1, y + (h - 3.5) / 2);
        cell(c.width - 2, 3.5, texts[i], c.align, c.fit);
      }
      x += c.width;
    }
  }

  void drawFinalBlock(double y) {
    if (!v_.AmountText.empty()) {
      font(FontStyle::kBold, 7);
      w_.SetXY(kLeft, y);
      w_.MultiCell(93, 3.8, "SON: " + v_.AmountText);
    }
    const std::array<std::pair<const char*, double>, 14> totals = {{
        {"Op. gravadas", v_.TaxedBase},
        {"Op. inafectas", v_.UnaffectedBase},
        {"Op. exoneradas", v_.ExemptBase},
        {"Op. gratuitas", v_.FreeBase},
        {"Op. exportación", v_.ExportBase},
        {"Descuentos", v_.AllowanceTotal},
        {"ISC", v_.ISCAmount},
        {"IGV", v_.IGVAmount},
        {"ICBPER", v_.ICBPERAmount},
        {"Otros tributos", v_.OtherTaxAmount},
        {"Otros cargos", v_.ChargeTotal},
        {"Anticipos", v_.PrepaidTotal},
        {"Redondeo", v_.RoundingAmount},
        {"IMPORTE TOTAL", v_.TotalAmount},
    }};
    for (size_t i = 0; i < totals.size(); ++i) {
      font(i + 1 == totals.size() ? FontStyle::kBold : FontStyle::kRegular, 7);
      // Framed boxes, the text one millimetre further in than the writer
      // keeps it, as in the item table: clear of the rule between them.
      const double ty = y + 4.5 * static_cast<double>(i);
      w_.Rect(112, ty, 56, 4.5);
      w_.SetXY(113, ty);
      cell(54, 4.5, totals[i].first, Align::kRight, Fit::kShrinkThenCut);
      w_.Rect(168, ty, 28, 4.5);
      w_.SetXY(169, ty);
      cell(26, 4.5, money(totals[i].second, v_), Align::kRight, Fit::kShrink);
    }

    // A QR that cannot be encoded leaves its place empty.
    if (auto qr = EncodeQR(qrContent(v_), 256)) {
      std::string name = "sunat-qr-" + std::to_string(w_.PageNo());
      w_.RegisterBitmap(name, *qr, 256, 256);
      w_.Image(name, kLeft, y + 13, 31, 31);
    }

    font(FontStyle::kRegular, 6.5);
    w_.SetXY(48, y + 13);
    w_.MultiCell(59, 3.5, "Código Hash:\n" + (clean(v_.HashCode).empty() ? "No informado en el XML" : v_.HashCode));

    // Below the totals (y + 63) and the QR with its margin (y + 47).
    double y2 = y + 67;
    if (!v_.CreditInstallments.empty()) y2 = drawInstallments(y2);
    if (v_.DetractionInfo) y2 = drawDetraction(y2, *v_.DetractionInfo);

    font(FontStyle::kItalic, 6.5);
    w_.SetXY(kLeft, y2 + 3);
    w_.MultiCell(kContentWidth, 3.6, kLegalNote, Border::kFrame, Align::kCenter);
  }

  double drawInstallments(double y) {
    font(FontStyle::kBold, 7);
    w_.SetXY(kLeft, y);
    cell(kContentWidth, 5, "Información del crédito - pendiente: " + money(v_.CreditPending, v_), Align::kLeft,
         Fit::kShrink, Border::kFrame);
    constexpr double kThird = kContentWidth / 3;
    const auto& list = v_.CreditInstallments;
    for (size_t i = 0; i < list.size(); ++i) {
      font(FontStyle::kRegular, 6.5);
      w_.SetXY(kLeft + static_cast<double>(i % 3) * kThird, y + 5 + static_cast<double>(i / 3) * 5);
      cell(kThird, 5, list[i].Name + " | " + formatDate(list[i].DueDate) + " | " + money(list[i].Amount, v_),
           Align::kCenter, Fit::kShrink, Border::kFrame);
    }
    return y + 5 + 5 * static_cast<double>(rowsOfThree(list.size()));
  }

  double drawDetraction(double y, const detraction& d) {
    font(FontStyle::kBold, 7);
    w_.SetXY(kLeft, y + 3);
    w_.Cell(kContentWidth, 5, "Información de la detracción", Border::kFrame, After::kNextLine);
    font(FontStyle::kRegular, 6.5);
    w_.SetXY(kLeft, y + 8);
    cell(kContentWidth, 6,
         fmt::format("Bien/servicio: {}   Cuenta BN: {}   Porcentaje: {}%   Monto: {}",
                     clean(d.Code).empty() ? "-" : d.Code, clean(d.Account).empty() ? "-" : d.Account,
                     formatQuantity(d.Percentage), money(d.Amount, v_)),
         Align::kLeft, Fit::kShrink, Border::kFrame);
    return y + 14;
  }

  // Room the final block needs below the last item.
  double finalBlockHeight() const {
    double room = 81;
    if (!v_.CreditInstallments.empty()) room += 14 + 5 * static_cast<double>(rowsOfThree(v_.CreditInstallments.size()));
    if (v_.DetractionInfo) room += 18;
    return room;
  }

 private:
  void font(FontStyle style, double pt) {
    style_ = style;
    pt_ = pt;
    w_.SetFont(style, pt);
  }

  // A single-line cell whose text stays inside it: one wider than the room
  // between the paddings is drawn smaller, and past the smallest size cut
  // with an ellipsis when its kind allows. The font in force is kept.
  void cell(double w, double h, const std::string& text, Align align, Fit fit, Border border = Border::kNone,
            bool fill = false) {
    // The writer pads left- and right-aligned text; centred text in a frame
    // keeps the same blank. Unframed centred cells here already sit inside
    // their box, clear of its rules.
    const double room = align == Align::kCenter && border == Border::kNone ? w : w - 2 * kCellPad;
    const double width = w_.StringWidth(text);
    if (width <= room) {
      w_.Cell(w, h, text, border, After::kRight, align, fill);
      return;
    }
    // Widths grow in step with the size: the size that fits, a hair under.
    const double pt = std::floor(pt_ * room / width * 100) / 100;
    const bool cut = fit == Fit::kShrinkThenCut && pt < kSmallestPt;
    w_.SetFont(style_, cut ? kSmallestPt : pt);
    w_.Cell(w, h, cut ? cutToWidth(text, room) : text, border, After::kRight, align, fill);
    w_.SetFont(style_, pt_);
  }

  // The longest start of the text that fits with an ellipsis after it.
  std::string cutToWidth(const std::string& text, double room) {
    std::string best = "\u2026";
    for (size_t i = 0; i < text.size();) {
      base::NextUTF8(text, i);
      std::string candidate(base::TrimRight(std::string_view(text).substr(0, i), ' '));
      candidate += "\u2026";
      if (w_.StringWidth(candidate) > room) break;
      best = std::move(candidate);
    }
    return best;
  }

  static std::string identityLabel(const std::string& type) {
    if (type.size() == 1) {
      switch (type[0]) {
        case '0':
          return "Documento de identidad";
        case '1':
          return "DNI";
        case '4':
          return "Carnet de extranjería";
        case '7':
          return "Pasaporte";
        case 'A':
          return "Cédula diplomática";
        default:
          break;
      }
    }
    return "RUC";
  }

  PdfWriter& w_;
  const printVoucher& v_;
  FontStyle style_ = FontStyle::kRegular;
  double pt_ = 12;
};

}  // namespace

std::string qrContent(const printVoucher& v) {
  std::string_view id = v.DocumentID;
  size_t dash = id.find('-');
  std::string_view series = dash == std::string_view::npos ? id : id.substr(0, dash);
  std::string_view num = dash == std::string_view::npos ? std::string_view() : id.substr(dash + 1);
  return fmt::format("{}|{}|{}|{}|{:.2f}|{:.2f}|{}|{}|{}|", v.IssuerRUC, v.VoucherType, series, num, v.IGVAmount,
                     v.TotalAmount, v.EmissionDate, v.BuyerDocType, v.BuyerDocNumber);
}

base::Result<std::string> renderPDF(const printVoucher& v) {
  PdfWriter w(pdfwriter::Orientation::kPortrait);
  w.SetMargins(14, 12, 14);
  w.SetAutoPageBreak(false, 12);
  w.SetTextTransform(plainPunctuation);
  w.SetReplacementChar('?');
  w.SetTitle(v.DocumentID + " - " + v.DocumentName);
  w.SetAuthor("VantrelCPE");
  w.SetCreator("VantrelCPE - representación impresa desde XML UBL");
  w.AliasNbPages("{nb}");
  w.SetFooter([](PdfWriter& p) {
    p.SetXY(14, 287);
    p.SetFont(FontStyle::kItalic, 7);
    p.SetTextColor(kFooterInk);
    p.Cell(0, 4, fmt::format("Página {}/{{nb}}", p.PageNo()), Border::kNone, After::kRight, Align::kRight);
  });

  Layout layout(w, v);
  w.AddPage();
  double y = layout.drawHeader();
  y = layout.drawDocumentData(y);
  y = layout.drawTableHeader(y);
  for (const auto& item : v.LineItems) {
    double h = layout.measureLineHeight(item);
    if (y + h > kLowestY) {
      w.AddPage();
      y = layout.drawTableHeader(layout.drawHeader());
    }
    layout.drawLine(item, y, h);
    y += h;
  }
  if (y + layout.finalBlockHeight() > kLowestY) {
    w.AddPage();
    y = layout.drawHeader();
  }
  layout.drawFinalBlock(y + 3);
  return w.Output();
}

}  // namespace qv::pdfgen
