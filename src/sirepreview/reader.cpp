/*
 * Turns the ZIP of a proposal into a table for display plus one voucher and one item per data row.
 * FromZIP drives the rest: it scores a prefix of every TXT or CSV entry, decodes and splits the
 * best one into records, skips a heading record, then picks columns and builds rows by fixed
 * positions that depend on the book. The column tables serve only the displayed table and the
 * mappings only the vouchers, so a change of layout touches both. The text helpers keep no state
 * between calls.
 */
#include <algorithm>
#include <span>
#include <fmt/format.h>

#include "archive/zip.h"
#include "base/memory.h"
#include "base/strings.h"
#include "base/text.h"
#include "sirepreview/internal.h"
#include "sirepreview/sirepreview.h"
#include "sunat/voucher_format.h"

namespace qv::sirepreview {

namespace {

// Scoring reads at most 262,144 bytes of an entry, so comparing many entries stays cheap; only the
// chosen one is read up to the larger limit below.
constexpr size_t kScoreBytes = 256 * 1024;
constexpr size_t kMaxDataBytes = size_t{64} << 20;

// Index is the zero-based position in the row as read. AmountColumn makes a column count as empty
// when its values are all zero, not just when they are blank.
struct ConceptColumn {
  size_t Index;
  const char* Label;
  bool AmountColumn;
};

// Where a voucher's identity sits in a row of each book.
struct ColumnMapping {
  size_t RUC, Tipo, Serie, Numero, Fecha;
  size_t RazonSocial, Monto, Moneda;
  const char* Libro;
  const char* Sheet;
};

// The order here is the order of the displayed columns. Positions may be skipped: 8 is not shown,
// so "Número" comes from 9.
constexpr ConceptColumn kRCEColumns[] = {
    {4, "Fecha de emisión", false},
    {6, "Tipo", false},
    {7, "Serie", false},
    {9, "Número", false},
    {12, "RUC proveedor", false},
    {13, "Proveedor", false},
    {14, "Base imponible gravada/exportación", true},
    {15, "IGV/IPM gravado/exportación", true},
    {16, "Base imponible gravada y no gravada", true},
    {17, "IGV/IPM gravado y no gravado", true},
    {18, "Base imponible no gravada", true},
    {19, "IGV/IPM no gravado", true},
    {20, "Adquisiciones no gravadas", true},
    {21, "ISC", true},
    {22, "ICBPER", true},
    {23, "Otros tributos/cargos", true},
    {24, "Importe total", true},
    {25, "Moneda", false},
};

// Positions differ from the other book's although labels repeat: the number is at 8 instead of 9
// and the total at 25 instead of 24.
constexpr ConceptColumn kRVIEColumns[] = {
    {4, "Fecha de emisión", false},
    {6, "Tipo", false},
    {7, "Serie", false},
    {8, "Número", false},
    {11, "Documento cliente", false},
    {12, "Cliente", false},
    {13, "Valor facturado exportación", true},
    {14, "Base imponible gravada", true},
    {15, "Descuento base imponible", true},
    {16, "IGV/IPM", true},
    {17, "Descuento IGV/IPM", true},
    {18, "Operación exonerada", true},
    {19, "Operación inafecta", true},
    {20, "ISC", true},
    {21, "Base imponible con IVAP", true},
    {22, "IVAP", true},
    {23, "ICBPER", true},
    {24, "Otros tributos/cargos", true},
    {25, "Importe total", true},
    {26, "Moneda", false},
};

// Values follow the declaration order of ColumnMapping, not the order of the columns: 12 is RUC
// and the fifth value, 4, is Fecha.
constexpr ColumnMapping kRCEMapping{12, 6, 7, 9, 4, 13, 24, 25, "2", "cpe"};
// RUC comes from position 0 here, while the client's document at position 11 reaches only the
// displayed table.
constexpr ColumnMapping kRVIEMapping{0, 6, 7, 8, 4, 12, 25, 26, "1", "rvie"};

// The part of an entry name after its last slash or backslash.
std::string_view baseNameOf(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// ".txt", ".csv" or "" (any case), from the last point of the base name.
std::string extensionOf(std::string_view name) {
  // The point is looked for in the base name only, so a folder such as "v1.2/datos" does not yield
  // an extension.
  const std::string_view base = baseNameOf(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Other extensions come back too, "A.PDF" as ".pdf"; the caller does the filtering.
  return base::ToLowerASCII(base.substr(dot));
}

// A text entry that may hold the proposal; index is its position in the archive's entry list,
// which ReadPrefix needs.
struct Candidate {
  size_t index;
  std::string name;
  std::string ext;
  double score = 0;
};

// Calls fn for each line without its line feed until fn returns false. A carriage return stays on
// the line, an empty text gives one empty line, and a text ending in a line feed gives a last
// empty one.
void forEachLine(std::string_view text, auto&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!fn(text.substr(start, end - start))) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Positions beyond a short row read as empty, so a truncated row still gives a voucher. index is
// the zero-based data row.
sunat::Comprobante buildComprobante(const FieldList& row, const ColumnMapping& m,
                                    std::string_view period, size_t index) {
  sunat::Comprobante c;
  c.RUC = field(row, m.RUC);
  c.Tipo = sunat::NormalizeTipo(field(row, m.Tipo));
  // Blanks are removed inside the series as well as around it: "f 001" becomes "F001".
  for (char ch : field(row, m.Serie)) {
    if (ch != ' ') c.Serie += ch;
  }
  c.Serie = base::ToUpperASCII(c.Serie);
  c.Numero = sunat::NormalizeNumero(field(row, m.Numero));
  c.RazonSocial = field(row, m.RazonSocial);
  c.Monto = formatMoney(field(row, m.Monto));
  c.Moneda = field(row, m.Moneda);
  if (c.Moneda.empty()) c.Moneda = "PEN";
  // The row index keeps IDs distinct when the proposal repeats a voucher: two equal rows at 0 and
  // 1 end in "-0" and "-1".
  c.ID = fmt::format("{}-{}-{}-{}-{}", c.RUC, c.Tipo, c.Serie, c.Numero, index);
  c.Libro = m.Libro;
  c.SheetName = m.Sheet;
  c.Periodo = period;
  c.FechaEmision = field(row, m.Fecha);
  return c;
}

}  // namespace

// Marks are tested before validity because the bytes FF and FE never occur in valid UTF-8, so
// UTF-16 text would otherwise fall through to Windows-1252. Plain ASCII is valid UTF-8 and comes
// back unchanged.
base::Result<std::string> decodeText(std::string bytes) {
  std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (b.starts_with("\xFF\xFE")) return base::UTF16ToUTF8(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return base::UTF16ToUTF8(b.substr(2), true);
  if (base::ValidUTF8(b)) return bytes;
  return base::Windows1252ToUTF8(b);
}

// Line feeds inside quotes do not count towards the five lines, and a doubled quote toggles the
// state twice, leaving it as it was.
char detectSeparator(std::string_view text) {
  constexpr char kCandidates[] = {'|', ';', ',', '\t'};
  size_t counts[4] = {0, 0, 0, 0};
  bool quoted = false;
  int lines = 0;
  for (char c : text) {
    if (lines >= 5) break;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '\n') {
      ++lines;
      continue;
    }
    for (size_t k = 0; k < 4; ++k) {
      if (c == kCandidates[k]) ++counts[k];
    }
  }
  size_t best = 0;
  for (size_t k = 1; k < 4; ++k) {
    // The strict comparison keeps the earlier candidate on a tie: "a;b|c" has one of each and
    // gives '|'.
    if (counts[k] > counts[best]) best = k;
  }
  return counts[best] == 0 ? '|' : kCandidates[best];
}

// Each pass of the main loop starts at the beginning of a field and reads it whole, then looks at
// what stopped it: a separator, a line feed or the end of the text. With ';' as separator, "a
// ""b"" c";d gives the fields a "b" c and d.
std::vector<FieldList> parseDelimited(std::string_view text, char sep) {
  std::vector<FieldList> records;
  FieldList record;
  std::string fieldText;
  // An unquoted field is taken straight from the text.
  std::string_view direct;
  // Says which of direct and fieldText holds the pending field. It also marks an empty unquoted
  // field as pending, which an empty fieldText alone could not show.
  bool isDirect = false;
  size_t i = 0;
  const size_t n = text.size();

  auto endField = [&] {
    std::string_view v = isDirect ? direct : std::string_view(fieldText);
    isDirect = false;
    // An unquoted field stops at the line feed, so with CRLF endings the last one still carries
    // the carriage return. Trimming applies to quoted fields too, so blanks just inside the quotes
    // are lost.
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    v = base::TrimSpace(v);
    record.push_back(v);
    fieldText.clear();
  };
  auto endRecord = [&] {
    endField();
    const bool blank = std::all_of(record.begin(), record.end(), [](std::string_view f) { return f.empty(); });
    // The record is moved away here, so it is reset below before anything is added to it again.
    if (!blank) records.push_back(std::move(record));
    record = {};
    // Rows of one file are alike: size the next like the last.
    if (!records.empty()) record.reserve(records.back().size(), records.back().bytes());
  };

  while (i < n) {
    // At the start of a record: skip empty lines.
    if (record.empty() && fieldText.empty() && !isDirect) {
      if (text[i] == '\n') {
        ++i;
        continue;
      }
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
        i += 2;
        continue;
      }
    }
    // Only a quote that is the very first character opens a quoted field. After a leading blank
    // the field is unquoted and a separator between its quotes splits it.
    if (text[i] == '"') {
      // Quoted field: "" is a quote, a quote before a separator or line end
      // closes it, any other quote is literal; it may span lines.
      ++i;
      while (i < n) {
        const char c = text[i];
        if (c == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            fieldText += '"';
            i += 2;
            continue;
          }
          // The closing quote is recognised by what follows it, which lets stray quotes survive:
          // "a"b" reads as a"b, since the middle quote is followed by b.
          if (i + 1 >= n || text[i + 1] == sep || text[i + 1] == '\n' ||
              (text[i + 1] == '\r' && i + 2 < n && text[i + 2] == '\n') || (text[i + 1] == '\r' && i + 2 == n)) {
            ++i;
            break;
          }
          fieldText += '"';
          ++i;
          continue;
        }
        // A CRLF inside quotes is stored as a single line feed.
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
          ++i;
          continue;
        }
        fieldText += c;
        ++i;
      }
      // After the closing quote: what is left up to the separator or line end.
      if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      // A lone carriage return at the very end of the text belongs to the line ending, not to
      // another field.
      if (i < n && text[i] == '\r' && i + 1 == n) ++i;
    } else {
      // Unquoted: up to the separator or the line end, quotes literal.
      const size_t start = i;
      while (i < n && text[i] != sep && text[i] != '\n') ++i;
      if (fieldText.empty()) {
        direct = text.substr(start, i - start);
        isDirect = true;
      } else {
        fieldText.append(text.substr(start, i - start));
      }
    }
    if (i >= n) break;
    if (text[i] == sep) {
      endField();
      ++i;
      // A separator as the last character still opens one more, empty field: "a|b|" is a record of
      // three.
      if (i >= n) {
        endRecord();
        return records;
      }
      continue;
    }
    // A line feed ends the record.
    ++i;
    endRecord();
  }
  // Flushes a last line without a line feed, or a quoted field never closed. After a final line
  // feed nothing is pending and no record is added.
  if (!record.empty() || !fieldText.empty() || isDirect) endRecord();
  return records;
}

// Quotes are peeled off first, as the lenient parser can leave literal ones in a field; a quoted
// number still counts as data.
bool looksLikeHeader(const FieldList& record) {
  if (record.empty()) return true;
  std::string_view first = base::TrimSpace(record[0]);
  while (!first.empty() && first.front() == '"') first.remove_prefix(1);
  while (!first.empty() && first.back() == '"') first.remove_suffix(1);
  first = base::TrimSpace(first);
  return !base::IsDigits(first);
}

// Blank lines count towards the twelve. Lowercasing handles UTF-8 so that accented capitals can
// match the marks, which are written in lower case.
bool contentLooksLikeReport(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"inconsistencia", "reporte de",         "número de ruc",
                                                "numero de ruc",  "datos del contribuyente", "semaforo"};
  int seen = 0;
  bool report = false;
  forEachLine(text, [&](std::string_view line) {
    const std::string lower = base::ToLowerUTF8(line);
    for (std::string_view mark : kMarks) {
      if (lower.find(mark) != std::string::npos) {
        report = true;
        return false;
      }
    }
    return ++seen < 12;
  });
  return report;
}

// The score is an average: two lines of 3 and 4 fields give 3.5. A report of 37 fields a line gets
// -963, below ordinary data but still above an entry that could not be read. Unlike
// detectSeparator, this count includes separators inside quotes.
double scoreText(std::string_view baseName, std::string_view text) {
  const std::string upper = base::ToUpperASCII(baseName);
  bool report = false;
  for (std::string_view mark : {"REPORTE", "INCONSIST", "PARAMETR", "OBSERV"}) {
    if (upper.find(mark) != std::string::npos) report = true;
  }
  if (!report) report = contentLooksLikeReport(text);
  const char sep = detectSeparator(text);
  size_t total = 0;
  int lines = 0;
  forEachLine(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) return true;
    total += static_cast<size_t>(std::count(line.begin(), line.end(), sep)) + 1;
    return ++lines < 20;
  });
  if (lines == 0) return kUnreadableScore;
  double score = static_cast<double>(total) / lines;
  if (report) score -= 1000;
  return score;
}

// True when nothing but these characters is present, so "0.00", "-" and an empty text are zero
// while "10.00" is not.
bool isZeroAmount(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  constexpr std::string_view kStrip = "0.,+- ";
  const size_t first = v.find_first_not_of(kStrip);
  return first == std::string_view::npos;
}

// Fails when the archive cannot be opened, has no TXT or CSV entry, holds no records or when the
// book is unknown. A text with only a heading succeeds with zero rows and no columns.
base::Result<Preview> FromZIP(std::string_view content, std::string_view book, std::string_view period) {
  auto opened = archive::Reader::Open(std::string(content));
  if (!opened) return base::Fail(base::Wrap(opened.error(), base::ErrorKind::kInvalidInput, "abriendo propuesta ZIP"));
  archive::Reader& zip = *opened;

  std::vector<Candidate> candidates;
  const auto& entries = zip.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDir) continue;
    std::string ext = extensionOf(entries[i].name);
    if (ext != ".txt" && ext != ".csv") continue;
    candidates.push_back({i, entries[i].name, std::move(ext)});
  }
  if (candidates.empty()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "la propuesta no contiene un TXT o CSV para visualizar");
  }
  for (Candidate& c : candidates) {
    // An entry that cannot be read or decoded keeps this lowest score instead of failing the call,
    // so it is chosen only when no entry scores better.
    c.score = kUnreadableScore;
    auto prefix = zip.ReadPrefix(c.index, kScoreBytes);
    if (!prefix) continue;
    auto text = decodeText(std::move(*prefix));
    if (!text) continue;
    c.score = scoreText(baseNameOf(c.name), *text);
  }
  // Highest score first, then .txt before .csv, then the name regardless of case; entries still
  // equal keep their archive order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.ext != b.ext) return a.ext == ".txt";
    return base::ToLowerASCII(a.name) < base::ToLowerASCII(b.name);
  });
  const Candidate& chosen = candidates.front();

  auto data = zip.ReadPrefix(chosen.index, kMaxDataBytes);
  if (!data) return base::Fail(base::Wrap(data.error(), "leyendo datos de propuesta"));
  QV_ASSIGN_OR_RETURN(std::string text, decodeText(std::move(*data)));
  auto records = parseDelimited(text, detectSeparator(text));
  text = {};
  if (records.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo de propuesta está vacío");

  std::span<const ConceptColumn> columns;
  const ColumnMapping* mapping = nullptr;
  if (book == sunat::kBookRCE) {
    columns = kRCEColumns;
    mapping = &kRCEMapping;
  } else if (book == sunat::kBookRVIE) {
    columns = kRVIEColumns;
    mapping = &kRVIEMapping;
  } else {
    return base::Fail(base::ErrorKind::kInvalidInput, "tipo de propuesta inválido para visualizar");
  }

  // The list is not empty here, so total cannot wrap below zero; it is 0 when the heading is the
  // only record.
  const size_t first = looksLikeHeader(records.front()) ? 1 : 0;
  const size_t total = records.size() - first;

  // Columns shown: those some row fills (amounts: with a non-zero amount).
  std::vector<bool> kept(columns.size(), false);
  size_t pending = columns.size();
  // Scans all data rows, not just the displayed ones, and stops once every column is kept. A
  // column such as ISC with "0.00" in each row stays hidden.
  for (size_t r = first; r < records.size() && pending > 0; ++r) {
    for (size_t k = 0; k < columns.size(); ++k) {
      if (kept[k]) continue;
      const std::string_view v = field(records[r], columns[k].Index);
      if (v.empty() || (columns[k].AmountColumn && isZeroAmount(v))) continue;
      kept[k] = true;
      --pending;
    }
  }

  Preview p;
  p.FileName = baseNameOf(chosen.name);
  for (size_t k = 0; k < columns.size(); ++k) {
    if (kept[k]) p.Headers.emplace_back(columns[k].Label);
  }
  p.TotalRows = static_cast<int64_t>(total);
  // Exactly 1000 rows are not truncated; 1001 are. Rows past the limit are left out of the table
  // only and still give a voucher and an item.
  p.Truncated = total > kMaxPreviewRows;
  p.Rows.reserve(std::min(total, kMaxPreviewRows));
  base::ReserveLarge(p.Comprobantes, total);
  base::ReserveLarge(p.Items, total);
  for (size_t r = first; r < records.size(); ++r) {
    const size_t index = r - first;
    if (index < kMaxPreviewRows) {
      std::vector<std::string> shown;
      shown.reserve(p.Headers.size());
      for (size_t k = 0; k < columns.size(); ++k) {
        if (kept[k]) shown.emplace_back(field(records[r], columns[k].Index));
      }
      p.Rows.push_back(std::move(shown));
    }
    // The voucher must be built before the next statement, which moves the record into the item.
    p.Comprobantes.push_back(buildComprobante(records[r], *mapping, period, index));
    buildProposalItem(p.Items.emplace_back(), book, std::move(records[r]));
  }
  return p;
}

}  // namespace qv::sirepreview
