#pragma once
// A small XLSX workbook reader: the workbook's sheet list, one cell's
// displayed text by reference, and every row of a sheet as raw cell texts.
// It reads the package's parts through a loader; OpenBytes and OpenFile
// read them with the capped ZIP reader, the sheets and shared strings as
// streams, so a sheet costs what its rows keep, not its size. Every count
// and size is capped so a crafted workbook cannot exhaust memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::excel {

// The bytes of one part of the package by its name ("xl/workbook.xml"), or
// nullopt when the package has no such part.
using PartLoader = std::function<base::Result<std::optional<std::string>>(std::string_view name)>;
// One part as a stream: each call fills buf with up to n bytes and gives
// how many, 0 at its end; nullopt when the package has no such part.
using PartStreamer = std::function<base::Result<std::optional<std::function<base::Result<size_t>(char*, size_t)>>>(
    std::string_view name)>;

struct WorkbookLimits {
  // Cells of one sheet, counting the empty ones rows are padded with: 16 for
  // every row a sheet may hold, so a full sheet of a list's columns is read;
  // the rows are streamed, so the cap bounds time, not memory.
  size_t maxCells = size_t{1} << 24;
  size_t maxSharedStrings = 5'000'000;
  size_t maxSheets = 4096;
  size_t maxEntries = 10'000;                  // parts of the package
  uint64_t maxInflated = uint64_t(512) << 20;  // bytes inflated from the package, all parts together
  // A package opened from bytes or a file may inflate to inflateRatio times
  // its own size (real workbooks inflate 5 to 30 times), at least
  // minInflated, at most maxInflated: what it costs follows what was sent.
  uint64_t inflateRatio = 100;
  uint64_t minInflated = uint64_t(64) << 20;
};

class Workbook {
 public:
  static base::Result<Workbook> Open(PartLoader loader, WorkbookLimits limits = {});
  // The same with the sheets and shared strings read through streamer.
  static base::Result<Workbook> Open(PartLoader loader, PartStreamer streamer, WorkbookLimits limits = {});
  // A workbook file's bytes, or a file by its path. A workbook of the old
  // binary format (an OLE compound file) is refused with its own message.
  static base::Result<Workbook> OpenBytes(std::string bytes, WorkbookLimits limits = {});
  static base::Result<Workbook> OpenFile(const std::string& path, WorkbookLimits limits = {});
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // In workbook order.
  const std::vector<std::string>& SheetNames() const;
  // The text the cell shows ("" for an empty cell); fails for an unknown
  // sheet or a malformed reference.
  base::Result<std::string> CellDisplay(std::string_view sheet, std::string_view ref);
  // Every row up to the last one holding a cell, each as its cells' raw
  // texts (numbers as stored, dates as serial numbers); trailing empty
  // cells are left off and a row without cells is empty.
  base::Result<std::vector<std::vector<std::string>>> Rows(std::string_view sheet);
  // The same rows one at a time, in order, with their 1-based numbers; the
  // cells may be moved from. fn returns false to stop early.
  using RowFn = std::function<bool(size_t row, std::vector<std::string>& cells)>;
  base::Status EachRow(std::string_view sheet, const RowFn& fn);
  // Every row as the texts its cells show (number formats applied), in the
  // shape Rows gives.
  base::Result<std::vector<std::vector<std::string>>> ShownRows(std::string_view sheet);
  // The same shown rows one at a time, as EachRow gives raw ones: a long
  // sheet need not be held whole.
  base::Status EachShownRow(std::string_view sheet, const RowFn& fn);
  // How many row elements the sheet holds (rows with cells, as stored), so
  // a caller can size what it builds from them. Counted from the text
  // without parsing it: a hint, exact for well-formed sheets.
  base::Result<size_t> StoredRows(std::string_view sheet);
  // The rows the sheet's dimension declares (its last row), read from the
  // first bytes of its text, or else StoredRows: a hint for sizing that
  // costs one more pass over the text only when the sheet declares none.
  base::Result<size_t> RowsHint(std::string_view sheet);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  base::Status eachRow(std::string_view sheet, const RowFn& fn, bool shown);
  std::unique_ptr<Impl> impl_;
};

// "AA12" -> column 27, row 12 (both 1-based); nullopt when malformed.
std::optional<std::pair<size_t, size_t>> ParseCellRef(std::string_view ref);

}  // namespace qv::excel
