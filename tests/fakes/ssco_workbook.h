#pragma once
// SSCO list workbooks as SUNAT publishes them, for the fakes of its web
// site: a title row, a blank row, the header row, then one taxpayer per
// row (RUC, business name, resolution, final date, publication date in
// columns A, B, D, F and I).

#include <string>
#include <vector>

namespace qv::fakes {

struct SSCORow {
  std::string ruc;  // written as text, as given
  std::string razonSocial;
  std::string resolucion;
  std::string fechaFirme;        // DD/MM/YYYY
  std::string fechaPublicacion;  // DD/MM/YYYY
};

// The workbook's bytes. With dateCells the two dates are real date cells
// shown as DD/MM/YYYY (as spreadsheet programs save them); otherwise text.
std::string SSCOWorkbook(const std::vector<SSCORow>& rows, bool dateCells = true);

}  // namespace qv::fakes
