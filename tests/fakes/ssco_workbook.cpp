/*
 * Fills a workbook through libxlsxwriter and returns it as bytes. The library writes to a path
 * here, so SSCOWorkbook creates a file in the temporary folder, writes its cells, closes it, reads
 * it back into memory and deletes it. writeDate serves the two date columns when real date cells
 * are wanted.
 */
#include "fakes/ssco_workbook.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::fakes {

namespace {

void writeDate(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& dmy, lxw_format* fmt) {
  int d = 0, m = 0, y = 0;
  // Text that doesn't start with three numbers split by slashes goes in as a string cell, so a row
  // can carry a malformed date.
  if (std::sscanf(dmy.c_str(), "%d/%d/%d", &d, &m, &y) != 3) {
    worksheet_write_string(ws, row, col, dmy.c_str(), nullptr);
    return;
  }
  lxw_datetime dt = {y, m, d, 0, 0, 0};
  worksheet_write_datetime(ws, row, col, &dt, fmt);
}

}  // namespace

std::string SSCOWorkbook(const std::vector<SSCORow>& rows, bool dateCells) {
  static std::atomic<int> seq{0};
  // The process id separates parallel test processes and the counter separates calls within one.
  const auto path = std::filesystem::temp_directory_path() /
                    ("qv-ssco-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".xlsx");
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Padrón");
  workbook_add_worksheet(wb, "Notas");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  worksheet_write_string(ws, 0, 0, "SUJETOS SIN CAPACIDAD OPERATIVA", nullptr);
  const char* heads[] = {"RUC",         "RAZÓN SOCIAL", "DOMICILIO",   "RESOLUCIÓN",          "FECHA DE EMISIÓN",
                         "FECHA FIRME", "DEPENDENCIA",  "OBSERVACIÓN", "FECHA DE PUBLICACIÓN"};
  for (lxw_col_t c = 0; c < 9; ++c) worksheet_write_string(ws, 2, c, heads[c], nullptr);
  lxw_row_t r = 3;
  // Columns E, G and H have headings but get no cells.
  for (const SSCORow& row : rows) {
    worksheet_write_string(ws, r, 0, row.ruc.c_str(), nullptr);
    worksheet_write_string(ws, r, 1, row.razonSocial.c_str(), nullptr);
    worksheet_write_string(ws, r, 2, "AV. LIMA 123", nullptr);
    worksheet_write_string(ws, r, 3, row.resolucion.c_str(), nullptr);
    if (dateCells) {
      writeDate(ws, r, 5, row.fechaFirme, date);
      writeDate(ws, r, 8, row.fechaPublicacion, date);
    } else {
      worksheet_write_string(ws, r, 5, row.fechaFirme.c_str(), nullptr);
      worksheet_write_string(ws, r, 8, row.fechaPublicacion.c_str(), nullptr);
    }
    ++r;
  }
  // Closing writes the file and frees the workbook with its sheets and formats, so the read has to
  // follow it.
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ss.str();
}

}  // namespace qv::fakes
