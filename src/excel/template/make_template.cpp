// Writes the blank voucher-list workbook handed out to users
// ("plantilla_comprobantes.xlsx"): one sheet whose header row the voucher-list
// reader recognises, with one example row to show the expected forms.

#include <xlsxwriter.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s destino.xlsx\n", argv[0]);
    return 2;
  }
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(argv[1], &opts);
  if (!wb) return 1;
  lxw_format* head = workbook_add_format(wb);
  format_set_bold(head);
  lxw_format* text = workbook_add_format(wb);
  format_set_num_format(text, "@");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Comprobantes");
  const char* heads[] = {"RUC Emisor",    "Tipo Comprobante", "Serie",       "Número",
                         "Fecha Emisión", "Importe Total",    "Razón Social"};
  for (int c = 0; c < 7; ++c) {
    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), heads[c], head);
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), c == 6 ? 40 : 18, text);
  }
  const char* example[] = {"20100070970", "01", "F001", "123", "15/01/2024", "1180.00", "PROVEEDOR EJEMPLO S.A.C."};
  for (int c = 0; c < 7; ++c) worksheet_write_string(ws, 1, static_cast<lxw_col_t>(c), example[c], text);
  worksheet_freeze_panes(ws, 1, 0);
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}
