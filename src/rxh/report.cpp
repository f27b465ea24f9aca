/*
 * Builds the receipts report and the import template in memory through excel::SheetWriter. The
 * report first checks that its texts fit their cells, then registers styles and widths, and then
 * gives Write a callback that emits the sheet from top to bottom, a piece per call, returning true
 * while more remains. Heading, records and totals share one 17-column layout, and the row of a
 * record follows from its index. Rows and columns are counted from zero here, so row 6 is Excel's
 * row 7.
 */
#include "rxh/report.h"

#include <fmt/format.h>

#include <ctime>

#include "base/calendar.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "excel/xlsx_writer.h"

namespace qv::rxh {

namespace {

// Lima's time, as the tax dates beside it, whatever the machine's zone.
std::string localStamp(base::SysTime t) {
  // For example, 1 November 2026 03:00 UTC gives "31/10/2026 22:00", five hours earlier and on the
  // previous day.
  const base::LocalTime l = base::PeruLocalTime(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", l.day, l.month, l.year, l.hour, l.minute);
}

// Empty texts leave their cell out, or keep only its style.
void text(excel::SheetWriter& w, uint32_t r, uint32_t c, std::string_view s, int style = 0) {
  // The styled blank keeps the fill of an annulled row unbroken across its empty columns.
  if (!s.empty())
    w.Text(r, c, s, style);
  else if (style != 0)
    w.Blank(r, c, style);
}

// The headings sit on row 6, so the first record lands on row 7, Excel's row 8.
constexpr uint32_t kFirstDataRow = 7;

// Counts characters, not bytes: "ñ" takes two bytes in UTF-8 but counts as one. `member` serves
// just to name the text in the error.
base::Status fitsCell(std::string_view text, const std::string& member) {
  const std::size_t n = excel::CellChars(text);
  if (n <= excel::kMaxCellChars) return base::Ok();
  return base::Fail(
      base::ErrorKind::kInvalidInput,
      fmt::format("{} tiene {} caracteres; una celda de Excel admite hasta {}", member, n, excel::kMaxCellChars));
}

// Every text the sheet shows fits its cell; the error names the first
// that does not as the request named it.
base::Status checkTexts(const ReportInfo& info, const std::vector<ReciboRecord>& records) {
  QV_TRY(fitsCell(info.PeriodoLabel, "periodo"));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ReciboRecord& r = records[i];
    // The views point into the record, so nothing is copied. The order decides which member is
    // named when several are too long. The currency is checked apart because its printed form is a
    // new string, not a member of the record.
    const std::pair<std::string_view, const char*> texts[] = {{r.FechaEmision, "fecha_emision"},
                                                              {r.TipoDocumento, "tipo_documento"},
                                                              {r.Serie, "serie"},
                                                              {r.Numero, "numero"},
                                                              {r.Estado, "estado"},
                                                              {r.TipoIdentificacion, "tipo_identificacion"},
                                                              {r.NumeroIdentificacion, "numero_identificacion"},
                                                              {r.Nombre, "nombre"},
                                                              {r.TipoRenta, "tipo_renta"},
                                                              {r.Gratuito, "gratuito"},
                                                              {r.Descripcion, "descripcion"},
                                                              {r.Observacion, "observacion"}};
    // The length is tested here first so that the "items[i].key" name is formatted for a refused
    // text alone, not for twelve texts of each receipt.
    for (const auto& [text, key] : texts)
      if (excel::CellChars(text) > excel::kMaxCellChars) return fitsCell(text, fmt::format("items[{}].{}", i, key));
    // The currency prints normalised ("SOLES"); only what prints must fit.
    const std::string moneda = normalizeMoneda(r.Moneda);
    if (excel::CellChars(moneda) > excel::kMaxCellChars) return fitsCell(moneda, fmt::format("items[{}].moneda", i));
  }
  return base::Ok();
}
// The most records one call of the callback writes: 1200 records take three calls, of 512, 512 and
// 176.
constexpr size_t kRecordsPerFill = 512;

}  // namespace

// Periods are compared as text, which follows the calendar because year and month have fixed
// widths, "202509" before "202510". Receipts without a period are skipped; if none has one, both
// ends stay empty, compare equal and give "".
std::string RecordsPeriod(const std::vector<ReciboRecord>& records) {
  std::string first, last;
  for (const auto& r : records) {
    const std::string_view p = base::TrimSpace(r.Periodo);
    if (p.empty()) continue;
    if (first.empty() || p < first) first = p;
    if (last.empty() || p > last) last = p;
  }
  return first == last ? first : first + "-" + last;
}

base::Result<std::string> BuildReportXLSX(const ReportInfo& info, const std::vector<ReciboRecord>& records) {
  // Runs before the writer exists, so a refused request costs no sheet.
  QV_TRY(checkTexts(info, records));
  excel::SheetWriter w("Recibos por Honorarios");
  const int title = w.AddStyle({.bold = true, .fontSize = 13});
  const int bold = w.AddStyle({.bold = true});
  const int header = w.AddStyle({.bold = true,
                                 .fontColor = 0xFFFFFF,
                                 .fillColor = 0x1E3A8A,
                                 .centerHorizontally = true,
                                 .centerVertically = true});
  // Format 4 groups thousands and shows two decimals: 1500.5 reads "1,500.50".
  const int number = w.AddStyle({.numberFormat = 4});
  const int annulled = w.AddStyle({.fontColor = 0x9C0006, .fillColor = 0xFFC7CE});
  // A cell takes a single style, so annulled amounts need one that joins the colours with the
  // number format.
  const int annulledNumber = w.AddStyle({.fontColor = 0x9C0006, .fillColor = 0xFFC7CE, .numberFormat = 4});
  // Widths, headings and cells share the same 17 columns, 13 texts and then 4 amounts. A column
  // added or moved must change in all three, and in the totals block, which lines up with columns
  // 12 to 16.
  static constexpr double kWidths[17] = {13, 10, 9, 11, 14, 10, 14, 34, 11, 10, 36, 24, 12, 14, 14, 14, 15};
  for (uint32_t c = 0; c < 17; ++c) w.SetColumnWidth(c, kWidths[c]);

  // The sheet is asked for a piece at a time: the block above the table,
  // then the records a batch at a time, then the totals.
  enum class Stage { kHead, kRecords, kTotals };
  // The stage and the next record live outside the callback because they must survive from one
  // call to the next.
  Stage stage = Stage::kHead;
  size_t next = 0;
  auto fill = [&]() -> bool {
    switch (stage) {
      case Stage::kHead: {
        text(w, 0, 0, "RECIBOS POR HONORARIOS", title);
        text(w, 2, 0, "Empresa:", bold);
        text(w, 2, 1, info.RazonSocial);
        text(w, 2, 4, "Período:", bold);
        text(w, 2, 5, info.PeriodoLabel);
        text(w, 3, 0, "RUC:", bold);
        text(w, 3, 1, info.RUC);
        text(w, 3, 4, "Generado:", bold);
        text(w, 3, 5, localStamp(info.GeneratedAt));
        text(w, 4, 0, "Consulta:", bold);
        text(w, 4, 1, info.Modo);
        text(w, 4, 4, "Registros:", bold);
        // Counts the annulled receipts too, unlike the totals at the foot.
        w.Number(4, 5, static_cast<double>(records.size()));
        static const char* kHeads[17] = {"Fecha Emisión",  "Tipo Doc",    "Serie",          "Número",
                                         "Estado",         "Tipo Ident.", "Nro. Ident.",    "Nombre o Razón Social",
                                         "Tipo Renta",     "Gratuito",    "Concepto",       "Observación",
                                         "Moneda",         "Renta Bruta", "Impuesto Renta", "Renta Neta",
                                         "Monto Pendiente"};
        for (uint32_t c = 0; c < 17; ++c) text(w, 6, c, kHeads[c], header);
        // Must move on before returning true, or the next call would write the heading block
        // again.
        stage = Stage::kRecords;
        return true;
      }
      case Stage::kRecords: {
        // With no records, stop is 0, the loop does nothing and the stage passes straight to the
        // totals.
        const size_t stop = std::min(records.size(), next + kRecordsPerFill);
        for (; next < stop; ++next) {
          const ReciboRecord& r = records[next];
          // Derived from the index, so batches join without a gap: record 512, the first of the
          // second batch, goes to row 519.
          const auto row = static_cast<uint32_t>(kFirstDataRow + next);
          // Annulled receipts stay in the list and are only coloured; style 0 leaves a text cell
          // plain.
          const bool anul = isAnuladoEstado(r.Estado);
          const int tf = anul ? annulled : 0;
          const int nf = anul ? annulledNumber : number;
          // Has to be a named local: the array below keeps a view into it, which would dangle over
          // a temporary.
          const std::string moneda = normalizeMoneda(r.Moneda);
          const std::string_view texts[13] = {
              r.FechaEmision,       r.TipoDocumento,        r.Serie,  r.Numero,    r.Estado,
              r.TipoIdentificacion, r.NumeroIdentificacion, r.Nombre, r.TipoRenta, r.Gratuito,
              r.Descripcion,        r.Observacion,          moneda};
          for (uint32_t c = 0; c < 13; ++c) text(w, row, c, texts[c], tf);
          w.Number(row, 13, r.RentaBruta, nf);
          w.Number(row, 14, r.ImpuestoRenta, nf);
          w.Number(row, 15, r.RentaNeta, nf);
          w.Number(row, 16, r.MontoPendiente, nf);
        }
        if (next == records.size()) stage = Stage::kTotals;
        return true;
      }
      case Stage::kTotals: {
        const auto totals = CalculateTotals(records);
        // When no receipt counts, the sheet ends at its last record, with no title over an empty
        // block.
        if (totals.empty()) return false;
        // With three records this is 7 + 3 + 1 = 11, Excel's row 12, and row 10 stays empty.
        auto row = static_cast<uint32_t>(kFirstDataRow + records.size() + 1);  // one empty row after the data
        // The block starts at column 12 so each sum falls under its own amount column; the styled
        // blanks extend the title's band over columns 13 to 16.
        text(w, row, 12, "TOTALES POR MONEDA (SOLO NO ANULADOS)", header);
        for (uint32_t c = 13; c < 17; ++c) w.Blank(row, c, header);
        ++row;
        const char* names[5] = {"Moneda", "Renta Bruta", "Imp. Renta", "Renta Neta", "Monto Pendiente"};
        for (uint32_t c = 0; c < 5; ++c) text(w, row, 12 + c, names[c], bold);
        ++row;
        for (const auto& t : totals) {
          text(w, row, 12, t.Moneda, bold);
          w.Number(row, 13, t.RentaBruta, number);
          w.Number(row, 14, t.ImpuestoRenta, number);
          w.Number(row, 15, t.RentaNeta, number);
          w.Number(row, 16, t.MontoPendiente, number);
          ++row;
        }
        return false;
      }
    }
    return false;
  };
  // The callback holds references to this function's locals, so it must be used up here, before
  // they go.
  auto bytes = w.Write(fill);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "generando reporte Excel RxH"));
  return bytes;
}

base::Result<std::string> BuildTemplateXLSX(std::string_view modo) {
  const bool emitidos = NormalizeModo(modo) == kModoEmitidos;
  // Each pair is a heading and its example value. The issued template asks for no issuer's RUC,
  // since there the issuer is the company itself; the received one starts with it.
  static const std::vector<std::pair<const char*, const char*>> kEmitidos = {{"Serie", "E001"},
                                                                             {"Numero", "1"},
                                                                             {"Fecha Emision", "15/10/2026"},
                                                                             {"Receptor", "EMPRESA RECEPTORA SAC"},
                                                                             {"Moneda", "PEN"},
                                                                             {"Monto", "1500.00"},
                                                                             {"Periodo", "202610"}};
  static const std::vector<std::pair<const char*, const char*>> kRecibidos = {
      {"RUC Emisor", "10445566778"},
      {"Serie", "E001"},
      {"Numero", "1"},
      {"Fecha Emision", "15/10/2026"},
      {"Razon Social", "APELLIDOS Y NOMBRES DEL PRESTADOR"},
      {"Moneda", "PEN"},
      {"Monto", "1500.00"},
      {"Periodo", "202610"}};
  const auto& cols = emitidos ? kEmitidos : kRecibidos;
  excel::SheetWriter w("rxh");
  // Both rows are written in a single call, so the callback returns false at once. The examples
  // are texts, which keeps "1500.00" and "202610" spelled exactly so.
  auto bytes = w.Write([&] {
    for (size_t c = 0; c < cols.size(); ++c) w.Text(0, static_cast<uint32_t>(c), cols[c].first);
    for (size_t c = 0; c < cols.size(); ++c) w.Text(1, static_cast<uint32_t>(c), cols[c].second);
    return false;
  });
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "generando plantilla RxH"));
  return bytes;
}

}  // namespace qv::rxh
