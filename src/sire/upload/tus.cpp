/*
 * Turns the user's choice of upload kind into the data SIRE expects (stage, process code,
 * correlative, file name) and packs the user's own text or archive for upload. Planning checks its
 * arguments, finds the kind in a constant table that accepts several spellings, and formats the
 * result in one switch. Packing either keeps a given archive byte for byte and reads its first
 * entry, or cleans the text and zips it; row count and hash come last, from the finished contents.
 * The two halves share no mutable state and report bad input as error values with Spanish
 * messages.
 */
#include "sire/upload/tus.h"

#include <fmt/format.h>
#include <chrono>

#include "archive/zip.h"
#include "base/calendar.h"
#include "base/hash.h"
#include "base/quote_given.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/upload/internal.h"

namespace qv::sireupload {

namespace {

// 64 * 2^20 = 67,108,864 bytes, the limit handed to ReadPrefix for the entry's content. The ZIP to
// upload is copied from the caller's bytes, so this bound does not alter it.
constexpr size_t kMaxEntryRead = size_t{64} << 20;

// An empty string passes, so the caller puts in its default before asking.
bool digitsOnly(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The last n digits, or padded on the left with zeros to n.
std::string fixedWidth(std::string_view digits, size_t n) {
  // With n = 5, "1234567" becomes "34567" and "7" becomes "00007".
  if (digits.size() >= n) return std::string(digits.substr(digits.size() - n));
  return std::string(n - digits.size(), '0') + std::string(digits);
}

// Drops leading zeros: "007" gives "7". Without any digit above zero the result is "1", so it is
// never empty.
std::string plain(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "1" : std::string(digits.substr(first));
}

// Each value has one row in kKinds and one case in ResolveTUSUploadSpec; a new kind needs both.
enum class Kind {
  kCPF,
  kPreliminarNuevos,
  kITC,
  kRCECOM,
  kCOMP,
  kNoDomiciliados,
  kPLEDomiciliado,
  kSIREDomiciliado,
  kPLENoDomiciliado,
  kSIRENoDomiciliado,
};

struct KindRow {
  // Needs at least one spelling, in lower case: the lookup compares with lower-cased input, and
  // unknownKind dereferences the first one to show it.
  std::initializer_list<std::string_view> spellings;
  Kind kind;
  std::string_view rceOnly;  // the refusal for RVIE; empty: both books
};

// Row order is the order in which unknownKind lists the kinds. A spelling must stand in one row
// only, since the lookup keeps the last match.
const KindRow kKinds[] = {
    {{"cpf", "propuesta_nuevos"}, Kind::kCPF, ""},
    {{"preliminar_nuevos"}, Kind::kPreliminarNuevos, ""},
    {{"itc", "propuesta_tc_masivo"},
     Kind::kITC,
     "importación TUS de tipo de cambio (Itc) aplica a RCE (5.10); para RVIE use el servicio JSON (5.11)"},
    {{"rcecom", "icomprop", "propuesta_complemento"},
     Kind::kRCECOM,
     "complementar propuesta (RCECOM) solo aplica a RCE (5.6)"},
    {{"comp", "propuesta_incluir_excluir"},
     Kind::kCOMP,
     "incluir/excluir masivo TUS (COMP) solo aplica a RCE (5.8); para RVIE use exclusión por CAR (5.10)"},
    {{"no_domiciliados", "preliminar_no_domiciliados"},
     Kind::kNoDomiciliados,
     "registro de compras No Domiciliados solo aplica a RCE (5.5)"},
    {{"ple_domiciliado", "ajuste_ple_domiciliado"}, Kind::kPLEDomiciliado, ""},
    {{"sire_domiciliado", "ajuste_sire_domiciliado"}, Kind::kSIREDomiciliado, ""},
    {{"ple_no_domiciliado", "ajuste_ple_no_domiciliado"},
     Kind::kPLENoDomiciliado,
     "ajuste posterior PLE de No Domiciliados solo aplica a RCE (5.27)"},
    {{"sire_no_domiciliado", "ajuste_sire_no_domiciliado"},
     Kind::kSIRENoDomiciliado,
     "ajuste posterior de No Domiciliados solo aplica a RCE (5.21)"},
};

// The refusal of a kind outside the table: what was sent, quoted, and when
// nothing was, the kinds there are.
base::Error unknownKind(std::string_view kind) {
  if (base::TrimSpace(kind).empty()) {
    std::string known;
    for (const auto& k : kKinds) known += (known.empty() ? "" : ", ") + std::string(*k.spellings.begin());
    return base::Error::New(base::ErrorKind::kInvalidInput, "indique la modalidad de carga TUS (" + known + ")");
  }
  // The kind is quoted untrimmed, so the user also sees the blanks that were sent.
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          "modalidad de carga TUS desconocida: " + base::QuoteGiven(kind));
}

std::map<std::string, std::string> adjustmentMeta(std::string_view indicator) {
  return {{"indTipoAjustePosterior", std::string(indicator)}};
}

// Lines split at line feeds once CR LF and lone CR became line feeds, with
// the final line feeds dropped.
std::vector<std::string_view> normalisedLines(std::string_view text, std::string& buffer) {
  // The returned views point into buffer, so the caller must keep it alive and unchanged while
  // using them.
  buffer.clear();
  buffer.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      buffer += '\n';
      // Skips the LF of a CR LF pair, which would otherwise add an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      buffer += text[i];
    }
  }
  while (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
  // Views are taken only once buffer is final; a later append could move its storage and leave
  // them dangling.
  std::vector<std::string_view> lines;
  std::string_view rest(buffer);
  if (rest.empty()) return lines;
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Lines that are not blank; only CR LF pairs end a line besides LF.
int countRows(std::string_view text) {
  int rows = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    // The bool adds 0 or 1. "1|2\r\n\r\n3|4" gives 2: the middle line is blank, and the last
    // counts without a final LF because the exit test comes afterwards.
    rows += !base::TrimSpace(line).empty();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

}  // namespace

// Checks run in a fixed order (RUC and period, book, correlative, kind, kind against book), and
// the first to fail supplies the message.
base::Result<OfficialTUSSpec> ResolveTUSUploadSpec(std::string_view book, std::string_view ruc, std::string_view period,
                                                   std::string_view kind, std::string_view correlativo,
                                                   std::string_view ple_regime) {
  const std::string r = base::Trim(ruc), p = base::Trim(period);
  if (!base::Ruc::Valid(r) || !base::ValidPeriod(p)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "RUC (11 dígitos) o periodo (AAAAMM) inválido");
  }
  // Unlike kind, book is compared as given: "rce" or a value with blanks is refused.
  if (book != records::kBookRVIE && book != records::kBookRCE)
    return base::Fail(base::ErrorKind::kInvalidInput, "libro inválido; use RVIE o RCE");
  const bool rce = book == records::kBookRCE;
  std::string corr = base::Trim(correlativo);
  if (corr.empty()) corr = "1";
  if (!digitsOnly(corr)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "correlativo SIRE inválido; use solo dígitos");
  }
  // One correlative in three forms: "7" gives "00007", "07" and "7". The kind decides which of
  // them is sent and which goes into the name.
  const std::string five = fixedWidth(corr, 5), two = fixedWidth(corr, 2), bare = plain(corr);
  const std::string regime = [&] {
    std::string g = base::ToUpperASCII(base::TrimSpace(ple_regime));
    return g.empty() ? std::string("G") : g;
  }();
  // Any other value, "GENERAL" or an unknown word included, counts as the general regime. Only
  // kPLEDomiciliado reads this.
  const bool simplified = regime == "S" || regime == "SIMPLIFICADO";
  const std::string bookCode = rce ? "080400" : "140400";

  const std::string wanted = base::ToLowerASCII(base::TrimSpace(kind));
  const KindRow* row = nullptr;
  for (const auto& k : kKinds) {
    for (auto spelling : k.spellings) {
      if (spelling == wanted) row = &k;
    }
  }
  if (!row) return base::Fail(unknownKind(kind));
  // Past this point a kind with an rceOnly text implies RCE, so the cases of those kinds need not
  // look at the book.
  if (!rce && !row->rceOnly.empty()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(row->rceOnly));

  switch (row->kind) {
    case Kind::kCPF:
      return OfficialTUSSpec{"propuesta", "1", five, fmt::format("{}-CPF-{}-{}", r, p, five), std::nullopt};
    case Kind::kPreliminarNuevos:
      // The correlative is fixed at "01" here and for kNoDomiciliados: the caller's value was
      // checked but does not enter the plan.
      return OfficialTUSSpec{"preliminar", "4", "01", fmt::format("LE{}{}00{}021112", r, p, bookCode), std::nullopt};
    case Kind::kITC:
      return OfficialTUSSpec{"propuesta", "40", five, fmt::format("{}-Itc-{}-{}", r, p, five), std::nullopt};
    case Kind::kRCECOM:
      // The plan carries two digits while the name has no leading zeros: "007" is sent as "07" and
      // named "-7".
      return OfficialTUSSpec{"propuesta", "54", two, fmt::format("{}-RCECOM-{}-{}", r, p, bare), std::nullopt};
    case Kind::kCOMP:
      return OfficialTUSSpec{"propuesta", "55", five, fmt::format("{}-COMP-{}-{}", r, p, five), std::nullopt};
    case Kind::kNoDomiciliados:
      return OfficialTUSSpec{"preliminar", "56", "01", fmt::format("LE{}{}00080200021112", r, p), std::nullopt};
    case Kind::kPLEDomiciliado:
      // RCE gives 93 when simplified and 94 otherwise; RVIE gives 89 and 88. The indicator depends
      // on the regime alone.
      return OfficialTUSSpec{"ajustes", simplified ? (rce ? "93" : "89") : (rce ? "94" : "88"), two,
                             fmt::format("LE{}{}00{}041112{}", r, p, bookCode, two),
                             adjustmentMeta(simplified ? "4" : "3")};
    case Kind::kSIREDomiciliado:
      return OfficialTUSSpec{"ajustes", rce ? "59" : "87", two, fmt::format("LE{}{}00{}031112{}", r, p, bookCode, two),
                             adjustmentMeta("1")};
    case Kind::kPLENoDomiciliado:
      return OfficialTUSSpec{"ajustes", "95", two, fmt::format("LE{}{}00080200041112{}", r, p, two),
                             adjustmentMeta("5")};
    case Kind::kSIRENoDomiciliado:
      return OfficialTUSSpec{"ajustes", "60", two, fmt::format("LE{}{}00080200031112{}", r, p, two),
                             adjustmentMeta("2")};
  }
  // Every enumerator returns above; this covers the path the language still allows after the
  // switch.
  return base::Fail(unknownKind(kind));
}

base::Result<Artifact> BuildCustomArtifact(std::string_view book, std::string_view period, std::string_view base_name,
                                           std::string_view text, std::string_view archive) {
  std::string base = base::Trim(base_name);
  // The order matters: "X.txt.zip" loses ".zip", then ".txt", and leaves "X". The match is
  // case-sensitive.
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  if (base.ends_with(".txt")) base.resize(base.size() - 4);
  if (base.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "nombre base de archivo SIRE vacío");

  Artifact a;
  a.Book = std::string(book);
  a.Period = std::string(period);
  // Set before the archive branch, which compares the entry's name with it.
  a.ZIPName = base + ".zip";
  if (!archive.empty()) {
    archive::ReaderLimits limits;
    // The reader's size limits are lifted to the maximum; kMaxEntryRead bounds the read below
    // instead.
    limits.maxEntrySize = UINT64_MAX;
    limits.maxTotalSize = UINT64_MAX;
    auto zip = archive::Reader::Open(std::string(archive), limits);
    // An archive without entries is refused too, as front() needs one.
    if (!zip || zip->Entries().empty()) {
      return base::Fail(base::ErrorKind::kInvalidInput, "el contenido ZIP proporcionado no es un archivo ZIP válido");
    }
    const std::string& entry = zip->Entries().front().name;
    // Both separators are cut at, so "a/b\\c.txt" in the source gives "c.txt"; a folder entry such
    // as "a/" leaves an empty name.
    const size_t slash = entry.find_last_of("/\\");
    std::string bare = slash == std::string::npos ? entry : entry.substr(slash + 1);
    // The entry's name becomes a file of the archive folder beside the
    // folder's own files: a name that is no plain file name, or that is one
    // of theirs, is refused.
    bool control = false;
    // unsigned char keeps bytes from 0x80 up, as in UTF-8 accents, from turning negative and
    // passing for control characters.
    for (unsigned char c : bare) control = control || c < 0x20 || c == 0x7f;
    if (bare.empty() || bare == "." || bare == ".." || control || bare == "manifest.json" ||
        bare == "respuesta-sunat.json" || bare == a.ZIPName) {
      return base::Fail(base::ErrorKind::kInvalidInput, "el archivo dentro del ZIP tiene un nombre no permitido");
    }
    auto content = zip->ReadPrefix(0, kMaxEntryRead);
    if (!content) return base::Fail(content.error());
    a.TXT = std::move(*content);
    a.TXTName = std::move(bare);
    a.ZIP = std::string(archive);
  } else if (!text.empty()) {
    // Declared outside the loop because the lines are views into it.
    std::string buffer;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (auto line : normalisedLines(text, buffer)) {
      // Blankness is judged on a trimmed copy, but the line is written untrimmed, so its trailing
      // blanks survive.
      if (base::TrimSpace(line).empty()) continue;
      out.append(line);
      out += "\r\n";
    }
    if (out.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "el contenido TXT no contiene filas válidas");
    a.TXTName = base + ".txt";
    a.TXT = std::move(out);
    QV_ASSIGN_OR_RETURN(a.ZIP, zipSingleFile(a.TXTName, a.TXT));
  } else {
    return base::Fail(base::ErrorKind::kInvalidInput, "debe enviar contenido TXT o un archivo ZIP para la carga TUS");
  }
  a.Rows = countRows(a.TXT);
  // The hash covers the ZIP, not the text, so it must follow whichever branch filled a.ZIP.
  a.SHA256 = base::Sha256Hex(a.ZIP);
  a.Generated = std::chrono::system_clock::now();
  return a;
}

}  // namespace qv::sireupload
