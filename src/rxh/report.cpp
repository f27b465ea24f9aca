#include "rxh/report.h"

#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/fileutil.h"

namespace qv::rxh {

namespace {

// libxlsxwriter only writes files: the workbook goes to a private temporary
// file that is read back and removed on every path.
class TempWorkbook {
 public:
  TempWorkbook() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    dir_ = dir.string();
    std::string pattern = (dir / "qv-rxh-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
  }
  ~TempWorkbook() {
    if (wb_) workbook_close(wb_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempWorkbook(const TempWorkbook&) = delete;
  TempWorkbook& operator=(const TempWorkbook&) = delete;

  lxw_workbook* Open() {
    if (path_.empty()) return nullptr;
    lxw_workbook_options opts{};
    opts.constant_memory = LXW_TRUE;  // rows go out in order, whatever the count
    opts.tmpdir = dir_.data();
    wb_ = workbook_new_opt(path_.c_str(), &opts);
    return wb_;
  }
  base::Result<std::string> Finish() {
    lxw_error err = workbook_close(wb_);
    wb_ = nullptr;
    if (err != LXW_NO_ERROR) return base::Fail(lxw_strerror(err));
    return base::ReadFile(path_);
  }

 private:
  std::string dir_;
  std::string path_;
  lxw_workbook* wb_ = nullptr;
};

std::string localStamp(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

// Collects the first writer failure so the cell calls read as a table.
struct Sheet {
  lxw_worksheet* ws;
  lxw_error err = LXW_NO_ERROR;
  void text(lxw_row_t r, lxw_col_t c, const std::string& s, lxw_format* f = nullptr) {
    keep(s.empty() ? (f ? worksheet_write_blank(ws, r, c, f) : LXW_NO_ERROR)
                   : worksheet_write_string(ws, r, c, s.c_str(), f));
  }
  void number(lxw_row_t r, lxw_col_t c, double v, lxw_format* f) { keep(worksheet_write_number(ws, r, c, v, f)); }
  void keep(lxw_error e) {
    if (err == LXW_NO_ERROR && e != LXW_NO_ERROR) err = e;
  }
};

}  // namespace

base::Result<std::string> BuildReportXLSX(const ReportInfo& info, const std::vector<ReciboRecord>& records) {
  auto fail = [](std::string_view msg) { return base::Fail(fmt::format("generando reporte Excel RxH: {}", msg)); };
  TempWorkbook tmp;
  lxw_workbook* wb = tmp.Open();
  if (!wb) return fail("no se pudo crear el libro");
  lxw_format* title = workbook_add_format(wb);
  format_set_bold(title);
  format_set_font_size(title, 13);
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x1E3A8A);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* number = workbook_add_format(wb);
  format_set_num_format_index(number, 4);
  lxw_format* annulled = workbook_add_format(wb);
  format_set_font_color(annulled, 0x9C0006);
  format_set_pattern(annulled, LXW_PATTERN_SOLID);
  format_set_bg_color(annulled, 0xFFC7CE);
  lxw_format* annulledNumber = workbook_add_format(wb);
  format_set_font_color(annulledNumber, 0x9C0006);
  format_set_pattern(annulledNumber, LXW_PATTERN_SOLID);
  format_set_bg_color(annulledNumber, 0xFFC7CE);
  format_set_num_format_index(annulledNumber, 4);

  lxw_worksheet* ws = workbook_add_worksheet(wb, "Recibos por Honorarios");
  if (!ws) return fail("no se pudo crear la hoja");
  static constexpr double kWidths[17] = {13, 10, 9, 11, 14, 10, 14, 34, 11, 10, 36, 24, 12, 14, 14, 14, 15};
  for (lxw_col_t c = 0; c < 17; ++c) worksheet_set_column(ws, c, c, kWidths[c], nullptr);

  Sheet s{ws};
  s.text(0, 0, "RECIBOS POR HONORARIOS", title);
  s.text(2, 0, "Empresa:", bold);
  s.text(2, 1, info.RazonSocial);
  s.text(2, 4, "Período:", bold);
  s.text(2, 5, info.PeriodoLabel);
  s.text(3, 0, "RUC:", bold);
  s.text(3, 1, info.RUC);
  s.text(3, 4, "Generado:", bold);
  s.text(3, 5, localStamp(info.GeneratedAt));
  s.text(4, 0, "Consulta:", bold);
  s.text(4, 1, info.Modo);
  s.text(4, 4, "Registros:", bold);
  s.number(4, 5, static_cast<double>(records.size()), nullptr);

  static const char* kHeads[17] = {"Fecha Emisión", "Tipo Doc",    "Serie",      "Número",         "Estado",
                                   "Tipo Ident.",   "Nro. Ident.", "Nombre o Razón Social", "Tipo Renta",
                                   "Gratuito",      "Concepto",    "Observación", "Moneda",  "Renta Bruta",
                                   "Impuesto Renta", "Renta Neta", "Monto Pendiente"};
  for (lxw_col_t c = 0; c < 17; ++c) s.text(6, c, kHeads[c], header);

  lxw_row_t row = 7;
  for (const auto& r : records) {
    const bool anul = isAnuladoEstado(r.Estado);
    lxw_format* tf = anul ? annulled : nullptr;
    lxw_format* nf = anul ? annulledNumber : number;
    const std::string texts[13] = {r.FechaEmision, r.TipoDocumento,        r.Serie,     r.Numero,
                                   r.Estado,       r.TipoIdentificacion,   r.NumeroIdentificacion,
                                   r.Nombre,       r.TipoRenta,            r.Gratuito,  r.Descripcion,
                                   r.Observacion,  normalizeMoneda(r.Moneda)};
    for (lxw_col_t c = 0; c < 13; ++c) s.text(row, c, texts[c], tf);
    s.number(row, 13, r.RentaBruta, nf);
    s.number(row, 14, r.ImpuestoRenta, nf);
    s.number(row, 15, r.RentaNeta, nf);
    s.number(row, 16, r.MontoPendiente, nf);
    ++row;
  }
  const auto totals = CalculateTotals(records);
  if (!totals.empty()) {
    row += 1;  // one empty row after the data
    s.text(row, 12, "TOTALES POR MONEDA (SOLO NO ANULADOS)", header);
    for (lxw_col_t c = 13; c < 17; ++c) s.keep(worksheet_write_blank(ws, row, c, header));
    ++row;
    const char* names[5] = {"Moneda", "Renta Bruta", "Imp. Renta", "Renta Neta", "Monto Pendiente"};
    for (lxw_col_t c = 0; c < 5; ++c) s.text(row, static_cast<lxw_col_t>(12 + c), names[c], bold);
    ++row;
    for (const auto& t : totals) {
      s.text(row, 12, t.Moneda, bold);
      s.number(row, 13, t.RentaBruta, number);
      s.number(row, 14, t.ImpuestoRenta, number);
      s.number(row, 15, t.RentaNeta, number);
      s.number(row, 16, t.MontoPendiente, number);
      ++row;
    }
  }
  if (s.err != LXW_NO_ERROR) return fail(lxw_strerror(s.err));
  auto bytes = tmp.Finish();
  if (!bytes) return fail(bytes.error().message());
  return bytes;
}

base::Result<std::string> BuildTemplateXLSX(std::string_view modo) {
  auto fail = [](std::string_view msg) { return base::Fail(fmt::format("generando plantilla RxH: {}", msg)); };
  const bool emitidos = NormalizeModo(modo) == kModoEmitidos;
  TempWorkbook tmp;
  lxw_workbook* wb = tmp.Open();
  if (!wb) return fail("no se pudo crear el libro");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "rxh");
  if (!ws) return fail("no se pudo crear la hoja");
  static const std::vector<std::pair<const char*, const char*>> kEmitidos = {
      {"Serie", "E001"},  {"Numero", "1"},    {"Fecha Emision", "15/10/2026"}, {"Receptor", "EMPRESA RECEPTORA SAC"},
      {"Moneda", "PEN"}, {"Monto", "1500.00"}, {"Periodo", "202610"}};
  static const std::vector<std::pair<const char*, const char*>> kRecibidos = {
      {"RUC Emisor", "10445566778"}, {"Serie", "E001"},  {"Numero", "1"},
      {"Fecha Emision", "15/10/2026"}, {"Razon Social", "APELLIDOS Y NOMBRES DEL PRESTADOR"},
      {"Moneda", "PEN"},             {"Monto", "1500.00"}, {"Periodo", "202610"}};
  const auto& cols = emitidos ? kEmitidos : kRecibidos;
  Sheet s{ws};
  for (size_t c = 0; c < cols.size(); ++c) s.text(0, static_cast<lxw_col_t>(c), cols[c].first);
  for (size_t c = 0; c < cols.size(); ++c) s.text(1, static_cast<lxw_col_t>(c), cols[c].second);
  if (s.err != LXW_NO_ERROR) return fail(lxw_strerror(s.err));
  auto bytes = tmp.Finish();
  if (!bytes) return fail(bytes.error().message());
  return bytes;
}

}  // namespace qv::rxh
