#pragma once
// Reads a list of vouchers from a workbook sheet into Comprobante records,
// with the facts its owner's sheet names (company RUC, business name and
// period). The sheet's kind is told by words in its name; a header row is
// found by keywords when the sheet has one.

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "excel/xlsx.h"
#include "records/records.h"

namespace qv::excel {

// The fixed layout of one kind of sheet. Rows and columns are 1-based; a
// column of 0 means the sheet has none; an empty cell reference means none.
struct ListSheetLayout {
  std::string SheetName;
  int FirstDataRow = 2;
  int ColRUC = 0, ColTipo = 0, ColSerie = 0, ColNumero = 0, ColFecha = 0, ColMonto = 0, ColRazonSocial = 0;
  std::string CellEmpresaRUC, CellEmpresaRazon, CellPeriodo;
  std::string Libro;  // "1" sales, "2" purchases
};

// The columns actually read: 0-based, -1 meaning none; HeaderRow is the
// 0-based header row, -1 when none was found.
struct DetectedListColumns {
  int RUC = -1, Tipo = -1, Serie = -1, Numero = -1, Fecha = -1, Monto = -1, RazonSocial = -1;
  int HeaderRow = -1;
};

using Metadata = std::map<std::string, std::string>;

struct ReadResult {
  std::vector<records::Comprobante> comprobantes;
  Metadata metadata;
};

ListSheetLayout GetMappingForSheet(std::string_view sheetName);

// Trimmed, with every no-break space removed.
std::string CleanCellValue(std::string_view v);

// The sheet a list is read from and the facts of its owner, known before
// any of its rows.
struct ListSheet {
  std::string sheet;
  Metadata metadata;
};

// Receives each voucher as it is read, in sheet order; it may be moved from.
using ComprobanteFn = std::function<void(records::Comprobante& c)>;

// Keeps no state: every method takes the workbook it reads.
struct ExcelReader {
  // The asked sheet (by name, ignoring case), else the first sheet whose
  // name holds "cpe", "rvie" or "rxh", else the first sheet, with the
  // metadata its layout names.
  base::Result<ListSheet> ChooseListSheet(Workbook& wb, std::string_view sheetName = {}) const;
  // Every voucher of the chosen sheet to fn as the rows stream by, so a
  // long list costs a row at a time; how many.
  base::Result<size_t> EachComprobante(Workbook& wb, const ListSheet& list, const ComprobanteFn& fn) const;

  // Reads the asked sheet (by name, ignoring case), else the first sheet
  // whose name holds "cpe", "rvie" or "rxh", else the first sheet.
  base::Result<ReadResult> ReadComprobantes(Workbook& wb, std::string_view sheetName = {}) const;

  // The same for a workbook read from a byte stream or from a file. The
  // workbook is closed on every path.
  base::Result<ReadResult> ReadComprobantesFromStream(std::istream& in, std::string_view sheetName = {}) const;
  base::Result<ReadResult> ReadComprobantesFromFile(const std::string& path, std::string_view sheetName = {}) const;
  // The sheet names of a workbook stream, in workbook order.
  base::Result<std::vector<std::string>> GetAvailableSheets(std::istream& in) const;

  WorkbookLimits limits;
};

// Finds the header row among the first rows; the layout's columns stand
// where no header is found.
DetectedListColumns detectColumnIndices(const std::vector<std::vector<std::string>>& rows,
                                        const ListSheetLayout& layout);

}  // namespace qv::excel
