/*
 * Drives the sheet writer end to end and reads its workbook back with the Workbook reader, so
 * writer and reader check each other without a file on disk. The first test streams 20,000 rows
 * through Write's callback and compares raw and displayed cells. The second makes one forbidden
 * cell call, or pair of calls, per case and expects Write to return an error, since the cell calls
 * themselves return nothing.
 */
#include "excel/xlsx_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "archive/zip.h"
#include "excel/xlsx.h"

namespace qv::excel {
namespace {

// Texts and numbers come back as written, whatever they hold, over enough
// rows that the sheet is compressed in several pieces.
TEST(SheetWriter, CellsReadBackAsWritten) {
  SheetWriter w("Hoja <1> & \"2\"");
  const int money = w.AddStyle({.numberFormat = 4});
  const int head = w.AddStyle({.bold = true, .fontColor = 0xFFFFFF, .fillColor = 0x1E3A8A, .centerHorizontally = true});
  w.SetColumnWidth(0, 13);
  constexpr uint32_t kRows = 20000;
  // One hard text per column: markup, outer spaces, a formula look-alike, tab and line break,
  // control characters, multi-byte letters, and a text of exactly the longest allowed length.
  const std::string odd[] = {"a & b <c> \"d\"",      "  lead and trail  ", "=SUM(A1:A2)",
                             "tab\there\nline",      "bell\x07 esc\x1B",   "ñandú €",
                             std::string(32767, 'x')};
  uint32_t row = 0;
  auto bytes = w.Write([&] {
    // Each call writes 1,000 rows, so the 20,000 take twenty calls; row is captured by reference
    // and carries the position from one to the next.
    for (uint32_t stop = std::min(kRows, row + 1000); row < stop; ++row) {
      if (row == 0) {
        for (uint32_t c = 0; c < 7; ++c) w.Text(0, c, odd[c], c == 0 ? head : 0);
        continue;
      }
      w.Text(row, 0, "fila " + std::to_string(row));
      w.Blank(row, 1, money);
      w.Number(row, 2, row * 0.1 + 1e-9, money);
      w.Number(row, 5, -1234567.891, money);
    }
    return row < kRows;
  });
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto wb = Workbook::OpenBytes(*bytes);
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->SheetNames(), std::vector<std::string>{"Hoja <1> & \"2\""});
  auto rows = wb->Rows(wb->SheetNames()[0]);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), kRows);
  std::vector<std::string> first(std::begin(odd), std::end(odd));
  first[4] = "bell_x0007_ esc_x001B_";  // control characters as the spreadsheet spells them
  EXPECT_EQ((*rows)[0], first);
  for (uint32_t r : {1u, 777u, kRows - 1}) {
    const auto& cells = (*rows)[r];
    // Columns 3 and 4 were never written, yet the number in column 5 must stay at index 5, hence
    // six cells.
    ASSERT_EQ(cells.size(), 6u) << r;
    EXPECT_EQ(cells[0], "fila " + std::to_string(r));
    EXPECT_EQ(cells[1], "");
    // Compared for exact equality, so the stored text must carry enough digits to give back the
    // same double.
    EXPECT_EQ(std::stod(cells[2]), r * 0.1 + 1e-9) << cells[2];
    EXPECT_EQ(cells[5], "-1234567.891");
  }
  EXPECT_EQ(*wb->CellDisplay(wb->SheetNames()[0], "F2"), "-1,234,567.89");
  // C11 is row 10 counted from 0: 10 * 0.1 + 1e-9, which two decimals show as 1.00.
  EXPECT_EQ(*wb->CellDisplay(wb->SheetNames()[0], "C11"), "1.00");
}

TEST(SheetWriter, RefusesCellsOutOfOrderOrOutsideTheSheetAndOverlongTexts) {
  // The limits are 0-based: the last valid row is 1048575 and the last column 16383, so each case
  // uses the first index beyond.
  struct Case {
    const char* name;
    std::function<void(SheetWriter&)> write;
  } cases[] = {
      {"row back", [](SheetWriter& w) { w.Text(3, 0, "a"), w.Text(2, 0, "b"); }},
      {"column back", [](SheetWriter& w) { w.Text(0, 2, "a"), w.Number(0, 1, 1); }},
      {"same cell", [](SheetWriter& w) { w.Number(0, 1, 1), w.Number(0, 1, 2); }},
      {"too long", [](SheetWriter& w) { w.Text(0, 0, std::string(32768, 'x')); }},
      {"past the last row", [](SheetWriter& w) { w.Number(1048576, 0, 1); }},
      {"past the last column", [](SheetWriter& w) { w.Number(0, 16384, 1); }},
  };
  for (const auto& c : cases) {
    SheetWriter w("x");
    auto bytes = w.Write([&] {
      c.write(w);
      return false;
    });
    EXPECT_FALSE(bytes) << c.name;
  }
}

}  // namespace
}  // namespace qv::excel
