// The calendar's copy of SUNAT's good-taxpayer register.

#include <memory>
#include <optional>
#include <unordered_set>

#include "archive/zip.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "taxcalendar/calendar.h"

namespace qv::taxcalendar {
namespace {

// Sent with the register download. The calendar test compares it as exact text, so a change here
// has to be made there as well.
constexpr std::string_view kRegisterUserAgent = "Mozilla/5.0 (compatible; VantrelCPE/1.0)";

// The length is checked first because size() - 4 would wrap around for a shorter name. Case is
// ignored, so "PADRON.TXT" matches.
bool endsWithTxt(std::string_view name) {
  return name.size() >= 4 && base::ToLowerASCII(name.substr(name.size() - 4)) == ".txt";
}

// The register's fields are bytes in Windows-1252; the separators and line
// breaks are ASCII, so lines and fields are cut before decoding.
std::string field(std::string_view raw) { return std::string(base::TrimSpace(DecodeWindows1252(raw))); }

// A register SUNAT delivered that holds nothing usable: what it lacked is
// the sentence, the previous copy stays.
base::Error unusable(base::Error err, std::string_view lacking) {
  return base::Explain(err, "SUNAT entregó el padrón " + std::string(lacking) +
                                "; se conserva la copia anterior, "
                                "intente nuevamente más tarde");
}

}  // namespace

// Cuts the text into views and copies only the fields it keeps, so the rows do not depend on the
// archive afterwards. Lines that don't fit are skipped one by one; the whole register fails only
// when no row is left.
base::Result<std::vector<GoodTaxpayer>> parseGoodTaxpayers(std::string_view archive) {
  // The download limit covers the compressed bytes only, and those can unpack to far more. The
  // entry therefore has its own limit of 128 MB.
  auto zip = archive::Reader::Open(std::string(archive), {.maxEntrySize = kMaxRegisterText});
  if (!zip) return base::Fail(unusable(base::Wrap(zip.error(), "abriendo ZIP del padrón"), "en un archivo ilegible"));
  std::optional<size_t> index;
  for (size_t i = 0; i < zip->Entries().size(); ++i) {
    if (endsWithTxt(zip->Entries()[i].name)) {
      index = i;
      break;
    }
  }
  if (!index)
    return base::Fail(
        unusable(base::Error::New(base::ErrorKind::kUnavailable, "el ZIP del padrón no contiene un archivo TXT"),
                 "sin su archivo TXT"));
  // Read at most the cap; anything beyond is ignored.
  auto read = zip->ReadPrefix(*index, kMaxRegisterText);
  if (!read) return base::Fail(unusable(base::Wrap(read.error(), "leyendo TXT del padrón"), "con un TXT ilegible"));
  // The line and field views below point into this text, so it has to outlive the loop.
  const std::string& text = *read;

  std::vector<GoodTaxpayer> rows;
  rows.reserve(1000);
  std::unordered_set<std::string> seen;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Either character ends a line, so "A\r\nB" gives "A", an empty line and "B"; the empty one is
    // skipped below. Without a final line break the rest of the text is the last line.
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;

    std::vector<std::string_view> fields;
    // Empty fields are kept to hold the positions: "a||c" gives three fields, the second one
    // empty.
    for (size_t start = 0;;) {
      size_t bar = line.find('|', start);
      fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (fields.size() < 3) continue;
    // A header such as "RUC|NOMBRE|FECHA" has enough fields but leaves no digits here, so the
    // validity check drops it.
    std::string ruc = base::OnlyDigits(DecodeWindows1252(fields[0]));
    // The first line of a repeated RUC wins. The set stores its own copy, which is why ruc can be
    // moved into the row afterwards.
    if (!base::Ruc::Valid(ruc) || !seen.insert(ruc).second) continue;
    rows.push_back(GoodTaxpayer{std::move(ruc), field(fields[1]), field(fields[2]),
                                fields.size() > 3 ? field(fields[3]) : std::string()});
  }
  // An empty result must be an error: the caller would otherwise replace the stored copy with
  // nothing, and each RUC would count as not listed.
  if (rows.empty())
    return base::Fail(
        unusable(base::Error::New(base::ErrorKind::kUnavailable, "el padrón oficial no contiene RUC válidos"),
                 "sin ningún RUC válido"));
  return rows;
}

// Downloads and parses before it takes a database lease, so no connection is held during the
// network wait and a bad register fails before the stored rows are touched.
base::Result<std::int64_t> Service::RefreshGoodTaxpayers(const base::Context& ctx) {
  net::Request req;
  req.method = "GET";
  req.url = padron_url_;
  req.headers = {{"User-Agent", std::string(kRegisterUserAgent)}};
  req.max_body = kMaxRegisterDownload;
  auto res = client_->Do(ctx, req);
  if (!res) {
    if (res.error().Is(net::ErrBodyTooLarge()))
      return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");
    return base::Fail(base::Wrap(res.error(), "descargando padrón SUNAT"));
  }
  // Checked before parsing, so that an error page is reported by its status and not as an
  // unreadable archive.
  if (res->status != 200) {
    return base::Fail(net::KindOfStatus(res->status),
                      "SUNAT respondió HTTP " + std::to_string(res->status) + " al descargar el padrón");
  }
  if (res->body.size() > kMaxRegisterDownload)
    return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");

  QV_ASSIGN_OR_RETURN(auto rows, parseGoodTaxpayers(res->body));

  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "iniciando actualización del padrón"));
  auto tx = lease->Begin();
  if (!tx) return base::Fail(base::Wrap(tx.error(), "iniciando actualización del padrón"));
  // The deletion, the new rows and the fetch time share one transaction, so the old copy stays in
  // force until the commit.
  if (auto n = tx->Exec("DELETE FROM good_taxpayers"); !n) {
    return base::Fail(base::Wrap(n.error(), "limpiando padrón anterior"));
  }
  auto ins = tx->lease().Prepare(
      "INSERT INTO good_taxpayers (ruc, business_name, effective_from, resolution) VALUES (?, ?, ?, ?)");
  if (!ins) return base::Fail(base::Wrap(ins.error(), "preparando padrón"));
  for (const GoodTaxpayer& r : rows) {
    ins->Reset();
    ins->BindAll(r.RUC, r.BusinessName, r.EffectiveFrom, r.Resolution);
    if (auto n = ins->Run(); !n) return base::Fail(base::Wrap(n.error(), "guardando padrón"));
  }
  ins->Close();
  // The key is missing before the first download, hence the insert that turns into an update.
  // Written with the rows, the time always belongs to the copy it describes.
  if (auto n = tx->Exec("INSERT INTO tax_calendar_meta (key, value) VALUES (?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        kMetaRegisterFetchedAt, base::FormatRFC3339Nano(now(), base::Zone::kUTC));
      !n) {
    return base::Fail(base::Wrap(n.error(), "registrando actualización del padrón"));
  }
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "confirmando padrón"));
  // Raised only after the commit. Raised earlier, a listing could read the old rows and remember
  // them under the new number.
  register_generation_.fetch_add(1);
  return static_cast<std::int64_t>(rows.size());
}

// The default RegisterStatus means unknown, which differs from not listed: only a known status
// lets a RUC be placed by its last digit.
base::Result<RegisterStatus> Service::goodTaxpayerStatus(const base::Context& ctx, std::string_view ruc) {
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  std::string fetched_text;
  {
    QV_ASSIGN_OR_RETURN(auto st,
                        lease.Query("SELECT value FROM tax_calendar_meta WHERE key = ?", kMetaRegisterFetchedAt));
    QV_ASSIGN_OR_RETURN(auto more, st.Next());
    if (!more) return RegisterStatus{};
    fetched_text = st.Text(0);
  }
  auto fetched = base::ParseRFC3339(fetched_text);
  // A time that cannot be read counts as stale. A copy fetched on 1 January at 00:00:00 is still
  // known on 31 January at 00:00:00, and unknown one second later.
  if (!fetched || now() - *fetched > kRegisterFreshness) return RegisterStatus{};

  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM good_taxpayers WHERE ruc = ?", ruc));
  QV_ASSIGN_OR_RETURN(auto more, st.Next());
  return RegisterStatus{.listed = more, .known = true};
}

}  // namespace qv::taxcalendar
