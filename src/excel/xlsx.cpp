/*
 * Opens an .xlsx package and reads its sheets as streams of cells, so a long sheet is never parsed
 * into a tree. Opening goes from the ZIP reader to two closures over it, one giving whole parts
 * and one giving streams, then to the relationships, the sheet list, the shared strings and the
 * number formats, in that order. Reading starts from a sheet name: one cell walk scans the part,
 * and the row walk groups its cells into rows for the caller, filling gaps. Size limits are
 * checked along the way, and failures come back as errors worded for the person, with the
 * technical detail kept as the cause.
 */
#include "excel/xlsx.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>

#include "archive/zip.h"
#include "base/strings.h"
#include "excel/number_format.h"
#include "excel/xml_scan.h"

namespace qv::excel {
namespace {

// Excel's own grid limits, column XFD and row 1048576; a reference beyond them is refused before
// it can size a row or a loop.
constexpr size_t kMaxColumns = 16384;
constexpr size_t kMaxRows = 1048576;
// pugixml's defaults drop text made only of blanks; the second flag keeps it.
constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// Writers are free to choose namespace prefixes, so names are compared without them: "x:sheet" and
// "sheet" both give "sheet".
std::string_view localName(const char* name) {
  std::string_view n = name;
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child with that local name. When there is none the result is a null node, which has no
// children or attributes either, so calls can be nested without a check between them.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (auto c : n.children())
    if (localName(c.name()) == name) return c;
  // A null node.
  return {};
}

constexpr std::string_view kDamagedMessage =
    "el libro de Excel está dañado o incompleto; ábralo en Excel, guárdelo de nuevo como .xlsx y vuelva a intentarlo";

// A part that does not read, said as a person can act on it; the part and
// the reader's words stay in the kept cause, for the log.
base::Error damaged(std::string detail) {
  return base::WrapKeep(base::Error::New(base::ErrorKind::kInvalidInput, std::move(detail)),
                        std::string(kDamagedMessage));
}
// Like damaged, but the message names the sheet, so the person knows which one to look at.
base::Error damagedSheet(std::string_view sheet, std::string detail) {
  return base::WrapKeep(base::Error::New(base::ErrorKind::kInvalidInput, std::move(detail)),
                        fmt::format("la hoja «{}» del libro está dañada o incompleta; ábralo en Excel, guárdelo de "
                                    "nuevo como .xlsx y vuelva a intentarlo",
                                    sheet));
}

// A part's bytes and the document parsed in place over them.
struct ParsedPart {
  // The parsed tree points into these bytes, so they must outlive doc and must not move. Being
  // declared first, they are destroyed last.
  std::string bytes;
  pugi::xml_document doc;
};

// Reads and parses one small part whole. A missing part is an error only when required; otherwise
// the caller gets an empty document with empty bytes, in which every lookup finds nothing.
base::Result<std::unique_ptr<ParsedPart>> loadXml(const PartLoader& loader, std::string_view part, bool required) {
  auto bytes = loader(part);
  if (!bytes) {
    // A part over a size cap is not damaged, so it keeps its own error instead of the advice to
    // save the file again.
    if (bytes.error().Is(archive::ErrEntryTooLarge()) || bytes.error().Is(archive::ErrTotalTooLarge()))
      return base::Fail(base::Wrap(bytes.error(), fmt::format("leyendo {}", part)));
    return base::Fail(damaged(fmt::format("leyendo {}: {}", part, bytes.error().message())));
  }
  // On the heap because the tree refers to the buffer inside the same object: moving a ParsedPart
  // by value could move a short string's bytes from under it.
  auto out = std::make_unique<ParsedPart>();
  if (!bytes->has_value()) {
    if (required) return base::Fail(damaged(fmt::format("el libro no contiene {}", part)));
    return out;
  }
  out->bytes = std::move(**bytes);
  // Parsing in place writes into the buffer, so from here on bytes is no longer the part's
  // original text.
  auto res = out->doc.load_buffer_inplace(out->bytes.data(), out->bytes.size(), kXmlOptions, pugi::encoding_auto);
  if (!res) return base::Fail(damaged(fmt::format("XML inválido en {}: {}", part, res.description())));
  return out;
}

// Resolves a relationship target against the folder of the part that
// names it; absolute targets start from the package root.
std::string resolveTarget(std::string_view base_dir, std::string_view target) {
  // With the base "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", while
  // "/xl/styles.xml" ignores the base and becomes "xl/styles.xml".
  std::string path =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes path.size() so that the last segment, which has no slash after it, is
  // handled too; start then becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." above the package root is dropped, so "../../a.xml" from "xl/" gives "a.xml".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Workbooks of the old binary format are OLE compound files.
constexpr std::string_view kOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOldFormatMessage =
    "el archivo es un libro de Excel en formato antiguo (.xls), que no se puede leer; guárdelo como .xlsx y vuelva a "
    "intentarlo";

constexpr std::string_view kNotXlsxMessage =
    "el archivo no es un libro de Excel (.xlsx); ábralo en Excel, guárdelo como .xlsx y vuelva a intentarlo";
constexpr std::string_view kOpenDocumentMessage =
    "el archivo es una hoja de cálculo OpenDocument (.ods), que no se puede leer; guárdela como .xlsx y vuelva a "
    "intentarlo";

// A part that could not be read: over a size cap as it is, anything else
// (bytes that do not inflate as declared, a broken encoding) as damage.
base::Error readFailure(const base::Error& e, std::string_view part) {
  // Callers can still tell a limit from damage, since the cap errors are wrapped and not replaced.
  if (e.Is(archive::ErrEntryTooLarge()) || e.Is(archive::ErrTotalTooLarge()))
    return base::Wrap(e, fmt::format("leyendo {}", part));
  return damaged(fmt::format("leyendo {}: {}", part, e.message()));
}

// The package holds no workbook part where its relationships point.
const base::Error& errNoWorkbookPart() {
  // One shared sentinel: Open wraps it, and openArchive recognises it with Is to say that the file
  // is some other kind of document.
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "el libro no tiene parte de libro");
  return e;
}

// The budget of a package of packageBytes.
WorkbookLimits budgeted(WorkbookLimits l, uint64_t packageBytes) {
  // The product is checked by division first, so a huge package saturates instead of wrapping
  // round to a small budget; the max with 1 avoids dividing by zero.
  const uint64_t ratio =
      packageBytes > UINT64_MAX / std::max<uint64_t>(l.inflateRatio, 1) ? UINT64_MAX : packageBytes * l.inflateRatio;
  // The ratio's result is raised to minInflated, then cut to maxInflated. With a ratio of 100, a
  // floor of 50 MB and a cap of 1 GB, a 100 KB package gets 50 MB, a 2 MB one 200 MB and a 20 MB
  // one 1 GB.
  l.maxInflated = std::min(l.maxInflated, std::max(l.minInflated, ratio));
  return l;
}

// The same figure limits one entry and the total, so a single large sheet may use the whole
// budget.
archive::ReaderLimits zipLimits(const WorkbookLimits& l) {
  return {.maxEntries = l.maxEntries, .maxEntrySize = l.maxInflated, .maxTotalSize = l.maxInflated};
}

// Package part names ignore case, so a name the relationships spell
// differently is still found.
std::optional<size_t> findPart(const archive::Reader& zip, std::string_view name) {
  // The exact name is tried first; the walk over the entries runs only when it fails, and then the
  // first match in archive order wins.
  if (auto idx = zip.Find(name)) return idx;
  const auto& entries = zip.Entries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (base::EqualFoldASCII(entries[i].name, name)) return i;
  return std::nullopt;
}

// Parts by name through the capped ZIP reader.
PartLoader zipLoader(std::shared_ptr<archive::Reader> zip) {
  // The closure holds a share of the reader, which therefore lives as long as the loader does. A
  // missing part is an empty optional, distinct from the error given for a part that is there but
  // cannot be read.
  return [zip = std::move(zip)](std::string_view name) -> base::Result<std::optional<std::string>> {
    auto idx = findPart(*zip, name);
    if (!idx) return std::optional<std::string>();
    auto bytes = zip->Read(*idx);
    if (!bytes) return base::Fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  };
}

// The streaming twin of zipLoader: the same lookup and the same meaning of an empty optional, but
// the part is handed out in pieces.
PartStreamer zipStreamer(std::shared_ptr<archive::Reader> zip) {
  return [zip = std::move(zip)](std::string_view name) -> base::Result<std::optional<XmlScanner::Source>> {
    auto idx = findPart(*zip, name);
    if (!idx) return std::optional<XmlScanner::Source>();
    auto chunks = zip->Stream(*idx);
    if (!chunks) return base::Fail(chunks.error());
    // The stream reads through the reader: it keeps it.
    return std::optional<XmlScanner::Source>(
        [zip, read = std::move(*chunks)](char* buf, size_t n) { return read(buf, n); });
  };
}

// The bytes held, then what `then` gives (nothing when it is empty).
XmlScanner::Source heldThen(std::shared_ptr<const std::string> held, XmlScanner::Source then = nullptr) {
  // The position sits on the heap because a Source can be copied: the copies share one position
  // and carry on where the last read stopped. It also lets the lambda, whose captures are const,
  // advance it.
  auto at = std::make_shared<size_t>(0);
  return [held = std::move(held), at, then = std::move(then)](char* buf, size_t n) -> base::Result<size_t> {
    if (*at < held->size()) {
      // Reads may be short. With 10 bytes held and a buffer of 4, the calls return 4, 4 and 2, and
      // the next one goes on to `then`. Zero is kept for the end of the stream.
      const size_t k = std::min(n, held->size() - *at);
      std::memcpy(buf, held->data() + *at, k);
      *at += k;
      return k;
    }
    if (!then) return size_t{0};
    return then(buf, n);
  };
}

// A part loaded whole, as a stream.
PartStreamer loaderStreamer(PartLoader loader) {
  // Lets a workbook opened with just a loader use the streaming code paths; the part is in memory
  // whole while it is read.
  return [loader = std::move(loader)](std::string_view name) -> base::Result<std::optional<XmlScanner::Source>> {
    auto bytes = loader(name);
    if (!bytes) return base::Fail(bytes.error());
    if (!bytes->has_value()) return std::optional<XmlScanner::Source>();
    return std::optional<XmlScanner::Source>(heldThen(std::make_shared<const std::string>(std::move(**bytes))));
  };
}

// The part's stream as UTF-8 (see AsUTF8). A UTF-8 part, nearly every one,
// goes on as a stream; one in UTF-16 or Latin-1 is read whole and converted.
base::Result<XmlScanner::Source> utf8Stream(XmlScanner::Source raw) {
  auto head = std::make_shared<std::string>();
  constexpr size_t kHead = 64 * 1024;
  head->resize(kHead);
  size_t got = 0;
  bool ended = false;
  // A source may return less than it is asked for, so the head is filled in a loop; only a zero
  // marks the end.
  while (got < kHead) {
    auto n = raw(head->data() + got, kHead - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      ended = true;
      break;
    }
    got += *n;
  }
  head->resize(got);
  std::string holder;
  // AsUTF8 leaves holder empty when the text can be used as it stands, and fills it when it had to
  // convert. The probe sees the head alone and serves to choose the branch below.
  auto probe = AsUTF8(*head, holder);
  if (!probe) return base::Fail(probe.error());
  // Either a filled holder or a UTF-16 byte-order mark sends the part to whole conversion.
  if (!holder.empty() || head->starts_with("\xFF\xFE") || head->starts_with("\xFE\xFF")) {
    // Converted: the whole part is read (within the package's caps) and converted at once.
    std::string all = std::move(*head);
    std::string chunk(kHead, '\0');
    while (!ended) {
      auto n = raw(chunk.data(), chunk.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      all.append(chunk.data(), *n);
    }
    // What the probe converted covers only the first 64 KB; it is thrown away and the complete
    // text is converted from the start.
    holder.clear();
    auto text = AsUTF8(all, holder);
    if (!text) return base::Fail(text.error());
    *head = holder.empty() ? std::string(*text) : std::move(holder);
    ended = true;
  } else {
    // Here probe is a view into head, so the distance between the two starts is the length of what
    // AsUTF8 passed over: 3 for a UTF-8 mark, 0 without one.
    head->erase(0, static_cast<size_t>(probe->data() - head->data()));  // a byte-order mark
  }
  // When the source has already ended there is nothing to read after the held bytes, so no
  // follow-on is passed.
  return heldThen(std::move(head), ended ? nullptr : std::move(raw));
}

// Takes the result of opening the ZIP, failed or not, so that bytes and files share one
// translation of errors into messages.
base::Result<Workbook> openArchive(base::Result<archive::Reader> zip, const WorkbookLimits& limits) {
  // What the package is not is said to the person, with what to do; the
  // reader's own words go to the log through the kept cause.
  if (!zip) {
    // Limit errors pass through unchanged: the file may well be an .xlsx, just too big.
    if (zip.error().Is(archive::ErrEntryTooLarge()) || zip.error().Is(archive::ErrTotalTooLarge()) ||
        zip.error().Is(archive::ErrTooManyEntries()))
      return base::Fail(zip.error());
    return base::Fail(base::WrapKeep(zip.error(), std::string(kNotXlsxMessage)));
  }
  // An empty archive (an empty file, say) opens; it is no workbook either.
  if (zip->Entries().empty()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNotXlsxMessage));
  // OpenDocument packages name their kind in a first "mimetype" entry.
  if (auto m = zip->Find("mimetype")) {
    // A short prefix is enough to tell the type. If it cannot be read, the check is passed over
    // and the package is tried as a workbook.
    auto kind = zip->ReadPrefix(*m, 64);
    if (kind && kind->starts_with("application/vnd.oasis.opendocument"))
      return base::Fail(base::ErrorKind::kInvalidInput, std::string(kOpenDocumentMessage));
  }
  // The loader and the streamer both need the reader, and the workbook keeps both closures after
  // this function returns, hence shared ownership.
  auto shared = std::make_shared<archive::Reader>(std::move(*zip));
  auto wb = Workbook::Open(zipLoader(shared), zipStreamer(shared), limits);
  // A ZIP without a workbook part is some other document.
  if (!wb && wb.error().Is(errNoWorkbookPart()))
    return base::Fail(base::WrapKeep(wb.error(), std::string(kNotXlsxMessage)));
  return wb;
}

}  // namespace

// The old format is recognised before the ZIP reader sees the bytes, so the person is told to
// convert the file instead of that it is no workbook.
base::Result<Workbook> Workbook::OpenBytes(std::string bytes, WorkbookLimits limits) {
  if (std::string_view(bytes).starts_with(kOleSignature))
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(kOldFormatMessage));
  // Has to come before the bytes are moved into the reader, since the budget is worked out from
  // their size.
  limits = budgeted(limits, bytes.size());
  return openArchive(archive::Reader::Open(std::move(bytes), zipLimits(limits)), limits);
}

base::Result<Workbook> Workbook::OpenFile(const std::string& path, WorkbookLimits limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrorKind::kInternal, "no se pudo abrir el archivo");
  char head[8] = {};
  in.read(head, sizeof head);
  // A file under 8 bytes makes the read fail, but gcount still tells how many arrived, and a
  // shorter view cannot equal the signature.
  if (std::string_view(head, static_cast<size_t>(in.gcount())) == kOleSignature)
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(kOldFormatMessage));
  in.close();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // If the size cannot be had, 0 is used and the budget falls to minInflated, within maxInflated.
  // The value file_size returns on error is the largest possible number, so it must not reach the
  // budget.
  limits = budgeted(limits, ec ? 0 : size);
  return openArchive(archive::Reader::OpenFile(path, zipLimits(limits)), limits);
}

// Returns column and row, both 1-based. Letters count in base 26 with A as 1, so "AB12" gives 1 *
// 26 + 2 = 28 and row 12. A reference lacking letters or digits, with a "$", or with row 0 gives
// nothing.
std::optional<std::pair<size_t, size_t>> ParseCellRef(std::string_view ref) {
  size_t i = 0, col = 0, row = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so one subtraction serves
    // both.
    col = col * 26 + static_cast<size_t>((ref[i] | 0x20) - 'a' + 1);
    // Checked after each letter, so a long run of letters is refused before the number can
    // overflow; the row's check below does the same for digits.
    if (col > kMaxColumns) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<size_t>(ref[i] - '0');
    if (row > kMaxRows) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::pair{col, row};
}

namespace {

// A number as pugixml reads one: leading blanks passed over, the digits
// that follow (none: 0); an empty text gives def. Too large saturates.
size_t parseCount(std::string_view s, size_t def) {
  // The default stands only for an empty text. Text without leading digits gives 0, and "12x"
  // gives 12.
  if (s.empty()) return def;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  size_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const size_t d = static_cast<size_t>(s[i] - '0');
    // Tested before multiplying; once at SIZE_MAX the value stays there, so the callers' range
    // checks still refuse it.
    v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
  }
  return v;
}

// The text of a shared or inline string just started: its own <t>, or its
// runs' <t>s; phonetic hints are not part of what the cell shows.
base::Status readStringItem(XmlScanner& x, std::string& out) {
  // Starts with the scanner just inside the string element and ends having consumed its end tag.
  // Each branch must consume its child up to the child's end, or the next kEnd would be mistaken
  // for the string's own.
  while (true) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == XmlScanner::Token::kEnd) return base::Ok();
    if (x.Name() == "t") {
      QV_TRY(x.AppendText(out));
    } else if (x.Name() == "r") {
      // Texts of successive runs are joined without a separator, so runs "Fac" and "tura" give
      // "Factura". Within one run the first text counts and further ones are skipped.
      bool got = false;
      while (true) {
        auto u = x.Next();
        if (!u) return base::Fail(u.error());
        if (*u == XmlScanner::Token::kEnd) break;
        if (x.Name() == "t" && !got) {
          got = true;
          QV_TRY(x.AppendText(out));
        } else {
          QV_TRY(x.Skip());
        }
      }
    } else {
      // Phonetic runs hold text elements too; skipping the whole element keeps their readings out
      // of the cell's text.
      QV_TRY(x.Skip());
    }
  }
}

}  // namespace

// What an open workbook keeps between calls: where its sheets are, the shared strings and the
// formats. Sheet contents are not kept; each read streams the part again.
struct Workbook::Impl {
  // For the small parts parsed as trees: relationships, workbook and styles.
  PartLoader loader;
  // For the parts that can be very long: sheets and shared strings.
  PartStreamer streamer;
  WorkbookLimits limits;
  std::vector<std::string> names;
  // Runs parallel to names: paths[i] is the part of the sheet names[i], so both must grow
  // together.
  std::vector<std::string> paths;
  // Shared strings end to end in one buffer: string k is
  // [sharedEnds[k-1], sharedEnds[k]).
  std::string sharedPool;
  // For the strings "RUC", "" and "F001" the pool is "RUCF001" and the ends are 3, 3 and 7, so
  // string 1 is empty and string 2 is [3, 7).
  std::vector<size_t> sharedEnds;
  // Number formats read once; a cell style's entry points at its format.
  std::vector<std::unique_ptr<NumberFormat>> formats;
  // Indexed by a cell's style number. The formats are held by unique_ptr, so these pointers stay
  // good when the formats vector grows.
  std::vector<const NumberFormat*> styleFormat;
  // Used for a style number that has no entry in styleFormat, as in a workbook without a styles
  // part.
  NumberFormat generalFormat;

  // One object is reused for the whole walk, so the callback must copy or move out what it wants
  // to keep; col and row are 1-based.
  struct Cell {
    size_t col = 0, row = 0;
    std::string raw, shown;  // when the walk wants shown texts, only shown is filled
  };

  size_t sharedCount() const { return sharedEnds.size(); }
  // The caller must have checked that k is below sharedCount().
  std::string_view shared(size_t k) const {
    const size_t b = k == 0 ? 0 : sharedEnds[k - 1];
    return std::string_view(sharedPool).substr(b, sharedEnds[k] - b);
  }

  // The part as a UTF-8 stream; nothing when the package has no such part.
  base::Result<std::optional<XmlScanner::Source>> openPart(std::string_view part) const {
    auto raw = streamer(part);
    if (!raw) return base::Fail(readFailure(raw.error(), part));
    if (!raw->has_value()) return std::optional<XmlScanner::Source>();
    auto text = utf8Stream(std::move(**raw));
    if (!text) return base::Fail(readFailure(text.error(), part));
    return std::optional<XmlScanner::Source>(std::move(*text));
  }

  // Fills the pool and the ends in document order, since cells refer to a string by its position.
  // A part that is named but absent counts as no strings.
  base::Status loadShared(std::string_view part) {
    auto source = openPart(part);
    if (!source) return base::Fail(source.error());
    if (!source->has_value()) return base::Ok();
    // Errors of the stream (a part past the budget) are the ZIP reader's own.
    auto bad = [&](const base::Error& e) {
      if (e.Is(archive::ErrEntryTooLarge()) || e.Is(archive::ErrTotalTooLarge()))
        return base::Fail(base::Wrap(e, fmt::format("leyendo {}", part)));
      return base::Fail(damaged(fmt::format("XML inválido en {}: {}", part, e.message())));
    };
    XmlScanner x(std::move(**source));
    std::string scratch;
    while (true) {
      auto t = x.Next();
      if (!t) return bad(t.error());
      if (*t == XmlScanner::Token::kEof) break;
      if (*t == XmlScanner::Token::kEnd) continue;
      // The stated count only sizes the reservation, to 1,048,576 entries at most; what is stored
      // depends on the items found.
      if (x.Depth() == 1 && x.Name() == "sst") {
        // The count the writer states, trusted only as far as the limits go.
        if (auto n = x.Attr("uniqueCount", scratch))
          sharedEnds.reserve(std::min({parseCount(*n, 0), limits.maxSharedStrings, size_t{1} << 20}));
        continue;
      }
      if (x.Depth() != 2 || x.Name() != "si") {
        if (x.Depth() > 1) {
          if (auto st = x.Skip(); !st) return bad(st.error());
        }
        continue;
      }
      // Checked before the item is read, so the pool does not grow past the limit on strings.
      if (sharedEnds.size() >= limits.maxSharedStrings)
        return base::Fail(base::ErrorKind::kTooLarge,
                          fmt::format("el libro excede el máximo de {} textos", limits.maxSharedStrings));
      // The quick way for an item holding a single plain text; anything else is walked token by
      // token, appending straight to the pool.
      if (auto plain = x.PlainChildText("t"))
        sharedPool.append(*plain);
      else if (auto st = readStringItem(x, sharedPool); !st)
        return bad(st.error());
      // Pushed even when the item had no text: leaving an empty string out would shift the index
      // of every later one.
      sharedEnds.push_back(sharedPool.size());
    }
    return base::Ok();
  }

  // An exact match, case included; the first sheet of that name is taken.
  base::Result<size_t> sheetIndex(std::string_view sheet) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == sheet) return i;
    return base::Fail(base::ErrorKind::kNotFound, fmt::format("la hoja {} no existe", sheet));
  }

  // Walks the cells of the sheet's <sheetData> in document order, one pass
  // over the bytes; fn returns false to stop there. onRow, when given, sees
  // every row element first.
  // wantShown: work out the displayed text of number cells too.
  base::Status eachCell(std::string_view sheet, bool wantShown, const std::function<bool(Cell&)>& fn,
                        const std::function<void()>& onRow = nullptr) const {
    auto idx = sheetIndex(sheet);
    if (!idx) return base::Fail(idx.error());
    const std::string& part = paths[*idx];
    auto source = openPart(part);
    if (!source) return base::Fail(source.error());
    if (!source->has_value()) return base::Fail(damagedSheet(sheet, fmt::format("el libro no contiene {}", part)));
    auto bad = [&](const base::Error& e) {
      if (e.Is(archive::ErrEntryTooLarge()) || e.Is(archive::ErrTotalTooLarge()))
        return base::Fail(base::Wrap(e, fmt::format("leyendo {}", part)));
      return base::Fail(damagedSheet(sheet, fmt::format("XML inválido en {}: {}", part, e.message())));
    };
    using Token = XmlScanner::Token;
    XmlScanner x(std::move(**source));
    std::string scratch, type, value;
    std::string attrScratch[3];
    Cell cell;
    // nextRow and nextCol number the rows and cells that carry no reference: each takes the place
    // after the one before it.
    size_t count = 0, nextRow = 1;
    bool inData = false, seenData = false;
    while (true) {
      auto t = x.Next();
      if (!t) return bad(t.error());
      if (*t == Token::kEof) break;
      if (*t == Token::kEnd) {
        // Row ends are consumed by the inner loop below, so an end that leaves the depth at 1 is
        // that of sheetData.
        if (inData && x.Depth() == 1) inData = false;
        continue;
      }
      if (!inData) {
        // Only the first sheetData is walked. Its siblings, such as column widths or merged cells,
        // are skipped whole, while the root at depth 1 is entered.
        if (x.Depth() == 2 && x.Name() == "sheetData" && !seenData) {
          inData = seenData = true;
        } else if (x.Depth() >= 2) {
          if (auto st = x.Skip(); !st) return bad(st.error());
        }
        continue;
      }
      if (x.Name() != "row") {
        if (auto st = x.Skip(); !st) return bad(st.error());
        continue;
      }
      if (onRow) onRow();
      size_t rowNum = nextRow;
      // An "r" that is empty or has no leading digits becomes 0 and is refused below; a missing
      // one keeps the running number.
      if (auto r = x.Attr("r", scratch)) rowNum = parseCount(*r, 0);
      if (rowNum == 0 || rowNum > kMaxRows)
        return base::Fail(damagedSheet(sheet, fmt::format("fila inválida en {}", part)));
      // After a row marked 5, one without a number is row 6.
      nextRow = rowNum + 1;
      size_t nextCol = 1;
      while (true) {
        auto rt = x.Next();
        if (!rt) return bad(rt.error());
        if (*rt == Token::kEnd) break;
        if (x.Name() != "c") {
          if (auto st = x.Skip(); !st) return bad(st.error());
          continue;
        }
        // Counts cell elements as they are met, empty ones included, so the work is bounded
        // whatever they hold.
        if (++count > limits.maxCells)
          return base::Fail(base::ErrorKind::kTooLarge,
                            fmt::format("la hoja {} excede el máximo de {} celdas", sheet, limits.maxCells));
        cell.row = rowNum;
        cell.col = nextCol;
        static constexpr std::string_view kCellAttrs[3] = {"r", "t", "s"};
        std::optional<std::string_view> attrs[3];
        x.Attrs(kCellAttrs, attrs, attrScratch, 3);
        if (attrs[0]) {
          auto ref = ParseCellRef(*attrs[0]);
          if (!ref)
            return base::Fail(base::ErrorKind::kInvalidInput,
                              fmt::format("referencia de celda inválida {} en la hoja {}", *attrs[0], sheet));
          cell.col = ref->first;
        }
        // Set after the reference is applied: a cell without one that follows D7 falls in column
        // 5.
        nextCol = cell.col + 1;
        type.assign(attrs[1].value_or(std::string_view()));
        const size_t style = parseCount(attrs[2].value_or(std::string_view()), 0);
        cell.raw.clear();
        cell.shown.clear();
        value.clear();
        bool gotValue = false, gotInline = false;
        // The quick way for the commonest cell, with a single plain value and nothing else;
        // otherwise the children are walked, taking the first "v" and the first "is".
        if (auto plain = x.PlainChildText("v")) {
          value.assign(*plain);
        } else
          while (true) {
            auto ct = x.Next();
            if (!ct) return bad(ct.error());
            if (*ct == Token::kEnd) break;
            if (x.Name() == "v" && !gotValue) {
              gotValue = true;
              if (auto st = x.AppendText(value); !st) return bad(st.error());
            } else if (x.Name() == "is" && !gotInline) {
              gotInline = true;
              // Inline text is used only when the cell's type says so; under another type the
              // element is skipped.
              if (type == "inlineStr") {
                if (auto st = readStringItem(x, cell.raw); !st) return bad(st.error());
              } else if (auto st = x.Skip(); !st) {
                return bad(st.error());
              }
            } else if (auto st = x.Skip(); !st) {
              return bad(st.error());
            }
          }
        // With wantShown only the shown text is kept.
        if (type == "s") {
          // The default is one past the last index, so a cell with an empty value stays blank
          // instead of showing string 0. An index out of range also leaves the cell empty and does
          // not fail the sheet.
          const size_t k = parseCount(value, sharedCount());
          if (k < sharedCount()) cell.raw.assign(shared(k));
          if (wantShown) cell.shown.swap(cell.raw);
        } else if (type == "inlineStr") {
          if (wantShown) cell.shown.swap(cell.raw);
        } else if (type == "b") {
          // Swapped and not copied, so both strings keep their buffers for the next cell.
          cell.raw.swap(value);
          if (wantShown) cell.shown = cell.raw == "1" ? "TRUE" : "FALSE";
        } else if (type == "n" || type.empty()) {
          cell.raw.swap(value);
          if (wantShown && !cell.raw.empty()) {
            double num = 0;
            auto [p, ec] = std::from_chars(cell.raw.data(), cell.raw.data() + cell.raw.size(), num);
            // The whole text must parse as a number; one with trailing characters, or too large
            // for a double, is shown as it is written. When it parses, "1180.5" under the format
            // "0.00" shows as "1180.50".
            if (ec != std::errc() || p != cell.raw.data() + cell.raw.size())
              cell.shown.swap(cell.raw);
            else
              cell.shown = (style < styleFormat.size() ? styleFormat[style] : &generalFormat)->Format(num);
          }
        } else {  // "str" (formula text), "e" (error), "d" (ISO date)
          cell.raw.swap(value);
          if (wantShown) cell.shown.swap(cell.raw);
        }
        // Stopping early is a success. The rest of the sheet is not read, so damage further on
        // goes unnoticed.
        if (!fn(cell)) return base::Ok();
      }
    }
    return base::Ok();
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// destroy it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

base::Result<Workbook> Workbook::Open(PartLoader loader, WorkbookLimits limits) {
  // The streamer takes a copy of the loader, so it must be made before the loader is moved away in
  // the next line.
  auto streamer = loaderStreamer(loader);
  return Open(std::move(loader), std::move(streamer), limits);
}

// Follows the package from its root relationships to the workbook, then to the workbook's own
// relationships, and only then resolves sheets, strings and styles. A failure at any step gives an
// error and no workbook.
base::Result<Workbook> Workbook::Open(PartLoader loader, PartStreamer streamer, WorkbookLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->loader = std::move(loader);
  impl->streamer = std::move(streamer);
  impl->limits = limits;

  // The workbook part is named by the package's root relationships;
  // "xl/workbook.xml" is where every writer puts it.
  std::string wbPath = "xl/workbook.xml";
  {
    // Optional: without this part the usual path above stands.
    auto rels = loadXml(impl->loader, "_rels/.rels", false);
    if (!rels) return base::Fail(rels.error());
    for (auto r : child((*rels)->doc, "Relationships").children()) {
      std::string_view type = r.attribute("Type").value();
      // Only the end of the type is compared, since its beginning differs between the transitional
      // and strict forms of the format.
      if (type.ends_with("/officeDocument")) {
        wbPath = resolveTarget("", r.attribute("Target").value());
        break;
      }
    }
  }
  auto wb = loadXml(impl->loader, wbPath, false);
  if (!wb) return base::Fail(wb.error());
  // Covers a part that is absent as well as one without any bytes, since loadXml gives empty bytes
  // for both.
  if ((*wb)->bytes.empty()) return base::Fail(base::Wrap(errNoWorkbookPart(), fmt::format("falta {}", wbPath)));
  auto slash = wbPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : wbPath.substr(0, slash + 1);
  // For "xl/workbook.xml" the folder is "xl/" and this gives "xl/_rels/workbook.xml.rels".
  std::string relsPath = dir + "_rels/" + wbPath.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";

  std::map<std::string, std::string, std::less<>> targets;
  std::string sharedPath, stylesPath;
  {
    auto rels = loadXml(impl->loader, relsPath, true);
    if (!rels) return base::Fail(rels.error());
    for (auto r : child((*rels)->doc, "Relationships").children()) {
      std::string_view type = r.attribute("Type").value();
      std::string target = resolveTarget(dir, r.attribute("Target").value());
      if (type.ends_with("/sharedStrings"))
        sharedPath = target;
      else if (type.ends_with("/styles"))
        stylesPath = target;
      // Must follow the two copies above, as it moves the target away. When an Id is repeated, the
      // first target stands.
      targets.emplace(r.attribute("Id").value(), std::move(target));
    }
  }

  for (auto s : child(child((*wb)->doc, "workbook"), "sheets").children()) {
    if (localName(s.name()) != "sheet") continue;
    if (impl->names.size() >= limits.maxSheets)
      return base::Fail(base::ErrorKind::kTooLarge,
                        fmt::format("el libro excede el máximo de {} hojas", limits.maxSheets));
    std::string rid;
    // The relationship attribute is matched by local name, so "r:id" is found under whatever
    // prefix; "sheetId" is a different name and does not match.
    for (auto a : s.attributes())
      if (localName(a.name()) == "id") rid = a.value();
    auto it = targets.find(rid);
    // One sheet without a target fails the whole opening, so names and paths never get out of
    // step.
    if (it == targets.end())
      return base::Fail(base::ErrorKind::kInvalidInput,
                        fmt::format("la hoja {} no tiene contenido", s.attribute("name").value()));
    impl->names.emplace_back(s.attribute("name").value());
    impl->paths.push_back(it->second);
  }

  // Loaded before any sheet can be read, because cells hold just an index into these strings.
  if (!sharedPath.empty()) QV_TRY(impl->loadShared(sharedPath));

  if (!stylesPath.empty()) {
    auto st = loadXml(impl->loader, stylesPath, false);
    if (!st) return base::Fail(st.error());
    auto root = child((*st)->doc, "styleSheet");
    std::map<int, std::string> custom;
    for (auto f : child(root, "numFmts").children())
      custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
    std::map<int, const NumberFormat*> byId;
    // A cell's style number is the position of its xf here, so exactly one entry is pushed for
    // each xf, in order.
    for (auto xf : child(root, "cellXfs").children()) {
      if (localName(xf.name()) != "xf") continue;
      // Styles past this bound get no entry, and their cells are shown in the general format.
      if (impl->styleFormat.size() >= limits.maxCells) break;
      int id = xf.attribute("numFmtId").as_int();
      // Each format is built once per id: xfs with ids 0, 14 and 0 make two formats and three
      // pointers, the first and third being equal.
      auto [at, fresh] = byId.try_emplace(id, nullptr);
      if (fresh) {
        // A code the workbook defines itself takes precedence over the built-in one of the same
        // id.
        auto c = custom.find(id);
        impl->formats.push_back(
            std::make_unique<NumberFormat>(c != custom.end() ? std::string_view(c->second) : BuiltinFormatCode(id)));
        at->second = impl->formats.back().get();
      }
      impl->styleFormat.push_back(at->second);
    }
  }
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::SheetNames() const { return impl_->names; }

// Scans the sheet from its start on each call, so its cost grows with how far down the cell lies.
// A cell that is not stored gives an empty text and no error.
base::Result<std::string> Workbook::CellDisplay(std::string_view sheet, std::string_view ref) {
  auto want = ParseCellRef(ref);
  if (!want) return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("referencia de celda inválida {}", ref));
  std::string out;
  // Rows come in order (the row walk refuses others): past the cell's row
  // nothing more can match.
  auto st = impl_->eachCell(sheet, true, [&](Impl::Cell& c) {
    if (c.row > want->second) return false;
    // The walk goes on after a match, so if a reference is repeated within its row the last one is
    // taken.
    if (c.col == want->first && c.row == want->second) out = std::move(c.shown);
    return true;
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Workbook::EachRow(std::string_view sheet, const RowFn& fn) { return eachRow(sheet, fn, false); }

// Turns the cell walk into whole rows: cells gather until a cell of a later row arrives, then the
// finished row goes to fn. Rows missing in between are passed as empty ones, so fn sees
// consecutive numbers starting at 1.
base::Status Workbook::eachRow(std::string_view sheet, const RowFn& fn, bool shown) {
  const size_t cap = impl_->limits.maxCells;
  std::vector<std::string> cells;
  std::vector<std::string> none;
  // current is the row being gathered, 0 before the first. slots counts grid positions including
  // the gaps, and width is the longest row so far, used to reserve space.
  size_t current = 0, slots = 0, width = 0;
  bool stopped = false;
  std::optional<base::Error> failure;
  auto emit = [&](size_t row, std::vector<std::string>& v) {
    while (!v.empty() && v.back().empty()) v.pop_back();
    // stopped tells a stop asked for by fn from a normal end, so the last row is not sent after
    // it.
    if (!fn(row, v)) stopped = true;
    return !stopped;
  };
  auto st = impl_->eachCell(sheet, shown, [&](Impl::Cell& c) {
    if (c.row < current) {
      // The callback can only answer yes or no, so the error is left here and returned once the
      // walk has ended.
      failure =
          base::Error::New(base::ErrorKind::kInvalidInput, fmt::format("filas desordenadas en la hoja {}", sheet));
      return false;
    }
    // If row 2 is followed by row 5, row 2 is sent, then 3 and 4 as empty rows, and gathering
    // starts for 5.
    if (c.row > current) {
      if (current > 0) {
        width = std::max(width, cells.size());
        const bool more = emit(current, cells);
        cells.clear();
        if (!more) return false;
      }
      // Rows without cells count as cells too, so a lone cell at the
      // sheet's far corner cannot make the caller walk a huge grid.
      for (size_t r = current + 1; r < c.row; ++r) {
        // Leaving the loop with slots over the cap falls through to the check below, which reports
        // the error.
        if (++slots > cap) break;
        if (!emit(r, none)) return false;
      }
      current = c.row;
      cells.reserve(width);
    }
    if (cells.size() < c.col) {
      // With 2 cells gathered and one arriving in column 5, three slots are added and columns 3
      // and 4 stay blank. The resize waits for the cap check, so an oversized grid is refused
      // before it is allocated.
      slots += c.col - cells.size();
      if (slots <= cap) cells.resize(c.col);
    }
    if (slots > cap) {
      failure = base::Error::New(base::ErrorKind::kTooLarge,
                                 fmt::format("la hoja {} excede el máximo de {} celdas", sheet, cap));
      return false;
    }
    cells[c.col - 1] = std::move(shown ? c.shown : c.raw);
    return true;
  });
  if (!st) return base::Fail(st.error());
  if (failure) return base::Fail(*failure);
  // The last row has no later cell to push it out, so it is sent here.
  if (!stopped && current > 0) emit(current, cells);
  return base::Ok();
}

// Counts row start tags by searching the raw text, without parsing cells, which is much less work
// than a full walk. Rows that are not stored do not count, so the result can be lower than the
// last row's number.
base::Result<size_t> Workbook::StoredRows(std::string_view sheet) {
  auto idx = impl_->sheetIndex(sheet);
  if (!idx) return base::Fail(idx.error());
  auto source = impl_->openPart(impl_->paths[*idx]);
  if (!source) return base::Fail(source.error());
  if (!source->has_value())
    return base::Fail(damagedSheet(sheet, fmt::format("el libro no contiene {}", impl_->paths[*idx])));
  // A row tag is "row", prefixed or not, right after "<" and before a blank,
  // "/" or ">". Read in chunks; a few bytes are kept from one chunk to the
  // next, so a tag across them is seen once.
  constexpr size_t kChunk = 256 * 1024, kCarry = 64;
  std::string doc;
  size_t n = 0, next = 0;  // next: the first position not yet looked at
  while (true) {
    const size_t old = doc.size();
    doc.resize(old + kChunk);
    auto got = (**source)(doc.data() + old, kChunk);
    if (!got) {
      const base::Error& e = got.error();
      if (e.Is(archive::ErrEntryTooLarge()) || e.Is(archive::ErrTotalTooLarge()))
        return base::Fail(base::Wrap(e, fmt::format("leyendo {}", impl_->paths[*idx])));
      // A part whose bytes do not read as the package declares them.
      return base::Fail(damagedSheet(sheet, fmt::format("leyendo {}: {}", impl_->paths[*idx], e.message())));
    }
    doc.resize(old + *got);
    if (*got == 0) break;
    const char* const base = doc.data();
    // Needs at least one byte beyond the three letters, because that byte decides whether the name
    // ends there.
    while (next + 3 < doc.size()) {
      const void* hit = ::memmem(base + next, doc.size() - next, "row", 3);
      if (!hit) {
        // The last bytes may be the start of a "row" cut by the chunk's end, so they are looked at
        // again with the next chunk.
        next = doc.size() - 3;
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
      // The name is complete but the byte after it has not arrived; the search resumes at this
      // same place.
      if (at + 3 >= doc.size()) {
        next = at;
        break;
      }
      next = at + 3;
      if (at == 0) continue;
      const char after = doc[at + 3];
      if (after != ' ' && after != '>' && after != '/' && after != '\t' && after != '\n' && after != '\r') continue;
      size_t b = at;
      // Steps back over a prefix: in "x:row" b moves from the "r" to the "x", and the byte before
      // it must then be "<". An end tag has "/" there and is not counted.
      if (doc[b - 1] == ':') {
        --b;
        while (b > 0 && doc[b - 1] != '<' && doc[b - 1] != '/' && doc[b - 1] != ' ' && doc[b - 1] != '>') --b;
      }
      if (b > 0 && doc[b - 1] == '<') ++n;
    }
    if (doc.size() > kCarry && next > kCarry) {
      // Keeps 64 bytes before next so that a prefix can still be stepped over. After a first full
      // chunk without a match, next is 262141, 262077 bytes are dropped, 67 remain and next
      // becomes 64.
      const size_t cut = std::min(doc.size() - kCarry, next - kCarry);
      doc.erase(0, cut);
      next -= cut;
    }
  }
  return n;
}

namespace {

// The last row of a dimension element's reference ("A1:H100001", "A1"),
// when the text before the sheet's data holds one that reads; Excel's
// largest row at most.
std::optional<size_t> declaredLastRow(std::string_view head) {
  // Text from the sheet's data onward is cut off, so the word "dimension" inside a cell is not
  // taken for the element.
  head = head.substr(0, head.find("sheetData"));
  size_t at = 0;
  while ((at = head.find("dimension", at)) != std::string_view::npos) {
    // The name must follow "<" or a prefix's colon; elsewhere the word is passed over and the
    // search goes on.
    const bool tag = at > 0 && (head[at - 1] == '<' || head[at - 1] == ':');
    at += 9;
    if (!tag) continue;
    const std::string_view rest = head.substr(at, head.find('>', at) - at);
    const size_t ref = rest.find("ref=");
    if (ref == std::string_view::npos || ref + 5 > rest.size()) return std::nullopt;
    const char quote = rest[ref + 4];
    std::string_view value = rest.substr(ref + 5);
    const size_t close = value.find(quote);
    if (close == std::string_view::npos) return std::nullopt;
    value = value.substr(0, close);
    // Keeps the range's last corner: "A1:H100001" becomes "H100001", and dropping the letters and
    // any "$" leaves 100001. A single reference such as "A1" has no colon and is used whole.
    if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) value.remove_prefix(colon + 1);
    while (!value.empty() &&
           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z') || value[0] == '$'))
      value.remove_prefix(1);
    size_t row = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), row);
    // Anything but a plain row number within Excel's range gives nothing, and the caller then
    // counts the rows.
    if (ec != std::errc() || end != value.data() + value.size() || row == 0 || row > 1'048'576) return std::nullopt;
    return row;
  }
  return std::nullopt;
}

}  // namespace

// An estimate for sizing or progress: the last row the sheet declares, or else the number of rows
// stored. The declared figure comes from the file's writer and is not checked against the rows.
base::Result<size_t> Workbook::RowsHint(std::string_view sheet) {
  auto idx = impl_->sheetIndex(sheet);
  if (!idx) return base::Fail(idx.error());
  auto source = impl_->openPart(impl_->paths[*idx]);
  // A failure to open is not reported here; StoredRows opens the part again and returns the error.
  if (source && source->has_value()) {
    // The dimension comes before the rows, in the first bytes of the text.
    constexpr size_t kHead = 16 * 1024;
    std::string head(kHead, '\0');
    size_t have = 0;
    while (have < kHead) {
      auto got = (**source)(head.data() + have, kHead - have);
      // A read error also just ends the head: what arrived is searched, and the count below meets
      // the error if nothing is found.
      if (!got || *got == 0) break;
      have += *got;
    }
    head.resize(have);
    if (auto rows = declaredLastRow(head)) return *rows;
  }
  return StoredRows(sheet);
}

base::Status Workbook::EachShownRow(std::string_view sheet, const RowFn& fn) { return eachRow(sheet, fn, true); }

// Holds the whole sheet in memory. Because gaps are sent as empty rows, element i is sheet row i +
// 1, and rows differ in length since trailing blanks are cut.
base::Result<std::vector<std::vector<std::string>>> Workbook::ShownRows(std::string_view sheet) {
  std::vector<std::vector<std::string>> rows;
  auto st = eachRow(
      sheet,
      [&](size_t, std::vector<std::string>& cells) {
        // The row walk clears its vector after each row, so the cells can be moved out instead of
        // copied.
        rows.push_back(std::move(cells));
        return true;
      },
      true);
  if (!st) return base::Fail(st.error());
  return rows;
}

// The same with stored values: a number comes as written in the file, without its format, and a
// boolean as "1" or "0".
base::Result<std::vector<std::vector<std::string>>> Workbook::Rows(std::string_view sheet) {
  std::vector<std::vector<std::string>> rows;
  auto st = EachRow(sheet, [&](size_t, std::vector<std::string>& cells) {
    rows.push_back(std::move(cells));
    return true;
  });
  if (!st) return base::Fail(st.error());
  return rows;
}

}  // namespace qv::excel
