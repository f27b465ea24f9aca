/*
 * Reads receipts from pasted text, delimited files and workbooks, and hands them one at a time to
 * a callback. The entry points put the caller's data into a Job, the content is cut into rows, and
 * a RowWalker finds the header among the first rows, reads the rest by column or, without a
 * header, by what the cells look like, and fills a summary with totals and warnings. An IdSet,
 * which a caller may share between files, drops repeated receipts. A workbook that gives no
 * receipt this way is read again as a voucher list. ParseFile and ParseText collect the receipts
 * in a vector on top of the same walk.
 */
#include "rxh/import.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/memory.h"
#include "base/money.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "excel/reader.h"
#include "excel/xlsx.h"
#include "records/records.h"
#include "rxh/record.h"

namespace qv::rxh {

namespace {

using Row = std::vector<std::string>;
// Told, before the first receipt, how many rows the list has at most.
using ExpectFn = std::function<void(size_t rows)>;

constexpr std::string_view kNoLines = "el contenido no tiene líneas para procesar";
constexpr std::string_view kNoReceipts =
    "no se reconocieron recibos por honorarios válidos (verifica RUC, serie E001 y número)";

// A series of two to six letters or digits, a dash or slash, then up to twelve digits: "E001-123"
// and "E001 / 123" both match. The expression is compiled once, on first use.
const re2::RE2& rxSerieNum() {
  static const re2::RE2 rx(R"(^([A-Za-z0-9]{2,6})\s*[-/]\s*(\d{1,12})$)");
  return rx;
}
// An amount written with a thousands comma or a decimal comma ("1,000",
// "1,234.56", "12,50"), readable or not: an ambiguous one is still an
// amount, to be named, never a field separator.
const re2::RE2& rxCommaAmount() {
  static const re2::RE2 rx(R"(^[+-]?(\d{1,3}(,\d{3})+(\.\d+)?|\d+,\d{1,2})$)");
  return rx;
}
// Eleven digits standing alone as a word; a run of twelve does not match. Length is all it checks,
// so what it finds still has to pass base::Ruc::Valid.
const re2::RE2& rxInlineRUC() {
  static const re2::RE2 rx(R"(\b(\d{11})\b)");
  return rx;
}

bool has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Takes the three kinds of line end and drops blank lines. Row numbers in the warnings about a
// text therefore count the lines that have something in them.
std::vector<std::string> splitLines(std::string_view text) {
  std::string t = base::ReplaceAll(std::string(text), "\r\n", "\n");
  t = base::ReplaceAll(std::move(t), "\r", "\n");
  std::vector<std::string> out;
  for (auto& line : base::Split(t, "\n"))
    if (!base::TrimSpace(line).empty()) out.push_back(std::move(line));
  return out;
}

// A run of blanks counts as one separator, so there are no empty cells and a missing value shifts
// the ones after it to the left.
Row splitFields(std::string_view line) {
  Row out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// How often cand separates fields in line. A comma inside a word that
// reads as an amount ("1,000.00", "12,50") belongs to the amount: a pasted
// line "10412345678 E001-12 05/11/2025 1,000.00" has no delimiter.
size_t delimiterCount(std::string_view line, char cand) {
  // For the other candidates a plain count will do; the comma alone is also part of how amounts
  // are written.
  if (cand != ',') return static_cast<size_t>(std::count(line.begin(), line.end(), cand));
  size_t n = 0;
  // Goes word by word. In "10412345678,E001-12 1,000.00" the first word has letters and adds its
  // comma, the second is an amount and adds none, so the count is 1.
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i, commas = 0;
    bool numeric = true;
    for (; j < line.size() && !isSpace(line[j]); ++j) {
      const char c = line[j];
      if (c == ',')
        ++commas;
      else if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+')
        numeric = false;
    }
    const std::string_view word = line.substr(i, j - i);
    const bool amount =
        numeric && (base::ParseRegisterCents(word, "Monto") || re2::RE2::FullMatch(word, rxCommaAmount()));
    if (commas > 0 && !amount) n += commas;
    i = j;
  }
  return n;
}

// The view points at the parameter sep, which lives until the call to Split has returned.
Row splitLiteral(std::string_view line, char sep) { return base::Split(line, std::string_view(&sep, 1)); }

// One CSV record, quotes honoured loosely: a quote that does not close a
// quoted field stays part of it, leading blanks of fields are dropped.
Row readCSVRecord(std::string_view line, char sep) {
  Row out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t') && line[i] != sep) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      // A quoted field may contain the separator. If its quote does not close, the field runs to
      // the end of the line: "a;b after an opening quote is one field, a;b. Fields cannot span
      // lines, as the text was cut into lines before.
      while (i < line.size()) {
        if (line[i] == '"') {
          // Two quotes in a row inside a quoted field stand for one.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
          } else if (i + 1 == line.size() || line[i + 1] == sep) {
            ++i;
            break;
          } else {
            field.push_back('"');
            ++i;
          }
        } else {
          field.push_back(line[i++]);
        }
      }
      // Whatever follows a closing quote up to the separator stays too.
      while (i < line.size() && line[i] != sep) field.push_back(line[i++]);
    } else {
      while (i < line.size() && line[i] != sep) field.push_back(line[i++]);
    }
    out.push_back(std::move(field));
    // Tested after the field is stored, so a separator at the end of the line yields one more,
    // empty field: "a;" has two. Columns then keep their positions.
    if (i >= line.size()) break;
    ++i;  // the separator
  }
  return out;
}

// One digit in any cell is enough. Rows without digits, such as titles or notes, are passed over
// in silence, while the others count as discarded and are named in a warning.
bool rowLooksLikeData(const Row& row) {
  for (const auto& c : row) {
    auto t = base::TrimSpace(c);
    for (char ch : t)
      if (ch >= '0' && ch <= '9') return true;
  }
  return false;
}

bool looksLikeRxHSerie(std::string_view cell) {
  const std::string s = cleanSerie(cell);
  // The length is tested first, so s[0] is not read on an empty series.
  return s.size() >= 2 && s.size() <= 6 && (s[0] == 'E' || s[0] == 'R');
}

bool looksLikeAmount(std::string_view cell) {
  // A blank cell is turned down before the parser sees it, so that it does not take the place of
  // the amount in a row without header.
  return !base::TrimSpace(cell).empty() && base::ParseRegisterCents(cell, "Monto").has_value();
}

// An amount cell as the record keeps it ("1234.56"), read as every amount
// of a file is; a cell that does not read is kept as written, for the
// person to see and correct.
std::string amountText(std::string_view cell) {
  const std::string_view t = base::TrimSpace(cell);
  auto cents = base::ParseRegisterCents(t, "Monto");
  // A blank cell stays empty rather than becoming an amount of zero.
  if (t.empty() || !cents) return std::string(t);
  return base::CentsPlain(*cents);
}

// Splits "E001-000123" into E001 and 123. Both outputs are written only on success, so a caller
// may pass variables whose values it wants to keep on failure.
bool splitSerieNumero(std::string_view text, std::string& serie, std::string& numero) {
  std::string a, b;
  if (!re2::RE2::FullMatch(base::TrimSpace(text), rxSerieNum(), &a, &b)) return false;
  std::string s = cleanSerie(a), n = records::NormalizeNumero(b);
  if (s.empty() || n.empty() || !base::IsDigits(n)) return false;
  serie = std::move(s);
  numero = std::move(n);
  return true;
}

// Gives the whole text if it is a valid RUC, otherwise the first run of eleven digits in it,
// otherwise nothing. That run is not validated here, which is why the callers test the result with
// base::Ruc::Valid.
std::string cleanRUC(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (base::Ruc::Valid(t)) return std::string(t);
  std::string found;
  if (re2::RE2::PartialMatch(t, rxInlineRUC(), &found)) return found;
  return {};
}

// Column positions counted from 0, with -1 for a column the list does not have. A headerRow of -1
// means no header was found and sends the rows to extractHeaderlessRow.
struct columnMap {
  int headerRow = -1;
  int ruc = -1, serie = -1, numero = -1, combined = -1, fecha = -1, razon = -1, moneda = -1, monto = -1, estado = -1,
      periodo = -1, tipoDoc = -1;
  // SUNAT's listing also gives the income tax withheld, the net fee and
  // the net amount still pending.
  int impuesto = -1, neta = -1, pendiente = -1;
};

// Takes the first row that names a series and a number, or one column with both, and scores at
// least 3. "Serie" and "Numero" score 4. "Comprobante" alone scores 2 and is not enough; with a
// date column it reaches 3. The branches are tried in order and a cell takes the first that fits,
// so moving one changes which headers it catches.
columnMap findHeaderColumns(const std::vector<Row>& rows) {
  // The same fifteen rows that RowWalker::kHeaderRows holds back; the two have to change together.
  const size_t limit = std::min<size_t>(rows.size(), 15);
  for (size_t r = 0; r < limit; ++r) {
    columnMap m;
    int score = 0;
    bool gross = false;
    for (size_t i = 0; i < rows[r].size(); ++i) {
      const std::string h = normalizeHeader(rows[r][i]);
      // An empty header is skipped but still counts as a position, since col comes from the index.
      if (h.empty()) continue;
      const int col = static_cast<int>(i);
      if ((has(h, "ruc") && !has(h, "receptor")) || has(h, "nro doc emisor") || has(h, "numero doc emisor") ||
          has(h, "doc emisor") || has(h, "nro documento emisor")) {
        // A header such as "tipo doc emisor" enters this branch by its words but names a type, not
        // a number, so it is left without a column.
        if (m.ruc < 0 && !has(h, "tipo")) {
          m.ruc = col;
          score += 2;
        }
      } else if (has(h, "tipo doc") && has(h, "emit")) {
        m.tipoDoc = col;
      } else if (h == "serie" || h.starts_with("serie ")) {
        m.serie = col;
        score += 2;
      } else if (h == "numero" || h == "nro" || h == "nro comprobante" || has(h, "correlativo")) {
        m.numero = col;
        score += 2;
      } else if (has(h, "nro doc emit") || has(h, "numero doc emit") || has(h, "comprobante") ||
                 has(h, "serie numero") || has(h, "n recibo") || has(h, "nro recibo")) {
        if (m.combined < 0) {
          m.combined = col;
          score += 2;
        }
      } else if (has(h, "fecha") && (has(h, "emis") || m.fecha < 0)) {
        // Any date column serves until one of issue appears. With "Fecha de pago" before "Fecha de
        // emisión" the second replaces the first; in the other order the date of issue stays.
        m.fecha = col;
        score += 1;
      } else if (has(h, "apellido") || has(h, "razon") || has(h, "prestador") || has(h, "emisor") ||
                 has(h, "receptor") || has(h, "nombre")) {
        // A header that speaks of a type, a number or a RUC is about a person's document, not the
        // name. "RUC receptor" ends up here and is dropped by this test.
        if (m.razon < 0 && !has(h, "tipo") && !has(h, "nro") && !has(h, "ruc")) m.razon = col;
      } else if (has(h, "moneda")) {
        m.moneda = col;
      } else if (has(h, "impuesto") || has(h, "retencion")) {
        // Tax, pending and net are tested before the general amount words below: "Monto pendiente"
        // contains "monto" and would otherwise be taken for the receipt's amount.
        if (m.impuesto < 0) m.impuesto = col;
      } else if (has(h, "pendiente")) {
        if (m.pendiente < 0) m.pendiente = col;
      } else if (has(h, "renta neta") || has(h, "monto neto")) {
        if (m.neta < 0) m.neta = col;
      } else if (has(h, "renta bruta") || has(h, "total neto") || has(h, "importe") || has(h, "monto") ||
                 has(h, "total")) {
        // The gross fee is the receipt's amount: SUNAT's listing follows
        // it with the net amount still pending, 0 once paid, which must
        // not replace it.
        if (has(h, "renta bruta")) {
          m.monto = col;
          // Once the gross fee is found no other amount header replaces it, whatever comes after.
          gross = true;
        } else if (!gross && (m.monto < 0 || has(h, "renta") || has(h, "monto"))) {
          // Without a gross fee, a header with "renta" or "monto" replaces an earlier choice,
          // while "importe" or "total" alone just fills an empty one. "Importe" followed by
          // "Monto" ends on Monto, and so does the reverse order.
          m.monto = col;
        }
      } else if (has(h, "estado")) {
        m.estado = col;
      } else if (has(h, "periodo")) {
        m.periodo = col;
      }
    }
    if ((m.combined >= 0 || (m.serie >= 0 && m.numero >= 0)) && score >= 3) {
      // A list whose only amount is the one still pending names no other.
      if (m.monto < 0) m.monto = m.pendiente;
      m.headerRow = static_cast<int>(r);
      return m;
    }
  }
  return {};
}

// What one row gives before duplicates are looked at. The state is kept here as plain text for the
// annulled count, apart from the record's own optional field, which stays unset when the list has
// no such column.
struct Extracted {
  ReciboImportado c;
  std::string estado;
  // "Impuesto a la Renta: el importe ..." for each amount cell that does
  // not read.
  std::vector<std::string> unreadable;
};

// Why a row that looks like data gave no receipt, in the order the
// warnings name them.
enum class Refusal { kTipo, kSerieNumero, kRUC, kRUCySerie };
// Must equal the number of Refusal values: the texts here and RowWalker's counters are both
// indexed by the enum's value, so the order of the texts must follow it too.
constexpr size_t kRefusals = 4;
constexpr std::string_view kRefusalText[kRefusals] = {
    "cuyo tipo de documento no es recibo por honorarios",
    "sin serie/número válido",
    "sin RUC emisor de 11 dígitos",
    "sin RUC emisor de 11 dígitos ni serie/número válido",
};

// What holds for every row of one import, made by makeJob. activeValid tells whether the active
// company's RUC can serve as issuer; defaultPeriodo is normalised already and may be empty.
struct Job {
  std::string modo, libro, activeRUC, activeRazon, defaultPeriodo;
  bool activeValid = false;
};

records::Comprobante buildRow(const Job& job, std::string ruc, std::string serie, std::string numero) {
  records::Comprobante c;
  // Built before the parts are moved into the record, which would leave them empty. This text is
  // the key by which repeated receipts are recognised.
  c.ID = fmt::format("{}-02-{}-{}", ruc, serie, numero);
  c.RUC = std::move(ruc);
  c.Tipo = std::string(kTipoRxH);
  c.Serie = std::move(serie);
  c.Numero = std::move(numero);
  c.Libro = job.libro;
  c.EmpresaRUC = job.activeRUC;
  c.EmpresaRazon = job.activeRazon;
  c.SheetName = std::string(kSheetRxH);
  return c;
}

// Reads a row by the header's columns. On refusal it returns nothing and sets why; the checks go
// type, series and number, then RUC, so a row with several faults is reported under the first.
std::optional<Extracted> extractWithHeader(const Job& job, const Row& row, const columnMap& m, Refusal& why) {
  // A column the list lacks and a row too short for it both read as empty, so the code below needs
  // no bounds checks. The views point into row, which must stay unchanged while they are in use.
  auto cell = [&](int col) -> std::string_view {
    return col >= 0 && static_cast<size_t>(col) < row.size() ? std::string_view(row[col]) : std::string_view();
  };
  if (m.tipoDoc >= 0) {
    const std::string t = base::ToUpperASCII(base::TrimSpace(cell(m.tipoDoc)));
    // An empty type cell lets the row through; only a type that says something else refuses it.
    if (!(t.empty() || has(t, "RH") || has(t, "RECIBO") || t == "02" || t == "2")) {
      why = Refusal::kTipo;
      return std::nullopt;
    }
  }
  std::string serie = cleanSerie(cell(m.serie));
  std::string numero = records::NormalizeNumero(cell(m.numero));
  // Separate columns come first. If either half is missing and the combined cell splits, both
  // halves come from it, so a series from one column is not joined to a number from another.
  if ((serie.empty() || numero.empty()) && m.combined >= 0) {
    std::string s, n;
    if (splitSerieNumero(cell(m.combined), s, n)) {
      serie = std::move(s);
      numero = std::move(n);
    }
  }
  if (serie.empty() || numero.empty()) {
    why = Refusal::kSerieNumero;
    return std::nullopt;
  }
  std::string ruc = cleanRUC(cell(m.ruc));
  if (job.modo == kModoEmitidos) {
    // For issued receipts the issuer is the active company, whatever the row says. If that RUC is
    // not valid, the one in the column is kept and has to pass the check below.
    if (job.activeValid) ruc = job.activeRUC;
  } else if (!base::Ruc::Valid(ruc)) {
    // For received receipts without a usable RUC column, the first cell from the left that holds a
    // valid RUC gives the issuer.
    for (const auto& c : row) {
      std::string r = cleanRUC(c);
      if (base::Ruc::Valid(r)) {
        ruc = std::move(r);
        break;
      }
    }
  }
  if (!base::Ruc::Valid(ruc)) {
    why = Refusal::kRUC;
    return std::nullopt;
  }
  Extracted e;
  // Assigns the record's base part and leaves the optional import fields unset. It replaces the
  // whole base, so the date, name and amounts have to be set after it.
  static_cast<records::Comprobante&>(e.c) = buildRow(job, std::move(ruc), std::move(serie), std::move(numero));
  e.c.FechaEmision = base::Trim(cell(m.fecha));
  e.c.RazonSocial = base::Trim(cell(m.razon));
  e.c.Moneda = base::ToUpperASCII(base::TrimSpace(cell(m.moneda)));
  auto amount = [&](int col, std::string_view field) {
    const std::string_view t = base::TrimSpace(cell(col));
    // The field name goes into the parser's message, which becomes the warning. The text is kept
    // in either case through amountText.
    if (auto cents = base::ParseRegisterCents(t, field); !cents) e.unreadable.push_back(cents.error().message());
    return amountText(t);
  };
  e.c.Monto = amount(m.monto, "Renta bruta");
  e.estado = base::Trim(cell(m.estado));
  // Set only when the list has the column, and likewise for the three amounts below. ToJSON then
  // omits the key for a list without the column, which differs from a column with a blank cell.
  if (m.estado >= 0) e.c.Estado = e.estado;
  if (m.impuesto >= 0) e.c.ImpuestoRenta = amount(m.impuesto, "Impuesto a la renta");
  if (m.neta >= 0) e.c.RentaNeta = amount(m.neta, "Renta neta");
  if (m.pendiente >= 0) e.c.MontoPendiente = amount(m.pendiente, "Monto pendiente");
  std::string periodo = base::NormalizePeriod(cell(m.periodo), base::PeriodInput::kDigits);
  // The row's own period comes first, then the caller's, then the month of the date of issue.
  // RowWalker has one more fallback if all three are empty.
  if (periodo.empty()) periodo = job.defaultPeriodo;
  if (periodo.empty()) periodo = periodoFromFecha(e.c.FechaEmision);
  e.c.Periodo = std::move(periodo);
  return e;
}

// Gives each cell the first role it fits that is still free, from left to right. "10412345678",
// "E001-12", "05/11/2025" and "1,000.00" become RUC, series with number, date and amount. The
// order of the tests matters, since a short number could be a receipt number as well as an amount.
std::optional<Extracted> extractHeaderlessRow(const Job& job, const Row& row, Refusal& why) {
  std::string ruc, serie, numero, fecha, monto;
  std::vector<std::string> unreadable;
  for (const auto& raw : row) {
    const std::string_view cell = base::TrimSpace(raw);
    if (cell.empty()) continue;
    std::string s, n;
    if (ruc.empty() && base::Ruc::Valid(cell)) {
      ruc = std::string(cell);
    } else if (serie.empty() && numero.empty() && splitSerieNumero(cell, s, n)) {
      serie = std::move(s);
      numero = std::move(n);
    } else if (serie.empty() && looksLikeRxHSerie(cell)) {
      serie = cleanSerie(cell);
    } else if (!serie.empty() && numero.empty() && base::IsDigits(records::NormalizeNumero(cell))) {
      // Digits count as the receipt's number only once a series has been seen: in "E001" followed
      // by "5", the 5 is the number and not the amount.
      numero = records::NormalizeNumero(cell);
    } else if (fecha.empty() && !periodoFromFecha(cell).empty()) {
      fecha = std::string(cell);
    } else if (monto.empty() && looksLikeAmount(cell)) {
      monto = amountText(cell);
    } else if (monto.empty() && re2::RE2::FullMatch(cell, rxCommaAmount())) {
      // Kept as written and named, so the person sees which amount to fix.
      auto cents = base::ParseRegisterCents(cell, "Monto");
      if (!cents) unreadable.push_back(cents.error().message());
      // Fills the amount although it does not read, so a later cell cannot quietly take its place.
      monto = std::string(cell);
    }
  }
  if (job.modo == kModoEmitidos && job.activeValid) ruc = job.activeRUC;
  const bool rucOk = base::Ruc::Valid(ruc), serieOk = !serie.empty() && !numero.empty();
  if (!rucOk || !serieOk) {
    // Without a header both parts may be missing at once, and then the row gets the reason that
    // names both.
    why = rucOk ? Refusal::kSerieNumero : serieOk ? Refusal::kRUC : Refusal::kRUCySerie;
    return std::nullopt;
  }
  Extracted e;
  static_cast<records::Comprobante&>(e.c) = buildRow(job, std::move(ruc), std::move(serie), std::move(numero));
  e.c.FechaEmision = fecha;
  e.c.Monto = std::move(monto);
  e.unreadable = std::move(unreadable);
  // Here the caller's period comes before the date of issue, as the row has no period column that
  // could speak for itself.
  e.c.Periodo = !job.defaultPeriodo.empty() ? job.defaultPeriodo : periodoFromFecha(fecha);
  return e;
}

// A cell with blanks around it or a no-break space anywhere; a loop, as
// cells are short.
bool needsCleaning(std::string_view c) {
  if (base::TrimSpace(c).size() != c.size()) return true;
  // The two bytes are a no-break space in UTF-8. The bound i + 1 keeps the second read inside the
  // cell.
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (c[i] == '\xC2' && c[i + 1] == '\xA0') return true;
  return false;
}

// Walks rows into receipts as they come, in order: the first ones wait
// until the header search has seen them, the rest are read at once.
class RowWalker {
 public:
  // Keeps references, so the job, the summary, the callback and the set must outlive the walker.
  // The set may already hold ids from earlier files; its size at this point is what Finish
  // subtracts.
  RowWalker(const Job& job, ParseSummary& res, const ItemFn& fn, IdSet& ids)
      : job_(job), res_(res), fn_(fn), ids_(ids), before_(ids.Size()) {}

  // Takes over the row's cells, so the caller must not use them afterwards. Up to fifteen rows are
  // held; the fifteenth triggers the header search and the replay, and later rows go straight to
  // take.
  void Add(Row& row) {
    const size_t index = next_++;
    if (decided_) return take(index, row);
    head_.push_back(std::move(row));
    if (head_.size() == kHeaderRows) decide();
  }

  // False when no row gave a receipt.
  bool Finish() {
    // A list with fewer than fifteen rows is still waiting here, so nothing has been read until
    // this call. Finish has to follow the last Add.
    if (!decided_) decide();
    // Counts the ids new to the set, so repeated receipts, within this list or from earlier files,
    // are not part of the total.
    const size_t given = ids_.Size() - before_;
    if (given == 0) return false;
    res_.Total = static_cast<int64_t>(given);
    res_.Descartados = discarded_;
    if (annulled_ > 0)
      res_.Advertencias.push_back(
          fmt::format("{} recibo(s) figuran como anulados/revertidos en el listado.", annulled_));
    for (const auto& u : unreadable_) res_.Advertencias.push_back(u);
    // With 13 amounts that do not read, ten are named and this line adds the other 3.
    if (unreadableCount_ > static_cast<int64_t>(unreadable_.size()))
      res_.Advertencias.push_back(fmt::format("Y {} importe(s) ilegibles más en otras filas.",
                                              unreadableCount_ - static_cast<int64_t>(unreadable_.size())));
    for (size_t k = 0; k < kRefusals; ++k) {
      const auto& rows = refused_[k];
      if (rows.count == 0) continue;
      std::string list;
      // Twelve refused rows give ten numbers followed by " y 2 más"; a single one is introduced as
      // "fila" instead of "filas".
      for (size_t i = 0; i < rows.first.size(); ++i) list += (i ? ", " : "") + std::to_string(rows.first[i]);
      if (rows.count > static_cast<int64_t>(rows.first.size()))
        list += fmt::format(" y {} más", rows.count - static_cast<int64_t>(rows.first.size()));
      res_.Advertencias.push_back(fmt::format("Se omitieron {} fila(s) {} ({} {}).", rows.count, kRefusalText[k],
                                              rows.count == 1 ? "fila" : "filas", list));
    }
    return true;
  }

 private:
  static constexpr size_t kHeaderRows = 15;
  // Rows named in a warning, per reason; the rest are counted.
  static constexpr size_t kNamedRows = 10;

  struct Refused {
    int64_t count = 0;
    std::vector<int64_t> first;
  };

  void decide() {
    decided_ = true;
    m_ = findHeaderColumns(head_);
    // With the header at position 2 the first row to read is 3. Without a header it is 0, and the
    // held rows are all read as data.
    first_ = m_.headerRow >= 0 ? static_cast<size_t>(m_.headerRow) + 1 : 0;
    // The held rows are replayed under their original positions, so take can skip those up to the
    // header and the warnings still name the right row.
    for (size_t i = 0; i < head_.size(); ++i) take(i, head_[i]);
    head_.clear();
  }

  void take(size_t index, Row& row) {
    // Titles above the header and the header itself are not receipts and are not counted as
    // discarded.
    if (index < first_) return;
    bool blank = true;
    for (auto& c : row) {
      // Most cells are clean already: only the others are copied.
      if (needsCleaning(c)) c = excel::CleanCellValue(c);
      if (!c.empty()) blank = false;
    }
    // A blank row is passed over without a warning but has used up its position, so later row
    // numbers still match the list.
    if (blank) return;
    Refusal why = Refusal::kRUCySerie;
    auto ex = m_.headerRow >= 0 ? extractWithHeader(job_, row, m_, why) : extractHeaderlessRow(job_, row, why);
    if (!ex) {
      if (rowLooksLikeData(row)) {
        ++discarded_;
        Refused& r = refused_[static_cast<size_t>(why)];
        ++r.count;
        if (r.first.size() < kNamedRows) r.first.push_back(static_cast<int64_t>(index) + 1);
      }
      return;
    }
    ex->c.RowIndex = static_cast<int64_t>(index) + 1;
    // The first period found becomes the list's and fills later rows that have none. Rows before
    // it keep an empty period.
    if (res_.Periodo.empty() && !ex->c.Periodo.empty()) res_.Periodo = ex->c.Periodo;
    if (ex->c.Periodo.empty()) ex->c.Periodo = res_.Periodo;
    if (isAnuladoEstado(ex->estado)) ++annulled_;
    // The first receipt with an id wins. A repeated one does not reach the callback, and its
    // amounts are not named in the warnings either.
    if (!ids_.Insert(ex->c.ID)) return;
    // Kept as written, never read as 0: the row is named so the person
    // corrects it before the amount counts anywhere.
    for (const auto& u : ex->unreadable) {
      // The counter goes on past the limit, so Finish can say how many more there were.
      if (++unreadableCount_ <= static_cast<int64_t>(kNamedRows))
        unreadable_.push_back(fmt::format("Fila {} ({}-{}): {}", index + 1, ex->c.Serie, ex->c.Numero, u));
    }
    // Comes last because the callback may move the receipt away, as ParseFile and ParseText do.
    fn_(ex->c);
  }

  const Job& job_;
  ParseSummary& res_;
  const ItemFn& fn_;
  IdSet& ids_;
  const size_t before_;
  std::vector<Row> head_;
  columnMap m_;
  bool decided_ = false;
  size_t next_ = 0, first_ = 0;
  int64_t annulled_ = 0, discarded_ = 0, unreadableCount_ = 0;
  Refused refused_[kRefusals];
  std::vector<std::string> unreadable_;
};

// The delimiter is chosen once for the whole text, but a line that does not contain it is split at
// blanks, so lines pasted from different places can be mixed. Pasted text and files both end up
// here; formato is just the label reported back.
base::Result<ParseSummary> walkDelimitedText(const Job& job, std::string_view text, std::string formato,
                                             const ItemFn& fn, IdSet& ids, const ExpectFn& expect = nullptr) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = splitLines(text);
  if (lines.empty()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNoLines));
  // The line count includes header and titles, so it is an upper bound for the receipts.
  if (expect) expect(lines.size());
  // Must come before the loop, which empties the lines as it goes.
  const char delim = detectDelimiter(lines);
  ParseSummary res;
  res.Modo = job.modo;
  res.FormatoOrigen = std::move(formato);
  RowWalker walker(job, res, fn, ids);
  for (auto& line : lines) {
    Row cells;
    if (delim == '\0' || delimiterCount(line, delim) == 0) {
      cells = splitFields(line);
      if (cells.empty()) continue;
    } else if (delim == ';' || delim == ',') {
      // Quotes are honoured for semicolon and comma files. With a pipe or a tab they are ordinary
      // characters and stay in the cell.
      cells = readCSVRecord(line, delim);
    } else {
      cells = splitLiteral(line, delim);
    }
    // Each line read is let go as it becomes a row.
    std::string().swap(line);
    walker.Add(cells);
  }
  if (!walker.Finish()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNoReceipts));
  return res;
}

// Uploaded workbooks are at most 16 MiB. Sheets are read as streams, so
// what they inflate to costs time, not memory: the cap is the reader's
// budget for the package's size, up to 1 GiB for a full upload, room for a
// sheet of a million rows.
excel::WorkbookLimits uploadLimits() {
  excel::WorkbookLimits l;
  l.maxEntries = 2000;
  l.maxInflated = uint64_t(1) << 30;
  return l;
}

// A sheet whose rows do not read as receipts by their columns is read as a
// voucher list (the import template), each voucher made a receipt.
base::Result<ParseSummary> walkVoucherList(const Job& job, std::string_view data, const std::string& sheet,
                                           const ItemFn& fn, IdSet& ids) {
  excel::ExcelReader reader;
  reader.limits = uploadLimits();
  // Gives every failure of this second reading the same message about receipts not being found,
  // with the cause wrapped inside.
  auto fail = [](const base::Error& e) {
    return base::Fail(
        base::Wrap(e, base::ErrorKind::kInvalidInput, "no se pudieron detectar recibos válidos en el Excel"));
  };
  auto wb = excel::Workbook::OpenBytes(std::string(data), reader.limits);
  if (!wb) return fail(base::Wrap(wb.error(), "error abriendo archivo Excel"));
  auto list = reader.ChooseListSheet(*wb, sheet);
  if (!list) return fail(list.error());
  std::string sheetPeriodo;
  if (auto it = list->metadata.find("periodo"); it != list->metadata.end()) sheetPeriodo = it->second;
  ParseSummary res;
  res.Modo = job.modo;
  res.FormatoOrigen = "EXCEL";
  // The caller's period comes before the one written in the sheet's own data.
  const std::string ref = !job.defaultPeriodo.empty() ? job.defaultPeriodo
                                                      : base::NormalizePeriod(sheetPeriodo, base::PeriodInput::kDigits);
  const size_t before = ids.Size();
  auto st = reader.EachComprobante(*wb, *list, [&](records::Comprobante& row) {
    ReciboImportado item;
    // Moves the voucher into the base part. State, tax, net and pending stay unset, so the JSON of
    // these receipts has no such keys.
    static_cast<records::Comprobante&>(item) = std::move(row);
    records::Comprobante& c = item;
    c.Tipo = std::string(kTipoRxH);
    c.Libro = job.libro;
    c.SheetName = std::string(kSheetRxH);
    c.Serie = cleanSerie(c.Serie);
    c.Numero = records::NormalizeNumero(c.Numero);
    if (job.modo == kModoEmitidos && job.activeValid) c.RUC = job.activeRUC;
    // These rows are counted as discarded but, unlike in RowWalker, not named in a warning.
    if (!base::Ruc::Valid(c.RUC) || c.Serie.empty() || c.Numero.empty()) {
      ++res.Descartados;
      return;
    }
    c.EmpresaRUC = job.activeRUC;
    c.EmpresaRazon = job.activeRazon;
    if (c.Periodo.empty()) c.Periodo = !ref.empty() ? ref : periodoFromFecha(c.FechaEmision);
    // The id is rebuilt after RUC, series and number have been normalised, so it has the same form
    // as in the other readers and the shared set recognises the receipt.
    c.ID = fmt::format("{}-02-{}-{}", c.RUC, c.Serie, c.Numero);
    if (!ids.Insert(c.ID)) return;
    fn(item);
  });
  if (!st) return fail(st.error());
  res.Periodo = ref;
  res.Total = static_cast<int64_t>(ids.Size() - before);
  return res;
}

base::Result<ParseSummary> walkExcelBytes(const Job& job, std::string_view data, const ItemFn& fn, IdSet& ids,
                                          const ExpectFn& expect) {
  std::string sheet;
  {
    // The workbook lives in an inner block, so it is closed before walkVoucherList opens the same
    // bytes again and the two are not in memory together.
    auto wb = excel::Workbook::OpenBytes(std::string(data), uploadLimits());
    if (!wb)
      return base::Fail(base::Wrap(wb.error(), base::ErrorKind::kInvalidInput, "no se pudo abrir el archivo Excel"));
    const auto& names = wb->SheetNames();
    if (names.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo Excel no contiene hojas");
    // The first sheet is the fallback; the first one in workbook order whose name contains "rxh",
    // "honor" or "recibo" is preferred, in any letter case.
    sheet = names.front();
    for (const auto& n : names) {
      const std::string l = base::ToLowerUTF8(n);
      if (has(l, "rxh") || has(l, "honor") || has(l, "recibo")) {
        sheet = n;
        break;
      }
    }
    // The sheet's rows as it declares them, or counted (one more pass over
    // its text, far less than growing a long list of receipts step by step).
    if (expect) {
      if (auto rows = wb->RowsHint(sheet)) expect(*rows);
    }
    ParseSummary res;
    res.Modo = job.modo;
    res.FormatoOrigen = "EXCEL";
    RowWalker walker(job, res, fn, ids);
    auto st = wb->EachShownRow(sheet, [&](size_t, std::vector<std::string>& cells) {
      walker.Add(cells);
      return true;
    });
    // Receipts read before the failure have already gone to fn. A caller that stores them has to
    // drop them when the walk fails, as collected does.
    if (!st) return base::Fail(base::Wrap(st.error(), base::ErrorKind::kInvalidInput, "leyendo filas de Excel"));
    // When this is false no id was added to the set and fn was not called, so the second reading
    // below starts from a clean state.
    if (walker.Finish()) return res;
  }
  return walkVoucherList(job, data, sheet, fn, ids);
}

// The mode is normalised before the book is derived from it. The active RUC is kept as given even
// when it is not valid; activeValid records that, so it is not used as an issuer.
Job makeJob(std::string_view modo, std::string_view activeRUC, std::string_view activeRazon,
            std::string_view defaultPeriodo) {
  Job job;
  job.modo = NormalizeModo(modo);
  job.libro = LibroForModo(job.modo);
  job.activeRUC = std::string(activeRUC);
  job.activeRazon = std::string(activeRazon);
  job.activeValid = base::Ruc::Valid(activeRUC);
  job.defaultPeriodo = base::NormalizePeriod(defaultPeriodo, base::PeriodInput::kDigits);
  return job;
}

}  // namespace

std::string decodeTextBytes(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // Text that is valid UTF-8 is kept; anything else is taken as Windows-1252. Plain ASCII is the
  // same in both.
  if (base::ValidUTF8(data)) return std::string(data);
  return base::Windows1252ToUTF8(data);
}

// Brings headers to one form for findHeaderColumns: "Nro. Doc. Emitido" becomes "nro doc emitido".
// Lower case comes first because the table lists small accented letters only, and blanks are
// collapsed last because replacing the signs leaves double ones.
std::string normalizeHeader(std::string_view s) {
  std::string t = base::ToLowerUTF8(base::TrimSpace(s));
  static const std::array<std::pair<std::string_view, std::string_view>, 11> kMap{{
      {"á", "a"},
      {"é", "e"},
      {"í", "i"},
      {"ó", "o"},
      {"ú", "u"},
      {"ñ", "n"},
      {".", " "},
      {"_", " "},
      {"-", " "},
      {"/", " "},
      {"°", " "},
  }};
  for (const auto& [from, to] : kMap) t = base::ReplaceAll(std::move(t), from, to);
  return base::CollapseSpace(t);
}

// Adds up each candidate over the first eight lines and takes the highest. On a tie the earlier
// one stays, in the order pipe, tab, semicolon, comma. If none occurs the result is the null
// character, which means splitting at blanks.
char detectDelimiter(const std::vector<std::string>& lines) {
  const size_t n = std::min<size_t>(lines.size(), 8);
  char best = '\0';
  size_t bestCount = 0;
  for (char cand : {'|', '\t', ';', ','}) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += delimiterCount(lines[i], cand);
    if (count > bestCount) {
      best = cand;
      bestCount = count;
    }
  }
  return best;
}

namespace {

base::Result<ParseSummary> walkFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo, const ItemFn& fn, IdSet* ids,
                                    const ExpectFn& expect) {
  const Job job = makeJob(modo, activeRUC, activeRazon, defaultPeriodo);
  // Checked before the type is decided, so an empty .xlsx gets this message instead of one about a
  // workbook that cannot be opened.
  if (base::TrimSpace(data).empty()) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo está vacío");
  std::string ext;
  if (auto dot = filename.rfind('.'); dot != std::string_view::npos) {
    auto rest = filename.substr(dot);
    // The last dot may belong to a folder: for "v1.2/lista" the rest is ".2/lista", which has a
    // slash and so gives no extension.
    if (rest.find_first_of("/\\") == std::string_view::npos) ext = base::ToLowerASCII(base::TrimSpace(rest));
  }
  IdSet own;
  // Without a set from the caller, duplicates are recognised within this file alone. The content's
  // first bytes are looked at below besides the name, so a workbook with a wrong extension still
  // goes to the workbook reader.
  IdSet& set = ids ? *ids : own;
  // An old .xls workbook goes to the workbook reader too, which says what it is and what to do.
  if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xls" || ext == ".ods" ||
      data.starts_with(std::string_view("PK\x03\x04", 4)) ||
      data.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)))
    return walkExcelBytes(job, data, fn, set, expect);
  return walkDelimitedText(job, decodeTextBytes(data), ext == ".csv" ? "CSV" : "TXT_SUNAT", fn, set, expect);
}

}  // namespace

base::Result<ParseSummary> WalkFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo, const ItemFn& fn, IdSet* ids) {
  // No row estimate is asked for, as the receipts pass through the callback and nothing here needs
  // room for them.
  return walkFile(filename, data, modo, activeRUC, activeRazon, defaultPeriodo, fn, ids, nullptr);
}

base::Result<ParseSummary> WalkText(std::string_view rawText, std::string_view modo, std::string_view activeRUC,
                                    std::string_view activeRazon, std::string_view defaultPeriodo, const ItemFn& fn,
                                    IdSet* ids) {
  const Job job = makeJob(modo, activeRUC, activeRazon, defaultPeriodo);
  if (base::TrimSpace(rawText).empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "ingresa o pega al menos un recibo por honorarios");
  IdSet own;
  // The text is taken as UTF-8 without the decoding files go through. The local set is enough when
  // the caller does not share one.
  return walkDelimitedText(job, rawText, "TEXTO", fn, ids ? *ids : own);
}

namespace {

// Room for the receipts a list may give, told by its rows before the first
// is read: a receipt takes hundreds of bytes, and a long list grown step by
// step costs more in copies and fresh pages than in reading. A count far
// beyond any list gets room as it grows.
constexpr size_t kReserveLimit = 250'000;

// The room's pages are mapped in on a thread of their own while the list is
// read (prefault), which stops once the list is.
ExpectFn reserveFor(std::vector<ReciboImportado>& items, std::optional<base::PrefaultBehind>& prefault) {
  // The returned function keeps references to both arguments, so they must live until the walk is
  // over.
  return [&items, &prefault](size_t rows) {
    // A list that announces 1,000,000 rows gets room for 250,000, and the vector grows beyond that
    // if the receipts really come.
    base::ReserveLarge(items, std::min(rows, kReserveLimit));
    // Done after the reservation, since the address and size of the room are known only then.
    prefault.emplace(items.data(), items.capacity() * sizeof(ReciboImportado));
  };
}

// On failure the receipts gathered so far are dropped with the vector and just the error goes
// back.
base::Result<ParseResult> collected(base::Result<ParseSummary> walked, std::vector<ReciboImportado> items) {
  if (!walked) return base::Fail(walked.error());
  ParseResult res;
  static_cast<ParseSummary&>(res) = std::move(*walked);
  res.Items = std::move(items);
  return res;
}

}  // namespace

base::Result<ParseResult> ParseFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo) {
  std::vector<ReciboImportado> items;
  std::optional<base::PrefaultBehind> prefault;
  auto walked = walkFile(
      filename, data, modo, activeRUC, activeRazon, defaultPeriodo,
      [&](ReciboImportado& c) { items.push_back(std::move(c)); }, nullptr, reserveFor(items, prefault));
  // Ends the work on the vector's memory before the vector is handed on and may be freed.
  prefault.reset();
  return collected(std::move(walked), std::move(items));
}

base::Result<ParseResult> ParseText(std::string_view rawText, std::string_view modo, std::string_view activeRUC,
                                    std::string_view activeRazon, std::string_view defaultPeriodo) {
  std::vector<ReciboImportado> items;
  // Goes through WalkText without a row estimate, so the vector simply grows as receipts arrive.
  auto walked = WalkText(rawText, modo, activeRUC, activeRazon, defaultPeriodo,
                         [&](ReciboImportado& c) { items.push_back(std::move(c)); });
  return collected(std::move(walked), std::move(items));
}

base::Json ReciboImportado::ToJSON() const {
  base::Json j = records::Comprobante::ToJSON();
  // A key is written only if the field was set, so a reader can tell a list without that column
  // from one with an empty cell.
  if (Estado) j["estado"] = *Estado;
  if (ImpuestoRenta) j["impuesto_renta"] = *ImpuestoRenta;
  if (RentaNeta) j["renta_neta"] = *RentaNeta;
  if (MontoPendiente) j["monto_pendiente"] = *MontoPendiente;
  return j;
}

// A hash table with linear probing over ids copied into blocks. A slot holds the item's position
// plus one, so 0 means empty, and the upper half of the hash, which is compared before the text.
// The mask works because the table's size is a power of two: it starts at 64 and doubles. Returns
// false, changing nothing, if the id is present.
bool IdSet::Insert(std::string_view id) {
  const size_t h = std::hash<std::string_view>{}(id);
  if (!slots_.empty()) {
    for (size_t i = h & (slots_.size() - 1); slots_[i].item != 0; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].hash == static_cast<uint32_t>(h >> 32) && At(slots_[i].item - 1) == id) return false;
  }
  // Blocks grow with the set, up to 1 MiB; an id longer than a block gets
  // one of its own.
  if (id.size() > room_) {
    blockSize_ = std::min<size_t>(std::max<size_t>(blockSize_ * 2, 4096), size_t{1} << 20);
    const size_t size = std::max(blockSize_, id.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    room_ = lastSize_ = size;
  }
  // The bytes already used in the last block, and so the offset where this id begins.
  const size_t used = lastSize_ - room_;
  // The set keeps its own copy, so the caller's text may go away after the call.
  std::memcpy(blocks_.back().get() + used, id.data(), id.size());
  room_ -= id.size();
  refs_.push_back(
      {static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(used), static_cast<uint32_t>(id.size())});
  // Keeps the table at most half full, so a probe always meets an empty slot and ends. With 64
  // slots, 31 ids still fit, as 32 times 2 is not above 64; the 32nd makes it 128.
  if ((refs_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> grown(std::max<size_t>(64, slots_.size() * 2));
    slots_.swap(grown);
    // Hashes are computed again from the text, because the slots keep the upper half while the
    // position in the table comes from the lower bits.
    for (size_t k = 0; k < refs_.size(); ++k) place(k, std::hash<std::string_view>{}(At(k)));
  } else {
    place(refs_.size() - 1, h);
  }
  return true;
}

// Puts an item in the first empty slot from its hash onwards, wrapping at the end. It does not
// look for equal ids and needs a free slot; Insert sees to both beforehand.
void IdSet::place(size_t item, size_t hash) {
  size_t i = hash & (slots_.size() - 1);
  while (slots_[i].item != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = {static_cast<uint32_t>(item + 1), static_cast<uint32_t>(hash >> 32)};
}

}  // namespace qv::rxh
