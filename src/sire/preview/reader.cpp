#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "archive/zip.h"
#include "base/memory.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/text.h"
#include "sire/preview/internal.h"
#include "sire/preview/sirepreview.h"
#include "sire/rowformat/row_format.h"
#include "sunat/voucher_format.h"

namespace qv::sirepreview {

namespace {

constexpr size_t kScoreBytes = 256 * 1024;
constexpr size_t kMaxDataBytes = kMaxProposalTextBytes;
// What the text may hold beyond kMaxProposalLineBytes a line as it inflates.
constexpr size_t kLineSlackBytes = size_t{1} << 20;

struct ConceptColumn {
  size_t Index;
  const char* Label;
  bool AmountColumn;
};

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

// The part of an entry name after its last slash or backslash.
std::string_view baseNameOf(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// ".txt", ".csv" or "" (any case), from the last point of the base name.
std::string extensionOf(std::string_view name) {
  const std::string_view base = baseNameOf(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerASCII(base.substr(dot));
}

struct Candidate {
  size_t index;
  std::string name;
  std::string ext;
  double score = 0;
  size_t prefixBytes = 0, prefixLines = 0;  // of the bytes scored
  // The separator of its text, when its first bytes tell it as the whole
  // text would (five lines or all of it, in an encoding ASCII reads).
  std::optional<char> sep;
  bool utf16 = false;  // by its byte-order mark
};

// A field as read: one carriage return dropped from its end, trimmed.
std::string_view cleanField(std::string_view v) {
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return base::TrimSpace(v);
}

// How many bytes of [p, end) are c, eight at a time: of each word, the
// bytes that equal c become zero, and its zero bytes are counted by their
// high bits, summed by one multiplication.
size_t countByte(const char* p, const char* end, char c) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kOnes = 0x0101010101010101ULL;
  const uint64_t pattern = kOnes * static_cast<unsigned char>(c);
  size_t n = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t x = w ^ pattern;
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 where a byte of x is zero
    n += static_cast<size_t>(((zero >> 7) * kOnes) >> 56);
  }
  for (; p != end; ++p) n += *p == c;
  return n;
}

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

}  // namespace

base::Result<std::string> decodeText(std::string bytes) {
  std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (b.starts_with("\xFF\xFE")) return base::UTF16ToUTF8(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return base::UTF16ToUTF8(b.substr(2), true);
  if (base::ValidUTF8(b)) return bytes;
  return base::Windows1252ToUTF8(b);
}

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
    if (counts[k] > counts[best]) best = k;
  }
  return counts[best] == 0 ? '|' : kCandidates[best];
}

bool recordReader::Next() {
  while (readRecord()) {
    if (std::any_of(cells_.begin(), cells_.end(), [](std::string_view f) { return !f.empty(); })) return true;
  }
  return false;
}

bool recordReader::readRecord() {
  const std::string_view text = text_;
  const size_t n = text.size();
  const char sep = sep_;
  size_t& i = i_;
  quotedSpans_.clear();
  quoted_.clear();
  cells_.clear();
  plain_ = true;
  // Empty lines before the record.
  while (i < n) {
    if (text[i] == '\n') {
      ++i;
    } else if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  if (i >= n) return false;
  begin_ = i;
  while (true) {
    if (i < n && text[i] == '"') {
      // Quoted field: "" is a quote, a quote before a separator or line end
      // closes it, any other quote is literal; it may span lines.
      plain_ = false;
      const size_t off = quoted_.size();
      ++i;
      while (i < n) {
        const char c = text[i];
        if (c == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            quoted_ += '"';
            i += 2;
            continue;
          }
          if (i + 1 >= n || text[i + 1] == sep || text[i + 1] == '\n' ||
              (text[i + 1] == '\r' && i + 2 < n && text[i + 2] == '\n') || (text[i + 1] == '\r' && i + 2 == n)) {
            ++i;
            break;
          }
          quoted_ += '"';
          ++i;
          continue;
        }
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
          ++i;
          continue;
        }
        quoted_ += c;
        ++i;
      }
      // After the closing quote: the separator or the line end.
      if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      if (i < n && text[i] == '\r' && i + 1 == n) ++i;
      // Its text is in quoted_, which may still move: placed at the end.
      quotedSpans_.push_back({cells_.size(), off, quoted_.size() - off});
      cells_.emplace_back();
    } else {
      // Unquoted: up to the separator or the line end, quotes literal.
      // Fields are short (most of a row's are empty): a plain loop.
      const size_t start = i;
      const char* p = text.data() + i;
      const char* const e = text.data() + n;
      while (p != e && *p != sep && *p != '\n') ++p;
      i = static_cast<size_t>(p - text.data());
      cells_.push_back(cleanField(text.substr(start, i - start)));
      if (cells_.size() == cutOnly_ && i < n && text[i] == sep &&
          std::any_of(cells_.begin(), cells_.end(), [](std::string_view f) { return !f.empty(); })) {
        // The fields left are counted up to the line's end: each
        // separator opens one more.
        const void* nl = std::memchr(text.data() + i, '\n', n - i);
        end_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : n;
        count_ = cells_.size() + countByte(text.data() + i, text.data() + end_, sep);
        i = nl ? end_ + 1 : n;
        return true;
      }
    }
    bool done = false;
    if (i >= n) {
      end_ = n;
      done = true;
    } else if (text[i] == sep) {
      ++i;
      if (i >= n) {
        cells_.emplace_back();  // a separator last: one more, empty
        end_ = n;
        done = true;
      }
    } else {
      end_ = i;  // the line feed ends the record
      ++i;
      done = true;
    }
    if (done) break;
  }
  for (const quotedSpan& q : quotedSpans_) cells_[q.cell] = cleanField(std::string_view(quoted_).substr(q.off, q.len));
  count_ = cells_.size();
  return true;
}

std::vector<sirerow::FieldList> parseDelimited(std::string_view text, char sep) {
  std::vector<sirerow::FieldList> records;
  recordReader reader(text, sep);
  while (reader.Next()) records.push_back(sirerow::FieldList::Of(reader.Cells()));
  return records;
}

bool looksLikeHeader(std::span<const std::string_view> record) {
  if (record.empty()) return true;
  std::string_view first = base::TrimSpace(record[0]);
  while (!first.empty() && first.front() == '"') first.remove_prefix(1);
  while (!first.empty() && first.back() == '"') first.remove_suffix(1);
  first = base::TrimSpace(first);
  return !base::IsDigits(first);
}

bool looksLikeHeader(const sirerow::FieldList& record) {
  const std::vector<std::string> fields = record.ToVector();
  const std::vector<std::string_view> cells(fields.begin(), fields.end());
  return looksLikeHeader(cells);
}

bool contentLooksLikeReport(std::string_view text) {
  static constexpr std::string_view kMarks[] = {
      "inconsistencia", "reporte de", "número de ruc", "numero de ruc", "datos del contribuyente", "semaforo"};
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

bool isZeroAmount(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return c == '0' || c == '.' || c == ',' || c == '+' || c == '-' || c == ' '; });
}

namespace {

// A proposal this long is built by several threads, each on its own lines.
constexpr size_t kParallelLines = 16384;
constexpr size_t kMostThreads = 6;

// Builds the rows of the records from the one records stands on (more:
// there is one) into out, in order, marking in kept the columns they fill
// (amounts: with an amount that is not zero). How many.
// A record wider than a proposal row may be stops the building: wide set.
size_t buildRows(recordReader& records, bool more, std::string_view book, std::span<const ConceptColumn> columns,
                 const std::shared_ptr<const sirerow::FieldList::Buffer>& shared, sirerow::ProposalItem* out,
                 std::vector<bool>& kept, bool& wide) {
  size_t pending = static_cast<size_t>(std::count(kept.begin(), kept.end(), false));
  size_t n = 0;
  for (; more; more = records.Next()) {
    if (records.FieldCount() > kMaxProposalFields) {
      wide = true;
      return n;
    }
    const std::vector<std::string_view>& cells = records.Cells();
    for (size_t k = 0; pending > 0 && k < columns.size(); ++k) {
      if (kept[k]) continue;
      const std::string_view v = sirerow::field(cells, columns[k].Index);
      if (v.empty() || (columns[k].AmountColumn && isZeroAmount(v))) continue;
      kept[k] = true;
      --pending;
    }
    sirerow::buildProposalItem(out[n++], book, cells, records.Row(shared));
  }
  return n;
}

size_t countLines(std::string_view text) {
  size_t n = 0;
  const char* const end = text.data() + text.size();
  for (const char* c = text.data(); (c = static_cast<const char*>(std::memchr(c, '\n', end - c))); ++c) ++n;
  return n;
}

// The rows an entry promises: its declared size at the line length of its
// first bytes, a little over; no more than one per kRoomBytesPerLine bytes,
// so odd files reserve little ahead (they get room once counted).
constexpr size_t kRoomBytesPerLine = 128;

size_t promisedRows(const archive::EntryInfo& entry, const Candidate& c) {
  if (c.prefixBytes == 0) return 0;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(entry.size, kMaxDataBytes));
  if (c.prefixBytes >= size) return c.prefixLines + 1;
  const double perByte = static_cast<double>(c.prefixLines) / static_cast<double>(c.prefixBytes);
  const auto promised = static_cast<size_t>(static_cast<double>(size) * perByte * 1.05) + 64;
  return std::min({promised, size / kRoomBytesPerLine + 64, kMaxProposalRows + 64});
}

// Room for n rows, built empty, mapped in from both ends at once. With
// ready, it is built a few thousand rows at a time, ready telling how many
// are there (the caller reserved them: the rows do not move).
void makeRoom(std::vector<sirerow::ProposalItem>& items, size_t n, std::atomic<size_t>* ready = nullptr) {
  base::ReserveLarge(items, n);
  base::PrefaultBehind behind(items.data(), n * sizeof(sirerow::ProposalItem));
  if (!ready) {
    items.resize(n);
    return;
  }
  constexpr size_t kStep = 4096;
  while (items.size() < n) {
    items.resize(std::min(n, items.size() + kStep));
    ready->store(items.size(), std::memory_order_release);
    ready->notify_all();
  }
}

base::Error tooLarge() {
  return base::Error::New(base::ErrorKind::kTooLarge,
                          fmt::format("la propuesta excede el tamaño máximo permitido ({} MB)", kMaxDataBytes >> 20));
}

base::Error tooManyRows() {
  return base::Error::New(base::ErrorKind::kTooLarge,
                          fmt::format("la propuesta tiene más de {} comprobantes", kMaxProposalRows));
}

base::Error tooWide() {
  return base::Error::New(base::ErrorKind::kTooLarge,
                          fmt::format("la propuesta tiene filas de más de {} campos", kMaxProposalFields));
}

size_t digitsOf(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// What one data row's stored form takes at least besides its fields: its
// row in the table of items (ItemFloor) and its identifier once stored
// (its digits aside); the stored form holds no vouchers.
struct StoredFloor {
  sirerow::ItemFloor item;
  size_t voucher = 0;
  size_t rowID = 0;
};

StoredFloor storedFloor(std::string_view book, std::string_view, const ReadLimits& limits) {
  return StoredFloor{.item = sirerow::LeastItemJSON(book), .voucher = 0, .rowID = limits.rowIDBytes};
}

// The checks of the building that can be made on the entry's bytes as they
// inflate, before any row is built: a proposal refused for its rows or
// fields costs the text read up to where it fails, not its rows. Lines are
// counted in any text; records and their fields only while the text has no
// quote (a quoted field may hold separators and line feeds) and its
// separator is known. The first record may be the header, whose width is
// not checked.
class inflateCheck {
 public:
  inflateCheck(const Candidate& c, std::string_view book, std::string_view period, const ReadLimits& limits)
      : exact_(c.sep.has_value()),
        sep_(c.sep.value_or('|')),
        limits_(limits),
        floor_(limits.maxStoredBytes > 0 ? storedFloor(book, period, limits) : StoredFloor{}) {}

  // text grew by the bytes from `from` on.
  base::Status Feed(std::string_view text, size_t from) {
    const std::string_view chunk = text.substr(from);
    // Whether the text is UTF-8, told up to its last line feed while the
    // bytes are fresh (no sequence spans a line feed).
    if (utf8_) {
      const size_t nl = chunk.rfind('\n');
      if (nl != std::string_view::npos) {
        const size_t upto = from + nl + 1;
        utf8_ = base::ValidUTF8(text.substr(checkedUTF8_, upto - checkedUTF8_));
        checkedUTF8_ = upto;
      }
    }
    if (!quoted_ && chunk.find('"') != std::string_view::npos) quoted_ = true;
    if (quoted_ || !exact_) {
      lines_ += countLines(chunk);
      if (lines_ + 1 > 2 * kMaxProposalRows) return base::Fail(tooManyRows());
      return base::Ok();
    }
    if (limits_.maxStoredBytes > 0) return feedBytes(chunk);
    return feedLines(text);
  }

 private:
  // Whole lines at a time, from the first one not yet seen: the usual case,
  // where only rows and fields are counted.
  base::Status feedLines(std::string_view text) {
    const char* p = text.data() + next_;
    const char* const end = text.data() + text.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      ++lines_;
      // Rows are the lines that hold a printable byte (most start with one).
      const char* q = p;
      while (q != nl && !printable(static_cast<unsigned char>(*q))) ++q;
      if (q != nl && ++records_ > 1 && 1 + countByte(p, nl, sep_) > kMaxProposalFields) return base::Fail(tooWide());
      if (records_ > kMaxProposalRows + 1 || lines_ + 1 > 2 * kMaxProposalRows) return base::Fail(tooManyRows());
      p = nl + 1;
    }
    next_ = static_cast<size_t>(p - text.data());
    return base::Ok();
  }

  // Byte by byte, when the rows' stored form is bounded too: what the data
  // rows' stored form takes at least. A row's fields are kept joined in one
  // JSON string (a separator each, the quotes, and at least their bytes that
  // are neither blank nor a separator), and an amount field that is not
  // blank as at least one byte.
  base::Status feedBytes(std::string_view chunk) {
    for (const char ch : chunk) {
      const auto u = static_cast<unsigned char>(ch);
      if (ch == '\n') {
        ++lines_;
        if (any_ && ++records_ > 1) {
          if (fields_ > kMaxProposalFields) return base::Fail(tooWide());
          if (limits_.maxStoredBytes > 0) {
            const size_t digits = digitsOf(records_ - 2);
            stored_ += floor_.item.Blank + 11 + fields_ + solid_ + 1 -
                       3 * static_cast<size_t>(std::popcount(filled_ & floor_.item.Money));
            stored_ +=
                (floor_.voucher > 0 ? floor_.voucher + digits : 0) + (floor_.rowID > 0 ? floor_.rowID + digits : 0);
            if (stored_ > limits_.maxStoredBytes)
              return base::Fail(
                  base::WrapKeep(ErrStoredTooLarge(), "la propuesta excede el tamaño que se puede guardar"));
          }
        }
        // Rows are the records after a header at most.
        if (records_ > kMaxProposalRows + 1 || lines_ + 1 > 2 * kMaxProposalRows) return base::Fail(tooManyRows());
        fields_ = 1;
        solid_ = 0;
        filled_ = 0;
        any_ = false;
      } else if (ch == sep_) {
        ++fields_;
      } else if (u != ' ' && (u < '\t' || u > '\r')) {
        if (fields_ <= 64) filled_ |= std::uint64_t{1} << (fields_ - 1);
        // Only printable ASCII bytes count: other spaces are trimmed too,
        // and what is missed here is still counted when built.
        if (printable(u)) {
          ++solid_;
          any_ = true;
        }
      }
    }
    return base::Ok();
  }

  static bool printable(unsigned char u) { return u > ' ' && u < 0x7F; }

 public:
  // Every line feed of the text fed (none fed before a failure is missed).
  size_t Lines() const { return lines_; }
  bool Quoted() const { return quoted_; }
  // Whether the whole text, fed to its end, is UTF-8.
  bool UTF8(std::string_view text) const { return utf8_ && base::ValidUTF8(text.substr(checkedUTF8_)); }

 private:
  const bool exact_;
  const char sep_;
  const ReadLimits& limits_;
  const StoredFloor floor_;
  bool quoted_ = false;
  bool utf8_ = true;
  size_t checkedUTF8_ = 0;
  size_t lines_ = 0, records_ = 0;
  size_t next_ = 0;  // of feedLines: the first byte of a line not yet seen
  // Of feedBytes: the record being read (any: it holds a printable byte).
  size_t fields_ = 1, stored_ = 0, solid_ = 0;
  std::uint64_t filled_ = 0;  // bit p: field p holds a byte that is not an ASCII blank
  bool any_ = false;
};

// The chosen entry's bytes, inflated once and checked as they come, with
// its line feeds and whether it holds a quote, which decoding keeps. Code
// units of UTF-16 may hold a line feed's byte: such a text is read whole,
// and counted once decoded.
struct inflatedText {
  std::string bytes;
  std::optional<size_t> lines;
  std::optional<bool> quoted;
  bool utf8 = false;  // known to be UTF-8
};

base::Result<inflatedText> inflateChecked(archive::Reader& zip, const Candidate& c, std::string_view book,
                                          std::string_view period, const ReadLimits& limits) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrap(e, "leyendo datos de propuesta")); };
  if (c.utf16) {
    auto data = zip.ReadPrefix(c.index, kMaxDataBytes);
    if (!data) return fail(data.error());
    return inflatedText{std::move(*data), std::nullopt, std::nullopt, false};
  }
  auto read = zip.Stream(c.index);
  if (!read) return fail(read.error());
  constexpr size_t kChunk = 256 * 1024;
  std::string text;
  // Its declared size, which the stream holds it to, fits under the cap.
  base::ReserveLarge(text, static_cast<size_t>(zip.Entries()[c.index].size) + 1);
  inflateCheck check(c, book, period, limits);
  while (true) {
    const size_t used = text.size();
    // Reads fill the room reserved and no more: growing it by a chunk short
    // of the end would copy the whole text once more. The byte past the
    // declared size is only there to meet the end.
    if (text.capacity() == used) base::ReserveLarge(text, std::max(text.capacity() * 2, used + kChunk));
    const size_t want = std::min(kChunk, text.capacity() - used);
    std::optional<base::Error> failed;
    size_t got = 0;
    text.resize_and_overwrite(used + want, [&](char* p, size_t) {
      auto n = (*read)(p + used, want);
      if (n) {
        got = *n;
      } else {
        failed = n.error();
      }
      return used + got;
    });
    if (failed) return fail(*failed);
    if (got == 0) {
      const bool utf8 = check.UTF8(text);
      return inflatedText{std::move(text), check.Lines(), check.Quoted(), utf8};
    }
    if (text.size() > kMaxDataBytes) return base::Fail(tooLarge());
    QV_TRY(check.Feed(text, used));
    // Lines are counted up to the text's end: one longer than the widest
    // row on average (past a first megabyte, for a long header) is no
    // register.
    if (text.size() > (check.Lines() + 1) * kMaxProposalLineBytes + kLineSlackBytes) return base::Fail(tooLarge());
  }
}

// The entry the preview reads: of its TXT and CSV entries, the one whose
// first bytes look most like a register.
base::Result<Candidate> chooseEntry(archive::Reader& zip) {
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
    c.score = kUnreadableScore;
    auto prefix = zip.ReadPrefix(c.index, kScoreBytes);
    if (!prefix) continue;
    c.prefixBytes = prefix->size();
    c.prefixLines = countLines(*prefix);
    const bool wide = prefix->starts_with("\xFF\xFE") || prefix->starts_with("\xFE\xFF");
    const bool whole = c.prefixBytes >= entries[c.index].size;
    auto text = decodeText(std::move(*prefix));
    if (!text) continue;
    c.score = scoreText(baseNameOf(c.name), *text);
    c.utf16 = wide;
    if (!wide && (whole || c.prefixLines >= 5)) c.sep = detectSeparator(*text);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.ext != b.ext) return a.ext == ".txt";
    return base::ToLowerASCII(a.name) < base::ToLowerASCII(b.name);
  });
  return std::move(candidates.front());
}

base::Result<std::span<const ConceptColumn>> conceptColumns(std::string_view book) {
  if (book == sunat::kBookRCE) return std::span<const ConceptColumn>(kRCEColumns);
  if (book == sunat::kBookRVIE) return std::span<const ConceptColumn>(kRVIEColumns);
  return base::Fail(base::ErrorKind::kInvalidInput, "tipo de propuesta inválido para visualizar");
}

// Builds the rows of a text without quotes from dataStart on, cut at line
// starts into one part per thread, into items in order; kept and wide as in
// buildRows. How many.
// Each part waits until ready tells its rows' room is there, and room
// is joined before the rows move.
size_t buildRowsInParts(std::string_view text, char sep, size_t dataStart, size_t threads, std::string_view book,
                        std::span<const ConceptColumn> columns,
                        const std::shared_ptr<const sirerow::FieldList::Buffer>& shared,
                        std::vector<sirerow::ProposalItem>& items, const std::atomic<size_t>& ready,
                        base::TaskGroup& room, std::vector<bool>& kept, bool& wide) {
  struct part {
    size_t from, to;  // bytes
    size_t slot;      // its first row's place: every line before it
    size_t built = 0;
    std::vector<bool> kept;
    bool wide = false;
  };
  std::vector<part> parts;
  size_t from = dataStart, slot = 0;
  for (size_t t = 0; t < threads && from < text.size(); ++t) {
    size_t to = text.size();
    if (t + 1 < threads) {
      const size_t nl = text.find('\n', dataStart + (text.size() - dataStart) * (t + 1) / threads);
      to = nl == std::string_view::npos ? text.size() : std::max(from, nl + 1);
    }
    parts.push_back({from, to, slot, 0, kept, false});
    // A part ends after a line feed, the last one may end without.
    slot += countLines(text.substr(from, to - from)) + (to == text.size() ? 1 : 0);
    from = to;
  }
  sirerow::ProposalItem* const rows = items.data();
  base::TaskGroup::RunEach(parts.size(), [&](size_t k) {
    part* const pt = &parts[k];
    const size_t need = k + 1 < parts.size() ? parts[k + 1].slot : slot;
    for (size_t have = ready.load(std::memory_order_acquire); have < need; have = ready.load(std::memory_order_acquire))
      ready.wait(have, std::memory_order_acquire);
    recordReader reader(text.substr(0, pt->to), sep, pt->from);
    reader.CutOnly(sirerow::kRowPositions);
    const bool any = reader.Next();
    pt->built = buildRows(reader, any, book, columns, shared, rows + pt->slot, pt->kept, pt->wide);
  });
  room.Wait();
  // The rows of each part follow the last one's (a part's empty lines
  // left places free).
  size_t built = 0;
  for (const part& pt : parts) {
    if (pt.slot != built) {
      std::move(items.begin() + static_cast<std::ptrdiff_t>(pt.slot),
                items.begin() + static_cast<std::ptrdiff_t>(pt.slot + pt.built),
                items.begin() + static_cast<std::ptrdiff_t>(built));
    }
    built += pt.built;
    wide = wide || pt.wide;
    for (size_t k = 0; k < kept.size(); ++k) kept[k] = kept[k] || pt.kept[k];
  }
  return built;
}

// The headers of the columns kept and the rows shown, from the fields as read.
void fillShownRows(Preview& p, std::span<const ConceptColumn> columns, const std::vector<bool>& kept) {
  for (size_t k = 0; k < columns.size(); ++k) {
    if (kept[k]) p.Headers.emplace_back(columns[k].Label);
  }
  p.Rows.reserve(std::min(p.Items.size(), kMaxPreviewRows));
  std::vector<std::string_view> cells;
  for (size_t i = 0; i < p.Items.size() && i < kMaxPreviewRows; ++i) {
    cells.assign(p.Items[i].Fields.begin(), p.Items[i].Fields.end());
    std::vector<std::string>& row = p.Rows.emplace_back();
    row.reserve(p.Headers.size());
    for (size_t k = 0; k < columns.size(); ++k) {
      if (kept[k]) row.emplace_back(sirerow::field(cells, columns[k].Index));
    }
  }
}

}  // namespace

const base::Error& ErrStoredTooLarge() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kTooLarge, "vista de propuesta demasiado grande para guardarse");
  return e;
}

base::Result<Preview> FromZIP(std::string_view content, std::string_view book, std::string_view period,
                              const ReadLimits& limits) {
  // A register's text may pass the cap of other archives' entries: it is
  // held to its own, and to its lines, as it inflates.
  auto opened = archive::Reader::Open(std::string(content), {.maxEntrySize = kMaxDataBytes});
  if (!opened) return base::Fail(base::Wrap(opened.error(), base::ErrorKind::kInvalidInput, "abriendo propuesta ZIP"));
  archive::Reader& zip = *opened;
  QV_ASSIGN_OR_RETURN(const Candidate chosen, chooseEntry(zip));
  // A text beyond what is read would be cut: it is refused, unread.
  if (zip.Entries()[chosen.index].size > kMaxDataBytes) return base::Fail(tooLarge());

  // The rows get their room only once the text passed its checks: a
  // proposal refused as it inflates costs the text read up to there.
  auto data = inflateChecked(zip, chosen, book, period, limits);
  if (!data) return base::Fail(data.error());
  // Built a step at a time, so the rows' building starts on the first
  // ones while the last are still made.
  std::vector<sirerow::ProposalItem> items;
  std::atomic<size_t> ready{0};
  base::TaskGroup room;
  const size_t promised = promisedRows(zip.Entries()[chosen.index], chosen);
  const bool roomAhead = promised >= kParallelLines;
  if (roomAhead) {
    base::ReserveLarge(items, promised);
    if (!room.Start([&items, &ready, promised](std::stop_token) { makeRoom(items, promised, &ready); }))
      makeRoom(items, promised, &ready);
  }
  // The decoded text is kept, shared by every row: the rows' Fields are
  // views of their lines.
  auto shared = std::make_shared<sirerow::FieldList::Buffer>();
  // UTF-8 without a byte-order mark is kept as it came, already checked.
  if (data->utf8 && !std::string_view(data->bytes).starts_with("\xEF\xBB\xBF")) {
    shared->text = std::move(data->bytes);
  } else {
    QV_ASSIGN_OR_RETURN(shared->text, decodeText(std::move(data->bytes)));
  }
  const std::string_view text = shared->text;
  const char sep = detectSeparator(text);
  // Without quotes a record is one line, and only the fields rows are
  // built from need cutting.
  const bool quoteFree = !data->quoted.value_or(text.find('"') != std::string_view::npos);
  recordReader records(text, sep);
  if (quoteFree) records.CutOnly(sirerow::kRowPositions);
  if (!records.Next()) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo de propuesta está vacío");

  QV_ASSIGN_OR_RETURN(const std::span<const ConceptColumn> columns, conceptColumns(book));

  Preview p;
  p.FileName = baseNameOf(chosen.name);
  p.Book = book;
  p.Period = period;
  // Every record is a line at most: room for them all, built in place. A
  // text of far more lines than rows may be is refused before any is built.
  const size_t most = data->lines.value_or(countLines(text)) + 1;
  if (most > 2 * kMaxProposalRows) return base::Fail(tooManyRows());
  // Room short of every line is finished here, before any row is built.
  if (promised < most || !roomAhead) {
    room.Wait();
    if (items.size() < most) makeRoom(items, most);
    ready.store(items.size());
  }

  bool more = true;
  if (looksLikeHeader(records.Cells())) more = records.Next();
  std::vector<bool> kept(columns.size(), false);
  size_t built = 0;
  // A long text without quotes is cut at line starts into one part per
  // thread.
  const size_t dataStart = more ? records.Begin() : text.size();
  const size_t threads = std::min<size_t>(kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
  bool wide = false;
  if (most < kParallelLines || threads < 2 || !quoteFree) {
    room.Wait();
    built = buildRows(records, more, book, columns, shared, items.data(), kept, wide);
  } else {
    built = buildRowsInParts(text, sep, dataStart, threads, book, columns, shared, items, ready, room, kept, wide);
  }
  if (wide) return base::Fail(tooWide());
  if (built > kMaxProposalRows) return base::Fail(tooManyRows());
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(built), items.end());
  // Room promised far beyond the rows is given back.
  if (items.capacity() > 2 * items.size() + 1024) items.shrink_to_fit();
  p.Items = std::move(items);

  fillShownRows(p, columns, kept);
  p.TotalRows = static_cast<int64_t>(p.Items.size());
  p.Truncated = p.Items.size() > kMaxPreviewRows;
  return p;
}

}  // namespace qv::sirepreview
