/*
 * Turns one computed PreliminarImpuestos into workbook bytes, PDF bytes and a short chat message
 * with its link. Both documents take their rows from buildExcelRowDefinitions and style them
 * separately: a row with a section colour becomes a full-width heading, and the has flags tell a
 * zero amount from a blank cell. Totals are taken from the input and not worked out again, so
 * Recalculate has to have run on it before an export. The workbook passes through a temporary file
 * that is read back and removed, while the PDF bytes come straight from the writer.
 */
#include "taxes/reports.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "pdfwriter/pdf_writer.h"

namespace qv::taxes {

namespace {

namespace fs = std::filesystem;

// The non-empty colour is what marks a heading; with an empty one both exporters would draw an
// ordinary row.
excelRowDef section(std::string label, std::string colour) {
  excelRowDef r;
  r.label = std::move(label);
  r.section = std::move(colour);
  return r;
}

// An absent optional leaves its has flag false and the cell blank, while a present 0 sets the flag
// and prints as 0.
excelRowDef row(std::string label, std::optional<double> base, std::optional<double> trib, bool bold = false) {
  excelRowDef r;
  r.label = std::move(label);
  r.isBold = bold;
  if (base) r.hasBase = true, r.baseVal = *base;
  if (trib) r.hasTrib = true, r.tribVal = *trib;
  return r;
}

constexpr std::optional<double> kNone = std::nullopt;

// The header's due-date line: the date after its label, or, without one,
// why, in the words the screen uses; then the note on earlier balances.
std::string dueLine(const PreliminarImpuestos& p, std::string_view label) {
  std::string due = std::string(label) + p.Vencimiento;
  // The reason replaces the whole text, label included; the note on earlier balances is still
  // added after it.
  if (p.Vencimiento.empty()) {
    due = "Vencimiento no confirmado: " + (p.VencimientoAdvertencia.empty()
                                               ? std::string("consulte el cronograma oficial SUNAT")
                                               : p.VencimientoAdvertencia);
  }
  if (p.SaldosDePrevio) due += "   ·   ✓ Saldos anteriores tomados del PDT " + p.PeriodoPrevio;
  return due;
}

}  // namespace

// Returns 45 rows whatever the regime or the amounts: box 188 is one slot holding either the
// credit or the payable row. The positions must stay fixed because two flags are set by index at
// the end.
std::vector<excelRowDef> buildExcelRowDefinitions(const PreliminarImpuestos& p) {
  const std::string red = p.TasaReducidaLabel;
  std::vector<excelRowDef> rows = {
      section("IGV — VENTAS (débito fiscal)", "2563EB"),
      row("100 / 101  Ventas gravadas 18%", p.VtaBase18, p.VtaIgv18),
      row("154 / 155  Ventas Ley 31556 (" + red + ")", p.VtaBaseRed, p.VtaIgvRed),
      // The label carries the minus and the débito subtracts the amount
      // whatever its sign, so the boxes print their size: "(−) … 100".
      row("102 / 103  (−) Descuentos y devoluciones (NC per. ant.)", std::fabs(p.Dscto102), std::fabs(p.DsctoIgv103)),
      row("105  Ventas no gravadas", p.VtaNoGravadas, kNone),
      row("106  Exportaciones", p.Exportacion, kNone),
      row("131  Débito fiscal", kNone, p.DebitoFiscal, true),
      section("IGV — COMPRAS (crédito fiscal)", "0891B2"),
      row("107 / 108  Compras gravadas 18%", p.CompBase18, p.CompIgv18),
      row("156 / 157  Compras Ley 31556 (" + red + ")", p.CompBaseRed, p.CompIgvRed),
      row("110 / 111  Compras gravadas y no gravadas (DGNG)", p.BaseDGNG110, p.IgvDGNG111),
      row("113  Compras no gravadas exclusivas", p.BaseDNG113, kNone),
      row("120  Compras internas no gravadas", p.ValorAdqNG120, kNone),
      row("178  Crédito fiscal", kNone, p.CreditoFiscal, true),
      section("DETERMINACIÓN DEL IGV", "78350F"),
      row("140  Impuesto resultante o saldo a favor", kNone, p.ImpuestoResultanteIgv),
      row("145  (−) Saldo a favor del período anterior", kNone, p.SaldoFavorAntIgv),
      row("184  Tributo a pagar o saldo a favor", kNone, p.TributoIgv184),
      row("171  (−) Percepciones declaradas en el período", kNone, p.Percepciones),
      row("168  (−) Saldo de percepciones de períodos anteriores", kNone, p.SaldoPercepAnt),
      row("164  Saldo de percepciones no aplicadas", kNone, p.SaldoPercepNoApl),
      row("179  (−) Retenciones declaradas en el período", kNone, p.Retenciones),
      row("176  (−) Saldo de retenciones de períodos anteriores", kNone, p.SaldoRetencAnt),
      row("165  Saldo de retenciones no aplicadas", kNone, p.SaldoRetencNoApl),
      row("681  Sub Total IGV", kNone, p.SubTotalIgv681, true),
      row("185  (−) Pagos previos", kNone, p.PagosPreviosIgv),
      row("187  (+) Interés moratorio", kNone, p.InteresIgv),
      p.EsSaldoFavorIgv ? row("188  = Saldo a favor IGV", kNone, p.SaldoFavorIgv, true)
                        : row("188  = IGV a pagar", kNone, p.IgvAPagar, true),
      section("RENTA — Pago a cuenta", "15803D"),
      row("301 / 312  Ingresos netos  ·  Impuesto", p.IngresosNetos, p.ImpuestoRenta),
      row("315  Porcentaje / coeficiente (%)  (" + p.RegimenTexto + ")", 100 * p.TasaRenta, kNone),
      row("336  (−) Pagos a cuenta en exceso del ejercicio", kNone, p.PagosCuentaExceso),
      row("302  Impuesto resultante o saldo a favor", kNone, p.ResultanteRenta302),
      row("303  (−) Saldo a favor del período anterior", kNone, p.SaldoFavorAntRenta),
      row("304  Tributo a pagar o saldo a favor", kNone, p.TributoRenta304),
      row("326  (−) Retenciones de 3ra del período", kNone, p.Retenc3ra),
      row("327  (−) Retenciones de 3ra de períodos anteriores", kNone, p.Retenc3raAnt),
      row("305  (−) Compensación saldo a favor del exportador", kNone, p.CompSaldoExp305),
      row("328  (−) Impuesto Temporal a los Activos Netos (ITAN)", kNone, p.Itan328),
      row("682  Sub Total Renta", kNone, p.SubTotalRenta682, true),
      row("317  (−) Pagos previos", kNone, p.PagosPreviosRenta),
      row("319  (+) Interés moratorio", kNone, p.InteresRenta),
      row("324  = Renta a pagar", kNone, p.RentaAPagar, true),
      section("TOTAL", "B45309"),
      row("TOTAL A PAGAR (IGV + Renta)", kNone, p.TotalAPagar, true),
  };
  // Index 30 is the 315 row, counting from 0 with the headings included. Its base is already a
  // percentage (a TasaRenta of 0.015 gives 1.5), and without the flag it would print as an amount.
  // Adding or removing a row above it means changing this index and the next.
  rows[30].isPct = true;
  rows[44].isBig = true;
  return rows;
}

// Rounds the magnitude and puts the sign back afterwards, so halves move away from zero: 2.5 gives
// 3 and -2.5 gives -3.
std::string formatMiles(double v) {
  const auto n = static_cast<std::uint64_t>(std::floor(std::fabs(v) + 0.5));
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three, never in front: the
    // seven digits of 1234568 get theirs at i = 1 and i = 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return v < 0 ? "-" + out : out;
}

// ---- workbook ----

namespace {

// The copy is needed because strtoul wants a terminated string, which a string_view does not
// promise.
lxw_color_t rgb(std::string_view hex) {
  return static_cast<lxw_color_t>(std::strtoul(std::string(hex).c_str(), nullptr, 16));
}

// Adds a new format to the workbook, which owns it until it is closed. An empty fill or border
// means none, a null num_format keeps the default, and colours are RRGGBB without a #.
lxw_format* cellFormat(lxw_workbook* wb, bool bold, double size, std::string_view colour, std::string_view fill,
                       std::string_view border, const char* num_format, bool right) {
  lxw_format* f = workbook_add_format(wb);
  format_set_font_name(f, "Segoe UI");
  format_set_font_size(f, size);
  format_set_font_color(f, rgb(colour));
  if (bold) format_set_bold(f);
  if (!fill.empty()) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, rgb(fill));
  }
  if (!border.empty()) {
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, rgb(border));
  }
  if (num_format) format_set_num_format(f, num_format);
  if (right) format_set_align(f, LXW_ALIGN_RIGHT);
  return f;
}

// A file of its own in the temporary folder, removed when done.
struct TempFile {
  fs::path path;
  TempFile() {
    // mkstemp writes the chosen name over the six X's, so it needs a writable buffer, and the path
    // is read from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qv_preliminar_XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    // The file now exists and only its name is needed, since the workbook library opens it by
    // path. On failure path stays empty, which is what the caller tests.
    if (fd >= 0) {
      ::close(fd);
      path = tmpl;
    }
  }
  ~TempFile() {
    // With an error_code a failed removal is ignored and does not throw out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

// libxlsxwriter puts the finished package on disk in workbook_close, so the bytes can be read only
// after it. tmp is declared first so that it outlives the workbook and deletes the file on every
// return.
base::Result<std::string> ExportToExcel(const PreliminarImpuestos& p) {
  TempFile tmp;
  if (tmp.path.empty()) return base::Fail(base::ErrorKind::kInternal, "no se pudo crear el archivo temporal del libro");
  lxw_workbook* wb = workbook_new(tmp.path.c_str());
  if (!wb) return base::Fail(base::ErrorKind::kInternal, "no se pudo crear el libro");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Preliminar Impuestos");

  lxw_format* title = cellFormat(wb, true, 13, "1E3A8A", "", "", nullptr, false);
  lxw_format* sub = cellFormat(wb, false, 9.5, "475569", "", "", nullptr, false);
  lxw_format* head = cellFormat(wb, true, 9.5, "FFFFFF", "1E3A8A", "D1D5DB", nullptr, false);
  format_set_align(head, LXW_ALIGN_CENTER);
  format_set_align(head, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* text = cellFormat(wb, false, 9, "1E293B", "", "E2E8F0", nullptr, false);
  lxw_format* textBold = cellFormat(wb, true, 9.5, "0F172A", "F8FAFC", "CBD5E1", nullptr, false);
  lxw_format* num = cellFormat(wb, false, 9, "1E293B", "", "E2E8F0", "#,##0", true);
  lxw_format* numBold = cellFormat(wb, true, 9.5, "0F172A", "F8FAFC", "CBD5E1", "#,##0", true);
  lxw_format* pct = cellFormat(wb, false, 9, "1E293B", "", "E2E8F0", "0.0#%", true);
  lxw_format* pctBold = cellFormat(wb, true, 9.5, "0F172A", "F8FAFC", "CBD5E1", "0.0#%", true);

  worksheet_write_string(ws, 0, 0, ("PRELIMINAR DE IMPUESTOS (PDT 0621)  ·  " + p.PeriodoMostrar).c_str(), title);
  worksheet_write_string(ws, 1, 0, (p.Empresa + "   ·   RUC " + p.RUC + "   ·   " + p.RegimenTexto).c_str(), sub);
  worksheet_write_string(ws, 2, 0, dueLine(p, "Vence: ").c_str(), sub);
  worksheet_write_string(ws, 4, 0, "Casilla / Concepto", head);
  worksheet_write_string(ws, 4, 1, "Base", head);
  worksheet_write_string(ws, 4, 2, "Tributo / Monto", head);
  worksheet_set_row(ws, 4, 22, nullptr);

  const auto rows = buildExcelRowDefinitions(p);
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& d = rows[k];
    // The column titles sit at row index 4, so the list starts at 5: the 315 row, k = 30, has
    // index 35 and shows as row 36.
    const auto r = static_cast<lxw_row_t>(k + 5);
    if (!d.section.empty()) {
      // Made inside the loop because each heading brings its own fill; the formats for ordinary
      // rows are shared.
      lxw_format* f = cellFormat(wb, true, 9.5, "FFFFFF", d.section, "", nullptr, false);
      format_set_align(f, LXW_ALIGN_LEFT);
      format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
      format_set_indent(f, 1);
      worksheet_merge_range(ws, r, 0, r, 2, d.label.c_str(), f);
      worksheet_set_row(ws, r, 20, nullptr);
      continue;
    }
    lxw_format* t = d.isBold ? textBold : text;
    worksheet_write_string(ws, r, 0, d.label.c_str(), t);
    if (d.hasBase) {
      if (d.isPct) {
        // The % in the cell format multiplies by 100 again, so 1.5 is stored as 0.015 and reads
        // 1.5%.
        worksheet_write_number(ws, r, 1, d.baseVal / 100, d.isBold ? pctBold : pct);
      } else {
        worksheet_write_number(ws, r, 1, d.baseVal, d.isBold ? numBold : num);
      }
    } else {
      // A blank written with a format keeps the cell's border and fill; leaving it out would open
      // a gap in the grid.
      worksheet_write_blank(ws, r, 1, t);
    }
    if (d.hasTrib) {
      worksheet_write_number(ws, r, 2, d.tribVal, d.isBold ? numBold : num);
    } else {
      worksheet_write_blank(ws, r, 2, t);
    }
    worksheet_set_row(ws, r, d.isBig ? 24 : 19, nullptr);
  }
  worksheet_set_column(ws, 0, 0, 54, nullptr);
  worksheet_set_column(ws, 1, 1, 18, nullptr);
  worksheet_set_column(ws, 2, 2, 20, nullptr);
  // Closing also frees wb and its formats, even when it reports an error, so nothing may use them
  // after this line.
  if (const lxw_error err = workbook_close(wb); err != LXW_NO_ERROR)
    return base::Fail(base::ErrorKind::kInternal, lxw_strerror(err));
  return base::ReadFile(tmp.path);
}

// ---- PDF ----

base::Result<std::string> ExportToPDF(const PreliminarImpuestos& p) {
  using namespace pdfwriter;
  // A4 is 210 mm wide and the side margins take 12 each, which leaves 186 for the band and for the
  // table's 114 + 36 + 36.
  PdfWriter pdf(Orientation::kPortrait);
  pdf.SetMargins(12, 12, 12);
  pdf.SetAutoPageBreak(true, 12);
  pdf.SetCoreSymbolGlyphs(true);
  pdf.SetTitle("Preliminar de impuestos PDT 0621 " + p.PeriodoMostrar);
  pdf.AddPage();

  pdf.SetFillColor({30, 58, 138});
  // The band is an empty filled cell from y 12 to 36. It has to come before the three lines of
  // text placed over it, or it would cover them.
  pdf.SetXY(12, 12);
  pdf.Cell(186, 24, "", Border::kNone, After::kRight, Align::kLeft, true);
  pdf.SetXY(16, 16);
  pdf.SetFont(FontStyle::kBold, 13);
  pdf.SetTextColor({255, 255, 255});
  pdf.Cell(178, 7, "PRELIMINAR DE IMPUESTOS (PDT 0621)  ·  " + p.PeriodoMostrar);
  pdf.SetXY(16, 23);
  pdf.SetFont(FontStyle::kRegular, 8.5);
  pdf.SetTextColor({186, 230, 253});
  pdf.Cell(178, 6, p.Empresa + "   ·   RUC " + p.RUC + "   ·   " + p.RegimenTexto);
  pdf.SetXY(16, 29);
  pdf.SetFont(FontStyle::kBold, 8.5);
  pdf.SetTextColor({255, 255, 255});
  // A long reason for a missing date takes two smaller lines inside the band.
  const std::string due = dueLine(p, "Vencimiento: ");
  // The width is measured in the font set just above, so that choice must come first. The
  // fallback's two lines of 3.5 run from 28.5 to 35.5, inside the band's end at 36.
  if (pdf.StringWidth(due) <= 178) {
    pdf.Cell(178, 6, due);
  } else {
    pdf.SetFont(FontStyle::kBold, 7);
    pdf.SetXY(16, 28.5);
    pdf.MultiCell(178, 3.5, due);
  }

  pdf.SetXY(12, 40);
  pdf.SetFont(FontStyle::kBold, 8);
  pdf.SetTextColor({71, 85, 105});
  pdf.SetFillColor({241, 245, 249});
  pdf.Cell(114, 6, "CASILLA / CONCEPTO", Border::kFrame, After::kRight, Align::kLeft, true);
  pdf.Cell(36, 6, "BASE IMPONIBLE", Border::kFrame, After::kRight, Align::kCenter, true);
  pdf.Cell(36, 6, "TRIBUTO / MONTO", Border::kFrame, After::kNextLine, Align::kCenter, true);

  for (const auto& d : buildExcelRowDefinitions(p)) {
    if (!d.section.empty()) {
      // Used when the section is not six characters long; it is the same colour as B45309, the
      // TOTAL heading.
      Rgb fill{180, 83, 9};
      if (d.section.size() == 6) {
        const unsigned long v = std::strtoul(d.section.c_str(), nullptr, 16);
        // Takes the number apart byte by byte: 2563EB gives 37, 99, 235.
        fill = {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
      }
      pdf.SetFont(FontStyle::kBold, 8);
      pdf.SetTextColor({255, 255, 255});
      pdf.SetFillColor(fill);
      pdf.Cell(186, 5.5, "  " + d.label, Border::kFrame, After::kNextLine, Align::kLeft, true);
      continue;
    }
    const double h = d.isBig ? 7 : 5;
    // isBig is tested first because the total row is bold too and would otherwise get the bold
    // rows' fill.
    pdf.SetFillColor(d.isBig ? Rgb{254, 243, 199} : d.isBold ? Rgb{248, 250, 252} : Rgb{255, 255, 255});
    if (d.isBold) {
      pdf.SetFont(FontStyle::kBold, 8);
      pdf.SetTextColor({15, 23, 42});
    } else {
      pdf.SetFont(FontStyle::kRegular, 8);
      pdf.SetTextColor({51, 65, 85});
    }
    pdf.Cell(114, h, "  " + d.label, Border::kFrame, After::kRight, Align::kLeft, true);
    std::string base;
    // The 315 row has both isPct and hasBase, so the percentage must be tested first: as an amount
    // its 1.5 would print as S/ 2.
    if (d.isPct) {
      base = fmt::format("{:.2f}%", d.baseVal);
    } else if (d.hasBase) {
      base = "S/ " + formatMiles(d.baseVal);
    }
    pdf.Cell(36, h, base, Border::kFrame, After::kRight, Align::kRight, true);
    pdf.Cell(36, h, d.hasTrib ? "S/ " + formatMiles(d.tribVal) : "", Border::kFrame, After::kNextLine, Align::kRight,
             true);
  }

  // The table ends at y 275.5: 46 below the column titles, five headings of 5.5, 39 rows of 5 and
  // the total of 7. The note starts at 279.5, and with the bottom limit at 285 one line of 4 fits;
  // a second falls to the automatic page break.
  pdf.SetXY(12, pdf.GetY() + 4);
  pdf.SetFont(FontStyle::kItalic, 7.5);
  pdf.SetTextColor({100, 116, 139});
  pdf.MultiCell(186, 4,
                "* Cifras preliminares elaboradas en base a las propuestas de compras (RCE) y ventas (RVIE) del SIRE "
                "de SUNAT. Documento sujeto a validación contable antes de la presentación final.");
  return pdf.Output();
}

// ---- WhatsApp ----

base::Json WhatsAppSummary::ToJSON() const { return {{"telefono", Telefono}, {"mensaje", Mensaje}, {"url", URL}}; }

namespace {

// A URL query component: letters, digits and - _ . ~ stay, a blank is
// "+", every other byte %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // isalnum is undefined for negative values, which UTF-8 bytes above 127 are where char is
    // signed.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      base::AppendPercentByte(out, c);
    }
  }
  return out;
}

}  // namespace

// The IGV line is there in either case, as credit or as payable, while the renta line depends on
// RentaAplica. The total is the stored TotalAPagar, not a sum of the lines shown.
WhatsAppSummary BuildWhatsAppMessage(const PreliminarImpuestos& p, std::string_view phone_in, std::string_view host) {
  std::string m = "*RESUMEN DE IMPUESTOS — PERÍODO " + p.PeriodoMostrar + "*\n";
  m += p.Empresa + "\n";
  m += "RUC: " + p.RUC + "   |   " + p.RegimenTexto + "\n\n";
  m += "Detalle de Tributos:\n";
  if (p.EsSaldoFavorIgv) {
    m += "• 1011  IGV (Saldo a favor):  S/ " + formatMiles(p.SaldoFavorIgv) + "\n";
  } else {
    m += "• 1011  IGV — Oper. Int. Cta. Propia:  S/ " + formatMiles(p.IgvAPagar) + "\n";
  }
  if (p.RentaAplica) m += "• " + p.CodigoRenta + "  " + p.DescRenta + ":  S/ " + formatMiles(p.RentaAPagar) + "\n";
  // The dash takes three bytes in UTF-8, so it cannot be the single char of a string fill.
  for (int i = 0; i < 16; ++i) m += "—";
  m += "\n*TOTAL A PAGAR:  S/ " + formatMiles(p.TotalAPagar) + "*\n\n";
  // Without a date the client gets this fixed sentence; the reason in VencimientoAdvertencia goes
  // only into the workbook and the PDF.
  m += p.Vencimiento.empty() ? "Vencimiento: consultar cronograma SUNAT" : "Vencimiento: " + p.Vencimiento;

  std::string phone = sanitizeDigits(phone_in);
  // Nine digits are taken as a Peruvian number without its country code: 987654321 becomes
  // 51987654321. Other lengths, and an empty phone, stay as they are.
  if (phone.size() == 9) phone = "51" + phone;
  WhatsAppSummary s;
  s.Telefono = phone;
  s.Mensaje = m;
  // The message is escaped because its blanks, line breaks and accents cannot stand in a query.
  // host goes in verbatim, so it must be a bare name without scheme or slash.
  s.URL = "https://" + std::string(host) + "/send?phone=" + phone + "&text=" + queryEscape(m);
  return s;
}

}  // namespace qv::taxes
