// The replacement and post-adjustment files: lines, archive, hash and name.

#include <chrono>
#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/hash.h"
#include "base/memory.h"
#include "base/strings.h"
#include "sireupload/internal.h"

namespace qv::sireupload {

namespace {

// An unknown book gives an empty code. adjustmentBaseName turns that into an error, while
// replacementBaseName simply appends nothing.
std::string_view bookCode(std::string_view book) {
  if (book == "RVIE") return "140400";
  if (book == "RCE") return "080400";
  return "";
}

// The register archives' one compression level. Their SHA-256 is shown to
// the user and checked again at submission, so it never changes.
constexpr int kRegisterZipLevel = 1;

bool elevenDigits(std::string_view s) { return s.size() == 11 && base::IsDigits(s); }

// Anything but a single digit falls back to "1": both "" and "12" give "1", while " 0 " gives "0".
std::string indicator(std::string_view v) {
  const std::string_view t = base::TrimSpace(v);
  return t.size() == 1 && t[0] >= '0' && t[0] <= '9' ? std::string(t) : "1";
}

}  // namespace

base::Json ValidationIssue::ToJSON() const {
  base::Json j = base::Json::object();
  j["row"] = Row;
  j["field"] = Field;
  j["name"] = Name;
  j["message"] = Message;
  return j;
}

// The TXT and ZIP contents are not part of the JSON, only their names and the hash. "issues" is
// absent, not an empty list, when there are none.
base::Json Artifact::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = Book;
  j["period"] = Period;
  j["txt_name"] = TXTName;
  j["zip_name"] = ZIPName;
  j["sha256"] = SHA256;
  j["rows"] = Rows;
  if (!Issues.empty()) {
    base::Json list = base::Json::array();
    for (const auto& i : Issues) list.push_back(i.ToJSON());
    j["issues"] = std::move(list);
  }
  j["generated_at"] = base::FormatRFC3339Nano(Generated, base::Zone::kUTC);
  return j;
}

// Does no checks of its own. RVIE, 20123456789 and 202401 give LE2012345678920240100140400021112.
std::string replacementBaseName(std::string_view book, std::string_view ruc, std::string_view period) {
  std::string name = "LE";
  name += ruc;
  name += period;
  name += "00";
  name += bookCode(book);
  name += "021112";
  return name;
}

// Same start as a replacement name, with another ending. RCE, 20123456789, 202401, operation "1",
// empty content, currency "2" and correlation "7" give LE201234567892024010008040003112207.
base::Result<std::string> adjustmentBaseName(std::string_view book, std::string_view ruc, std::string_view period,
                                             std::string_view operation, std::string_view content,
                                             std::string_view currency, std::string_view correlation) {
  if (!elevenDigits(ruc) || !validPeriod(period)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "RUC o periodo inválido para ajuste posterior");
  }
  const std::string_view code = bookCode(book);
  if (code.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "libro inválido; use RCE o RVIE");
  std::string corr(base::TrimSpace(correlation));
  if (corr.empty()) corr = "01";
  // Checked on the whole text before it is cut, so "A07" is refused and not shortened to a valid
  // "07".
  if (!base::IsDigits(corr)) return base::Fail(base::ErrorKind::kInvalidInput, "correlativo inválido");
  // The correlation always takes two places: the last two digits of a longer one ("123" gives
  // "23"), a leading zero for a single digit.
  if (corr.size() > 2) corr = corr.substr(corr.size() - 2);
  if (corr.size() < 2) corr.insert(0, 2 - corr.size(), '0');

  std::string name = "LE";
  name += ruc;
  name += period;
  name += "00";
  name += code;
  name += "03";
  name += indicator(operation);
  name += indicator(content);
  name += indicator(currency);
  name += "2";
  name += corr;
  return name;
}

// Uses fixed archive settings because the hash is taken over the result: the same name and bytes
// must give the same archive again.
base::Result<std::string> zipSingleFile(std::string_view entry_name, std::string_view bytes) {
  if (!archive::ValidEntryName(entry_name)) {
    return base::Fail(base::Wrap(base::Error::New("nombre de entrada inválido: " + std::string(entry_name)),
                                 "creando TXT dentro del ZIP"));
  }
  std::string out;
  // Only a first guess at the compressed size, a quarter of the input plus 256 bytes; the string
  // grows if needed.
  out.reserve(bytes.size() / 4 + 256);
  // The writer fills out directly, so out must outlive it and is a complete archive only after
  // Close succeeds.
  archive::Writer w = archive::Writer::ToString(out, {.deterministic = true, .level = kRegisterZipLevel});
  if (auto st = w.AddBytes(entry_name, bytes); !st) {
    return base::Fail(base::Wrap(st.error(), "escribiendo TXT dentro del ZIP"));
  }
  if (auto st = w.Close(); !st) return base::Fail(base::Wrap(st.error(), "cerrando ZIP"));
  return out;
}

// Writes one line per item that is not excluded, then zips and hashes the text. Validation issues
// are collected in the artifact and do not stop the build, so a caller that needs a clean file has
// to look at Issues.
base::Result<Artifact> buildArtifact(std::string_view book, std::string_view ruc, std::string_view business_name,
                                     std::string_view period, const std::vector<ProposalItem>& items,
                                     std::string_view base_name, bool keep_car) {
  QV_ASSIGN_OR_RETURN(const std::vector<fieldDefinition> defs, definitionsFor(book));
  if (!elevenDigits(ruc)) return base::Fail(base::ErrorKind::kInvalidInput, "el RUC debe tener 11 dígitos");
  if (!validPeriod(period)) return base::Fail(base::ErrorKind::kInvalidInput, "el periodo debe tener formato AAAAMM");

  Artifact a;
  a.Book = std::string(book);
  a.Period = std::string(period);
  a.TXTName = std::string(base_name) + ".txt";
  a.ZIPName = std::string(base_name) + ".zip";
  // Assumes about six bytes per field: 100 items of 30 fields reserve 18,000 bytes.
  base::ReserveLarge(a.TXT, items.size() * defs.size() * 6);
  const bool rce = book == "RCE";
  std::vector<std::string_view> row;
  for (const ProposalItem& item : items) {
    if (item.Excluded) continue;
    // Excluded items take no number: with the second of three excluded, the others are rows 1 and
    // 2, and issues refer to those numbers.
    const int rowNumber = ++a.Rows;
    // The vector of views is reused between items; what it points to has to stay alive until the
    // line is written.
    overlayInto(row, book, ruc, business_name, period, item, defs.size());
    // Trimmed before validation so that the checks and the written line see the same text.
    for (auto& v : row) v = base::TrimSpace(v);
    auto issues = validateRow(book, row, defs, rowNumber, ruc, period);
    a.Issues.insert(a.Issues.end(), std::make_move_iterator(issues.begin()), std::make_move_iterator(issues.end()));

    const bool manual = item.Origin == "manual";
    for (const fieldDefinition& d : defs) {
      // Definitions are numbered from 1 and must come in order: the separator goes before each
      // field but the first, so a line has none at its end.
      if (d.number > 1) a.TXT.push_back('|');
      const std::string_view text = row[static_cast<size_t>(d.number) - 1];
      // These fields are written as given, passing only through sanitizePipeField: the text fields
      // of manual items and, with keep_car, field 4 of both books and field 37 of RCE. The others
      // are reformatted by appendFormatted.
      const bool keptText = (manual && d.cls == classText) || (keep_car && (d.number == 4 || (rce && d.number == 37)));
      if (keptText) {
        a.TXT += sanitizePipeField(text);
      } else {
        appendFormatted(a.TXT, d, text, row, book);
      }
    }
    a.TXT += "\r\n";
  }
  // Reached with an empty list and also when every item is excluded.
  if (a.Rows == 0) {
    return base::Fail(base::ErrorKind::kInvalidInput, "no hay comprobantes activos para generar el reemplazo");
  }
  QV_ASSIGN_OR_RETURN(a.ZIP, zipSingleFile(a.TXTName, a.TXT));
  // The hash covers the ZIP bytes, not the TXT. The time is read afterwards and so has no effect
  // on it.
  a.SHA256 = base::Sha256Hex(a.ZIP);
  a.Generated = std::chrono::system_clock::now();
  return a;
}

// The name is put together before ruc and period are checked; buildArtifact then refuses bad ones
// and the name is dropped with the rest.
base::Result<Artifact> BuildReplacement(std::string_view book, std::string_view ruc, std::string_view business_name,
                                        std::string_view period, const std::vector<ProposalItem>& items) {
  return buildArtifact(book, ruc, business_name, period, items, replacementBaseName(book, ruc, period), false);
}

// Name errors come back before any row is built. Passing true keeps the fields that keep_car
// covers as the items hold them, where a replacement formats them again.
base::Result<Artifact> BuildAdjustment(std::string_view book, std::string_view ruc, std::string_view business_name,
                                       std::string_view period, const std::vector<ProposalItem>& items,
                                       std::string_view operation, std::string_view content,
                                       std::string_view currency, std::string_view correlation) {
  QV_ASSIGN_OR_RETURN(const std::string name,
                      adjustmentBaseName(book, ruc, period, operation, content, currency, correlation));
  return buildArtifact(book, ruc, business_name, period, items, name, true);
}

}  // namespace qv::sireupload
