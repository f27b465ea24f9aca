#pragma once
// A small XLSX writer for one-sheet reports: a handful of cell styles,
// column widths, and text and number cells written row by row. The sheet is
// produced while it is compressed, so a report of a hundred thousand rows
// never stands whole in memory as XML; the workbook comes back as bytes and
// nothing touches the disk. Text cells are inline strings: a text that
// looks like a formula stays text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::excel {

// The most characters a cell holds, and the characters of a UTF-8 text as
// a cell counts them.
inline constexpr std::size_t kMaxCellChars = 32767;
std::size_t CellChars(std::string_view text);

struct CellStyle {
  bool bold = false;
  double fontSize = 11;
  std::optional<uint32_t> fontColor;  // 0xRRGGBB
  std::optional<uint32_t> fillColor;  // a solid fill, 0xRRGGBB
  bool centerHorizontally = false;
  bool centerVertically = false;
  int numberFormat = 0;  // a built-in number format id (4: "#,##0.00")
};

class SheetWriter {
 public:
  explicit SheetWriter(std::string sheetName);

  // The style's index for the cell calls; 0 is the plain style.
  int AddStyle(const CellStyle& style);
  // In character units, as the spreadsheet shows them; 0-based column.
  void SetColumnWidth(uint32_t col, double width);

  // Cells go left to right within a row and rows top to bottom, 0-based; a
  // cell out of that order or past the sheet's 1,048,576 rows and 16,384
  // columns, or a text longer than a cell holds (32,767 characters), fails
  // the workbook.
  void Text(uint32_t row, uint32_t col, std::string_view text, int style = 0);
  void Number(uint32_t row, uint32_t col, double value, int style = 0);
  void Blank(uint32_t row, uint32_t col, int style);

  // Writes the workbook. fill is called whenever the compressor wants more
  // of the sheet: each call writes the next rows through the cell calls and
  // returns false once it has written the last ones.
  base::Result<std::string> Write(const std::function<bool()>& fill);

 private:
  void cell(uint32_t row, uint32_t col, int style);
  void closeRow();
  std::string stylesXml() const;
  std::string sheetHead() const;

  std::string name_;
  std::vector<CellStyle> styles_;
  std::vector<std::pair<uint32_t, double>> widths_;
  std::string xml_;              // sheet text not yet handed to the compressor
  std::optional<uint32_t> row_;  // the open row
  uint32_t nextCol_ = 0;
  std::string error_;
};

}  // namespace qv::excel
