/*
 * Reads a list of vouchers from a workbook sheet into records::Comprobante values. The entry
 * points open a stream or a file and pass the workbook to ReadComprobantes, which has
 * ChooseListSheet pick the sheet and its metadata and then collects what EachComprobante produces.
 * Column positions start from a layout chosen by sheet name and are replaced by those of a header
 * row when one is found. Metadata must be read before the rows, because it fills the gaps that
 * single rows leave.
 */
#include "excel/reader.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <istream>
#include <iterator>

#include "base/strings.h"
#include "base/text.h"
#include "records/records.h"

namespace qv::excel {
namespace {

constexpr int kHeaderSearchRows = 12;
constexpr size_t kReserveLimit = 200'000;

// Compiled on first use and then shared. The parentheses matter: firstMatchOr receives the text of
// that group.
const RE2& periodPattern() {
  static const RE2 re(R"((\d{6}))");
  return re;
}
const RE2& rucPattern() {
  static const RE2 re(R"((\d{11}))");
  return re;
}

// The pattern may match anywhere, so "Periodo: 202401" yields "202401". When nothing matches, the
// cleaned cell text is returned instead of an empty value.
std::string firstMatchOr(const RE2& re, const std::string& text) {
  std::string m;
  if (RE2::PartialMatch(text, re, &m)) return m;
  return CleanCellValue(text);
}

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// The values serve as indexes into the found array of detectColumnIndices, whose size must grow
// with this list.
enum class HeaderClass { None, RUC, Tipo, Serie, Numero, Fecha, Monto, RazonSocial };

// The order of the tests settles headers that fit several classes: "RUC del proveedor" is RUC, not
// RazonSocial. Lowercasing is done on UTF-8 so that "NÚMERO" matches "número".
HeaderClass classify(std::string_view cell) {
  std::string t = base::ToLowerUTF8(base::TrimSpace(cell));
  if (contains(t, "ruc") || contains(t, "nro. doc") || contains(t, "doc emisor")) return HeaderClass::RUC;
  // "tipo" alone must be the whole cell; otherwise it needs a second word, which keeps "Tipo de
  // cambio" out.
  if ((contains(t, "tipo") && (contains(t, "doc") || contains(t, "comp") || contains(t, "cpe"))) || t == "tipo")
    return HeaderClass::Tipo;
  if (contains(t, "serie")) return HeaderClass::Serie;
  if (contains(t, "número") || contains(t, "numero") || contains(t, "correlativo") || t == "num")
    return HeaderClass::Numero;
  if (contains(t, "fecha")) return HeaderClass::Fecha;
  if (contains(t, "monto") || contains(t, "total") || contains(t, "importe")) return HeaderClass::Monto;
  if (contains(t, "razon") || contains(t, "razón") || contains(t, "proveedor") || contains(t, "cliente"))
    return HeaderClass::RazonSocial;
  return HeaderClass::None;
}

std::string getCell(const std::vector<std::string>& row, int col) {
  // A negative column means the sheet has none, and a row may end before the column; both read as
  // empty.
  if (col < 0 || static_cast<size_t>(col) >= row.size()) return {};
  return CleanCellValue(row[static_cast<size_t>(col)]);
}

// The type a series implies when the sheet gives none.
std::string documentTypeFromSeries(std::string_view serie) {
  // The two-letter prefixes come before the single letters, or "FC01" would be taken for an "F"
  // series and give "01". Capitals are expected, and the caller has already raised the series to
  // them.
  if (serie.starts_with("FC") || serie.starts_with("BC")) return "07";
  if (serie.starts_with("FD") || serie.starts_with("BD")) return "08";
  if (serie.empty()) return {};
  switch (serie[0]) {
    case 'F':
      return "01";
    case 'B':
      return "03";
    case 'E':
      return "02";
    case 'T':
      return "09";
    default:
      return {};
  }
}

// The whole stream, refused past the limit instead of read into memory.
base::Result<std::string> readAll(std::istream& in, uint64_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<size_t>(in.gcount());
    // Checked before appending, so the buffer never grows beyond the limit; exactly limit bytes
    // are still accepted. The shift turns bytes into MB: 52428800 >> 20 is 50.
    if (out.size() + n > limit)
      return base::Fail(base::ErrorKind::kTooLarge, fmt::format("el archivo excede {} MB", limit >> 20));
    out.append(buf, n);
  }
  // The last, short read sets the fail and eof bits as a matter of course, so only bad() counts as
  // a read error.
  if (in.bad()) return base::Fail(base::ErrorKind::kInternal, "no se pudo leer el archivo");
  return out;
}

base::Result<Workbook> openStream(std::istream& in, const WorkbookLimits& limits) {
  auto bytes = readAll(in, limits.maxInflated);
  if (!bytes) return base::Fail(bytes.error());
  return Workbook::OpenBytes(std::move(*bytes), limits);
}

}  // namespace

base::Result<ReadResult> ExcelReader::ReadComprobantesFromStream(std::istream& in, std::string_view sheetName) const {
  auto wb = openStream(in, limits);
  if (!wb) return base::Fail(base::Wrap(wb.error(), "error abriendo archivo Excel"));
  return ReadComprobantes(*wb, sheetName);
}

base::Result<ReadResult> ExcelReader::ReadComprobantesFromFile(const std::string& path,
                                                               std::string_view sheetName) const {
  auto wb = Workbook::OpenFile(path, limits);
  if (!wb) return base::Fail(base::Wrap(wb.error(), fmt::format("error abriendo archivo Excel en {}", path)));
  return ReadComprobantes(*wb, sheetName);
}

// Reads the stream to its end, so the same stream must be cleared and rewound before it can be
// read again.
base::Result<std::vector<std::string>> ExcelReader::GetAvailableSheets(std::istream& in) const {
  auto wb = openStream(in, limits);
  if (!wb) return base::Fail(base::Wrap(wb.error(), "error abriendo Excel"));
  return wb->SheetNames();
}

std::string CleanCellValue(std::string_view v) {
  static constexpr std::string_view kNbsp = "\xC2\xA0";
  v = base::TrimSpace(v);
  if (v.find(kNbsp) == std::string_view::npos) return std::string(v);
  std::string out(v);
  // The search resumes at p itself, because erasing may have moved another no-break space there.
  // They are removed, not replaced, so words joined by one run together.
  for (size_t p = out.find(kNbsp); p != std::string::npos; p = out.find(kNbsp, p)) out.erase(p, kNbsp.size());
  // Removing them can leave ordinary spaces at the ends, hence the second trim.
  return std::string(base::TrimSpace(out));
}

// Columns and rows are 1-based here, and column 0 means the layout has none; detectColumnIndices
// shifts them to 0-based, with -1 for none. ChooseListSheet uses the cell references and
// EachComprobante the columns, so both must pass the same sheet name.
ListSheetLayout GetMappingForSheet(std::string_view sheetName) {
  std::string n = base::ToLowerUTF8(base::TrimSpace(sheetName));
  ListSheetLayout l;
  l.SheetName = std::string(sheetName);
  auto set = [&](int first, int ruc, int tipo, int serie, int numero, int fecha, int monto, const char* cRuc,
                 const char* cRazon, const char* cPeriodo, const char* libro) {
    l.FirstDataRow = first;
    l.ColRUC = ruc;
    l.ColTipo = tipo;
    l.ColSerie = serie;
    l.ColNumero = numero;
    l.ColFecha = fecha;
    l.ColMonto = monto;
    // No layout places this column, so it is filled only from a detected header, or else from the
    // metadata.
    l.ColRazonSocial = 0;
    l.CellEmpresaRUC = cRuc;
    l.CellEmpresaRazon = cRazon;
    l.CellPeriodo = cPeriodo;
    l.Libro = libro;
  };
  // The first matching word wins, so a name holding both "comprobante" and "cpe" gets the plain
  // layout that starts at row 2.
  if (contains(n, "comprobante"))
    set(2, 1, 2, 3, 4, 0, 0, "", "", "", "2");
  else if (contains(n, "rvie"))
    set(8, 9, 15, 16, 17, 10, 24, "E2", "E1", "K6", "1");
  else if (contains(n, "cpe"))
    set(8, 21, 15, 16, 18, 11, 27, "E2", "E1", "K6", "2");
  else if (contains(n, "rxh"))
    set(8, 11, 6, 7, 8, 5, 18, "", "", "A2", "2");
  else if (contains(n, "liq"))
    set(8, 5, 6, 7, 8, 0, 0, "E2", "E1", "K6", "2");
  else
    set(2, 1, 2, 3, 4, 0, 0, "", "", "", "1");
  return l;
}

DetectedListColumns detectColumnIndices(const std::vector<std::vector<std::string>>& rows,
                                        const ListSheetLayout& layout) {
  // Starts from the layout, so a column missing in the detected header keeps its default position.
  // HeaderRow stays -1 when no header is found.
  DetectedListColumns d{layout.ColRUC - 1,   layout.ColTipo - 1,  layout.ColSerie - 1,       layout.ColNumero - 1,
                        layout.ColFecha - 1, layout.ColMonto - 1, layout.ColRazonSocial - 1, -1};
  size_t limit = std::min(rows.size(), static_cast<size_t>(kHeaderSearchRows));
  for (size_t r = 0; r < limit; ++r) {
    int found[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    for (size_t c = 0; c < rows[r].size(); ++c) {
      auto cls = classify(rows[r][c]);
      // When two headers fall in the same class, the rightmost one is kept.
      if (cls != HeaderClass::None) found[static_cast<int>(cls)] = static_cast<int>(c);
    }
    auto at = [&](HeaderClass k) { return found[static_cast<int>(k)]; };
    // A row counts as the header only if it names both series and number; a title line that
    // mentions just one of them is passed over.
    if (at(HeaderClass::Serie) < 0 || at(HeaderClass::Numero) < 0) continue;
    d.Serie = at(HeaderClass::Serie);
    d.Numero = at(HeaderClass::Numero);
    auto take = [&](int& col, HeaderClass k) {
      if (at(k) >= 0) col = at(k);
    };
    take(d.RUC, HeaderClass::RUC);
    take(d.Tipo, HeaderClass::Tipo);
    take(d.Fecha, HeaderClass::Fecha);
    take(d.Monto, HeaderClass::Monto);
    take(d.RazonSocial, HeaderClass::RazonSocial);
    d.HeaderRow = static_cast<int>(r);
    break;
  }
  return d;
}

// Tries the requested name without regard to case, then the first sheet with a known word in its
// name, then the first sheet. A requested name that does not exist is therefore no error.
base::Result<ListSheet> ExcelReader::ChooseListSheet(Workbook& wb, std::string_view sheetName) const {
  const auto& sheets = wb.SheetNames();
  if (sheets.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo Excel no contiene hojas");

  const std::string* chosen = nullptr;
  if (!sheetName.empty()) {
    for (const auto& s : sheets)
      if (base::EqualFold(s, sheetName)) {
        chosen = &s;
        break;
      }
  }
  if (!chosen) {
    for (const auto& s : sheets) {
      std::string low = base::ToLowerUTF8(s);
      if (contains(low, "cpe") || contains(low, "rvie") || contains(low, "rxh")) {
        chosen = &s;
        break;
      }
    }
  }
  if (!chosen) chosen = &sheets.front();
  ListSheet out;
  out.sheet = *chosen;
  const ListSheetLayout layout = GetMappingForSheet(out.sheet);
  auto& meta = out.metadata;
  meta["hoja"] = out.sheet;
  // Unreadable metadata cells are simply left out.
  auto cell = [&](const std::string& ref) -> std::optional<std::string> {
    if (ref.empty()) return std::nullopt;
    auto v = wb.CellDisplay(out.sheet, ref);
    if (!v) return std::nullopt;
    return *v;
  };
  // A key is absent when the layout has no such cell or it can't be read; EachComprobante treats
  // that as empty text.
  if (auto v = cell(layout.CellEmpresaRUC)) meta["ruc"] = firstMatchOr(rucPattern(), *v);
  if (auto v = cell(layout.CellEmpresaRazon)) meta["razon_social"] = CleanCellValue(*v);
  if (auto v = cell(layout.CellPeriodo)) meta["periodo"] = firstMatchOr(periodPattern(), *v);
  return out;
}

base::Result<ReadResult> ExcelReader::ReadComprobantes(Workbook& wb, std::string_view sheetName) const {
  auto list = ChooseListSheet(wb, sheetName);
  if (!list) return base::Fail(list.error());
  ReadResult out;
  // Sized once: growing a list of many vouchers step by step costs more
  // than reading them. The hint is bounded, whatever the sheet claims.
  if (auto rows = wb.RowsHint(list->sheet)) out.comprobantes.reserve(std::min<size_t>(*rows, kReserveLimit));
  // The record can be moved out, since EachComprobante builds a fresh one for each row.
  auto n = EachComprobante(wb, *list, [&](records::Comprobante& c) { out.comprobantes.push_back(std::move(c)); });
  if (!n) return base::Fail(n.error());
  // Moved only now, because EachComprobante still reads the metadata from list.
  out.metadata = std::move(list->metadata);
  return out;
}

// Calls fn once for each voucher, in row order, and returns how many there were. If reading fails
// midway, the error comes after fn has already received the earlier rows.
base::Result<size_t> ExcelReader::EachComprobante(Workbook& wb, const ListSheet& list, const ComprobanteFn& fn) const {
  const std::string& sheet = list.sheet;
  const ListSheetLayout layout = GetMappingForSheet(sheet);
  auto metaOf = [&](const char* k) {
    auto it = list.metadata.find(k);
    return it == list.metadata.end() ? std::string() : it->second;
  };
  const std::string metaRuc = metaOf("ruc"), metaRazon = metaOf("razon_social"), metaPeriodo = metaOf("periodo");

  // The rows stream by: the first ones are kept until the header search
  // has seen them, the rest become vouchers as they come.
  std::vector<std::vector<std::string>> head;
  DetectedListColumns cols;
  size_t start = 0;  // 0-based index of the first data row
  size_t count = 0;
  bool decided = false;
  records::Comprobante c;
  auto take = [&](size_t index, const std::vector<std::string>& row) {
    if (index < start || row.empty()) return;
    std::string serieCell = getCell(row, cols.Serie), numeroCell = getCell(row, cols.Numero);
    // Series and number are both required, so blank lines and rows lacking either are skipped and
    // not counted.
    if (serieCell.empty() || numeroCell.empty()) return;

    // Resets the shared record, which fn may have moved from and which would otherwise carry
    // values over from the previous row.
    c = records::Comprobante{};
    c.RUC = getCell(row, cols.RUC);
    if (c.RUC.empty()) c.RUC = metaRuc;
    for (char ch : serieCell)
      if (ch != ' ') c.Serie += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    c.Numero = records::NormalizeNumero(numeroCell);
    c.Tipo = records::NormalizeTipo(getCell(row, cols.Tipo));
    if (c.Tipo.empty()) c.Tipo = documentTypeFromSeries(c.Serie);
    // Built after the fallbacks and normalisation above, so the ID holds the final values of its
    // four parts.
    c.ID = fmt::format("{}-{}-{}-{}", c.RUC, c.Tipo, c.Serie, c.Numero);
    c.FechaEmision = getCell(row, cols.Fecha);
    c.Monto = getCell(row, cols.Monto);
    c.RazonSocial = getCell(row, cols.RazonSocial);
    if (c.RazonSocial.empty()) c.RazonSocial = metaRazon;
    c.Libro = layout.Libro;
    c.Periodo = metaPeriodo;
    c.EmpresaRUC = metaRuc;
    c.EmpresaRazon = metaRazon;
    c.RowIndex = static_cast<int64_t>(index) + 1;
    c.SheetName = sheet;
    ++count;
    fn(c);
  };
  auto decide = [&] {
    cols = detectColumnIndices(head, layout);
    // Data begins just below the header: HeaderRow 3 gives start 4. Without a header, FirstDataRow
    // 8 becomes index 7, and max keeps the subtraction from going below zero.
    start = cols.HeaderRow >= 0 ? static_cast<size_t>(cols.HeaderRow) + 1
                                : static_cast<size_t>(std::max(layout.FirstDataRow, 1) - 1);
    decided = true;
    // Replays the held rows now that cols and start are set; take must not run before that.
    for (size_t i = 0; i < head.size(); ++i) take(i, head[i]);
    head.clear();
  };
  auto st = wb.EachRow(sheet, [&](size_t number, std::vector<std::string>& cells) {
    if (decided) {
      take(number - 1, cells);
    } else {
      head.push_back(std::move(cells));
      if (head.size() == static_cast<size_t>(kHeaderSearchRows)) decide();
    }
    return true;
  });
  if (!st) return base::Fail(base::Wrap(st.error(), fmt::format("error leyendo filas de la hoja {}", sheet)));
  // A sheet with fewer than kHeaderSearchRows rows ends before the search was triggered, and its
  // held rows would be lost without this call.
  if (!decided) decide();
  return count;
}

}  // namespace qv::excel
