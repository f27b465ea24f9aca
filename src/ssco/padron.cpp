/*
 * Reads the workbook into two maps, audits register rows against them and serves the parsed list
 * from memory, network or disk. Service::GetPadron obtains the bytes by download or from the kept
 * file, passes them to ParsePadron and publishes the result as an immutable shared pointer;
 * ValidateItems takes such a list as plain input and keeps no state. NormalizarNombre must build
 * the name keys both at parse time and at audit time, or name matches would be lost. The published
 * pointer is what threads share: mu_ guards it, while loadMu_ admits one load at a time and is
 * locked first when both are held.
 */
#include "ssco/padron.h"

#include <fmt/format.h>
#include <utf8proc.h>
#include <limits>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "excel/xlsx.h"
#include "net/http_client.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::ssco {

namespace {

using namespace std::chrono;

constexpr std::string_view kListPath = "/padronesnotificaciones/ssco/sujesincapacidadOperativa.xlsx";
// Rows with fewer digits in the first column are skipped: a note without digits yields 0 and
// "1234567" yields 7, so neither is listed.
constexpr size_t kMinRucDigits = 8;
constexpr size_t kMaxReserve = 1'000'000;  // whatever the sheet claims

// Publication dates as the list writes them.
std::optional<year_month_day> parseDate(std::string_view s) {
  // Apart from ISO, the accepted forms put the day first, so "3/4/2024" is 3 April. Text that fits
  // none gives nullopt, and the row is still listed; it just has no say in the list's date.
  const auto d =
      base::ParseCivilDate(s, base::kDateDMYSlash | base::kDateISO | base::kDateDMYDash | base::kDateDMYLoose);
  if (!d) return std::nullopt;
  return year_month_day{*d};
}

std::string FormatDMY(year_month_day d) {
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

// Empty parts are left out before joining, so no stray separator appears: a row with only a
// publication date gives "pub. 03/04/2024", and one with nothing gives "".
std::string buildDetalle(const SujetoSinCapacidad& e) {
  std::vector<std::string> parts;
  if (!e.Resolucion.empty()) parts.push_back(e.Resolucion);
  if (!e.FechaFirme.empty()) parts.push_back("firme " + e.FechaFirme);
  if (!e.FechaPublicacion.empty()) parts.push_back("pub. " + e.FechaPublicacion);
  return base::Join(parts, " | ");
}

// A row may hold fewer cells than the columns read here, so a missing one reads as empty. The
// static string gives the returned reference something to point at; otherwise it points into row
// and lasts only as long as that cell.
const std::string& cell(const std::vector<std::string>& row, size_t i) {
  static const std::string empty;
  return i < row.size() ? row[i] : empty;
}

}  // namespace

namespace {

// Letters and digits, upper-cased, of one decomposed code point.
void appendKept(std::string& out, utf8proc_int32_t cp) {
  // Combining marks, spaces and punctuation reach the default and vanish: "Ñ" arrives as "N" and a
  // tilde mark, and only "N" stays. Of the numbers only decimal digits (ND) pass.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: {
      // Four bytes hold the longest UTF-8 form of a code point.
      utf8proc_uint8_t buf[4];
      const auto w = utf8proc_encode_char(utf8proc_toupper(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Decomposed a code point at a time: canonical reordering only moves
// combining marks, which are dropped anyway, so the letters and digits kept
// are those of the whole text decomposed. ASCII, most of every name, needs
// no table at all.
std::string NormalizarNombre(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return "";
  std::string out;
  out.reserve(trimmed.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data());
  const auto n = static_cast<utf8proc_ssize_t>(trimmed.size());
  utf8proc_int32_t parts[32];
  for (utf8proc_ssize_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // In UTF-8 a byte below 0x80 is a whole character, so one step forward is enough; those that
    // are neither letter nor digit add nothing.
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z')
        out += static_cast<char>(c - 'a' + 'A');
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(p + i, n - i, &cp);
    int boundclass = 0;
    // A failed read becomes -1, so cp is decomposed only when a code point was really read and
    // both kinds of error meet in the branch below.
    const auto got = len <= 0 ? -1
                              : utf8proc_decompose_char(
                                    cp, parts, 32, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE),
                                    &boundclass);
    // The call returns the room it needs, which may exceed the 32 slots; copying that many from
    // parts would read past its end. What was kept so far is discarded and the whole name restarts
    // byte by byte: "caf\xE9 2" gives "CAF2".
    if (got < 0 || got > 32) {
      // Not valid UTF-8: only its ASCII letters and digits count.
      out.clear();
      for (char a : trimmed)
        if (std::isalnum(static_cast<unsigned char>(a)))
          out += static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
      return out;
    }
    for (utf8proc_ssize_t k = 0; k < got; ++k) appendKept(out, parts[k]);
    // len is positive here, since a failed read has already returned, so the loop moves on to the
    // next code point and ends.
    i += len;
  }
  return out;
}

// Columns 0, 1, 3, 5 and 8 of the first sheet give the RUC, name, resolution, firm date and
// publication date. A workbook that does not open, has no sheet or yields no usable row is an
// error, so a successful result holds at least one RUC.
base::Result<Padron> ParsePadron(std::string bytes, base::SysTime today) {
  auto wb = excel::Workbook::OpenBytes(std::move(bytes));
  if (!wb) return base::Fail(base::Wrap(wb.error(), base::ErrorKind::kInvalidInput, "abriendo archivo Excel"));
  if (wb->SheetNames().empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "el archivo Excel no contiene hojas de cálculo");
  const std::string sheet = wb->SheetNames().front();

  Padron p;
  if (auto stored = wb->StoredRows(sheet)) {
    // Reserving spares rehashing as the maps grow. The stored count is only a hint, and the cap
    // keeps a sheet that declares far more rows than it holds from claiming memory for them.
    const size_t hint = std::min<size_t>(*stored, kMaxReserve);
    p.PorRUC.reserve(hint);
    p.PorNombre.reserve(hint);
  }
  std::optional<year_month_day> latest;
  // The rows stream by: the list is never held as a grid of texts.
  auto st = wb->EachShownRow(sheet, [&](size_t number, std::vector<std::string>& row) {
    // Row numbers start at 1 and the first row is the heading. Returning true skips the row and
    // carries on.
    if (number == 1 || row.empty()) return true;
    // Punctuation in the cell must not split one taxpayer into two keys: "20-100-066-603" becomes
    // "20100066603".
    std::string ruc = base::OnlyDigits(base::TrimSpace(cell(row, 0)));
    if (ruc.size() < kMinRucDigits) return true;
    SujetoSinCapacidad e{.RUC = ruc,
                         .RazonSocial = base::Trim(cell(row, 1)),
                         .Resolucion = base::Trim(cell(row, 3)),
                         .FechaFirme = base::Trim(cell(row, 5)),
                         .FechaPublicacion = base::Trim(cell(row, 8))};
    // The latest date counts every row that gets this far, including one whose RUC a later row
    // replaces.
    if (auto d = parseDate(e.FechaPublicacion); d && (!latest || *d > *latest)) latest = d;
    // try_emplace lets the first row with a name keep it. An empty key is skipped, or nameless
    // rows would share one entry. This line copies e, so it must run before the next one moves it
    // away.
    if (std::string key = NormalizarNombre(e.RazonSocial); !key.empty()) p.PorNombre.try_emplace(std::move(key), e);
    // Here the last row wins, unlike in the name map, so for a repeated RUC the two maps can hold
    // different resolutions.
    p.PorRUC.insert_or_assign(std::move(ruc), std::move(e));
    return true;
  });
  if (!st) return base::Fail(base::Wrap(st.error(), base::ErrorKind::kInvalidInput, "leyendo filas de " + sheet));
  // Distinct RUCs are counted, not rows: two rows with the same RUC count once.
  p.Total = static_cast<int64_t>(p.PorRUC.size());
  if (p.Total == 0)
    return base::Fail(base::ErrorKind::kInvalidInput, "el padrón se descargó pero no contiene RUCs válidos");
  // Without a readable publication date, the instant is turned into the calendar day in Peru.
  p.FechaActualizacion = FormatDMY(latest ? *latest : base::PeruDate(today));
  return p;
}

namespace {

// The IGV a row carries in every column that gives credit: taxed, mixed
// destination and the 10 % rate. A listed supplier gives no credit in any of
// them. The IGV of acquisitions destined to non-taxed sales never was credit,
// so it is not at risk.
base::Result<double> rowIGV(const sirerow::ProposalItem& row) {
  // Each key serves only to look up the column's label for the error text.
  static constexpr std::pair<sirerow::ItemText sirerow::ProposalItem::*, std::string_view> kColumns[] = {
      {&sirerow::ProposalItem::IGV, "igv"},
      {&sirerow::ProposalItem::GravYNoGravIGV, "grav_y_no_grav_igv"},
      {&sirerow::ProposalItem::IGV10, "igv_10"},
  };
  double sum = 0;
  for (const auto& [member, key] : kColumns) {
    // The first column that does not read ends the sum with its error, so a partial sum never
    // passes for the row's IGV. Blank columns add 0: 972.95 + 180.00 + blank = 1152.95.
    QV_ASSIGN_OR_RETURN(double v, base::ParseRegisterAmount(row.*member, sirerow::ColumnLabel(key)));
    sum += v;
  }
  return sum;
}

}  // namespace

// Each row gets one verdict: listed by RUC, else doubtful by name, else not registered, so
// count_ssco + count_warning + count_ok equals total_items. A name match alone adds nothing to the
// IGV at risk, because the row's RUC is not the listed one.
SSCOReport ValidateItems(const std::vector<sirerow::ProposalItem>& items, const Padron& padron) {
  SSCOReport rep;
  rep.book = records::kBookRCE;
  rep.total_items = static_cast<int64_t>(items.size());
  rep.padron_total = padron.Total;
  rep.padron_fecha = padron.FechaActualizacion;
  rep.desde_cache = padron.DesdeCache;
  // Set even when there are no rows, so an empty audit is written as [] and not as null.
  rep.items.emplace();
  double igvRiesgo = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& row = items[i];
    SSCOValidatedItem v;
    v.index = static_cast<int64_t>(i);
    v.comp_pago = row.CompPago;
    v.tipo = row.Tipo;
    v.serie = row.Serie;
    v.numero = row.Numero;
    v.fecha = row.Fecha;
    // Reduced to digits like the map's keys. An empty RUC skips that lookup but may still match by
    // name.
    v.ruc = base::OnlyDigits(row.RUC);
    v.razon_social = base::Trim(row.RazonSocial);
    // An amount that does not read shows as none (null), never 0, its
    // error named in the detail; it adds nothing to the IGV at risk.
    auto total = base::ParseRegisterAmount(row.ImporteTotal, sirerow::ColumnLabel("importe_total"));
    auto igv = rowIGV(row);
    // NaN stands for "no amount" until ToJSON turns it into null.
    v.importe_total = total.value_or(std::numeric_limits<double>::quiet_NaN());
    v.igv = igv.value_or(std::numeric_limits<double>::quiet_NaN());
    // One error is named per row; when both amounts fail, it is the total's.
    const std::string unread = !total ? total.error().message() : !igv ? igv.error().message() : "";
    v.estado = "NO REGISTRADO";
    v.coincide_por = "-";
    v.riesgo = "OK";
    const SujetoSinCapacidad* hit = nullptr;
    if (!v.ruc.empty()) {
      if (auto it = padron.PorRUC.find(v.ruc); it != padron.PorRUC.end()) hit = &it->second;
    }
    if (hit != nullptr) {
      v.estado = "SIN CAPACIDAD OPERATIVA";
      v.coincide_por = "RUC";
      v.riesgo = "CRITICAL";
      v.detalle = buildDetalle(*hit);
      ++rep.count_ssco;
      // The total is in soles: a row in another currency counts at its own
      // rate; without a readable rate it cannot be counted, and says so.
      const std::string moneda = base::ToUpperASCII(base::TrimSpace(row.Moneda));
      if (!igv) {
        // An amount that does not read adds nothing; its error is named.
      } else if (base::IsSoles(moneda)) {
        // Each amount is added unrounded; the sum is rounded to cents once, after the loop.
        igvRiesgo += *igv;
      } else if (const auto micros = base::ParseExchangeRateMicros(row.TipoCambio); micros && *micros > 0) {
        // Converted in whole cents: 18.11 dollars is 1811 cents, which at 3.742 comes to 6776.762,
        // that is 6777 cents or 67.77 soles. A rate of zero does not count as one and goes to the
        // branch below.
        igvRiesgo += static_cast<double>(base::ConvertCents(std::llround(*igv * 100), *micros)) / 100;
      } else {
        v.detalle += " | IGV en " + moneda + " sin tipo de cambio: no se suma al IGV en riesgo en soles";
      }
    } else if (std::string key = NormalizarNombre(v.razon_social); !key.empty()) {
      if (auto it = padron.PorNombre.find(key); it != padron.PorNombre.end()) {
        hit = &it->second;
        v.estado = "REVISAR (coincide nombre)";
        v.coincide_por = "NOMBRE";
        v.riesgo = "WARNING";
        // The list's RUC is shown because it differs from the row's own, and that difference is
        // what has to be checked.
        v.detalle = "RUC en padrón: " + hit->RUC + " | " + buildDetalle(*hit);
        ++rep.count_warning;
      }
    }
    // Must follow the branches above, which assign detalle afresh. Rows with no match get the
    // error too.
    if (!unread.empty()) v.detalle = v.detalle.empty() ? unread : v.detalle + " | " + unread;
    // Either kind of match fills these fields. hit points into padron's maps, so the strings are
    // copied out.
    if (hit != nullptr) {
      v.resolucion = hit->Resolucion;
      v.fecha_firme = hit->FechaFirme;
      v.fecha_publicacion = hit->FechaPublicacion;
    } else {
      ++rep.count_ok;
    }
    rep.items->push_back(std::move(v));
  }
  rep.total_igv_riesgo = std::round(igvRiesgo * 100) / 100;
  return rep;
}

base::Json SSCOReport::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = book;
  j["total_items"] = total_items;
  j["count_ssco"] = count_ssco;
  j["count_warning"] = count_warning;
  j["count_ok"] = count_ok;
  j["total_igv_riesgo"] = total_igv_riesgo;
  j["padron_total"] = padron_total;
  j["padron_fecha"] = padron_fecha;
  j["desde_cache"] = desde_cache;
  if (!items) {
    j["items"] = nullptr;
    return j;
  }
  base::Json list = base::Json::array();
  for (const auto& v : *items) {
    base::Json e = base::Json::object();
    e["index"] = v.index;
    e["comp_pago"] = v.comp_pago;
    e["tipo"] = v.tipo;
    e["serie"] = v.serie;
    e["numero"] = v.numero;
    e["fecha"] = v.fecha;
    e["ruc"] = v.ruc;
    e["razon_social"] = v.razon_social;
    // JSON has no NaN, so an amount that did not read is written as null.
    e["importe_total"] = std::isfinite(v.importe_total) ? base::Json(v.importe_total) : base::Json(nullptr);
    e["igv"] = std::isfinite(v.igv) ? base::Json(v.igv) : base::Json(nullptr);
    e["estado"] = v.estado;
    e["coincide_por"] = v.coincide_por;
    e["resolucion"] = v.resolucion;
    e["fecha_firme"] = v.fecha_firme;
    e["fecha_publicacion"] = v.fecha_publicacion;
    e["detalle"] = v.detalle;
    e["riesgo"] = v.riesgo;
    list.push_back(std::move(e));
  }
  j["items"] = std::move(list);
  return j;
}

std::string ListURLAt(std::string_view web_url) { return std::string(web_url) + std::string(kListPath); }

// The file name is fixed, so services opened on the same folder share one kept copy.
Service::Service(std::filesystem::path cacheDir, ServiceOptions opts)
    : url_(std::move(opts.url)),
      cacheFile_(cacheDir / "padron_ssco.xlsx"),
      maxDownload_(opts.max_download),
      clock_(opts.clock ? opts.clock : base::SystemClock()),
      http_(std::make_unique<net::HttpClient>(net::ClientOptions{
          .timeout = opts.timeout, .max_idle_conns = 10, .idle_timeout = std::chrono::seconds(30)})) {}

// Defined here because the header only declares HttpClient, and destroying the unique_ptr needs
// the complete type.
Service::~Service() = default;

std::shared_ptr<Service> Service::New(std::filesystem::path cacheDir, ServiceOptions opts) {
  if (cacheDir.empty()) {
    std::error_code ec;
    cacheDir = std::filesystem::temp_directory_path(ec) / "quorvane" / "ssco";
  }
  std::error_code ec;
  // An error is not reported: downloads still serve the list, and a copy that cannot be written is
  // only logged.
  std::filesystem::create_directories(cacheDir, ec);
  // Inside the data folder, private like the rest of it.
  if (!ec) std::filesystem::permissions(cacheDir, std::filesystem::perms(0700), ec);
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<Service>(new Service(std::move(cacheDir), std::move(opts)));
}

// Any status but 200 is an error. An empty body with 200 is returned as a success, and GetPadron
// sorts that case out.
base::Result<std::string> Service::download(const base::Context& ctx) {
  net::Request req;
  req.url = url_;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/122.0.0.0 Safari/537.36"},
      {"Accept", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, application/octet-stream, */*"}};
  req.max_body = maxDownload_;
  QV_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, req));
  if (resp.status != 200)
    return base::Fail(net::KindOfStatus(resp.status), fmt::format("código HTTP inesperado de SUNAT: {}", resp.status));
  return std::move(resp.body);
}

base::Result<std::shared_ptr<const Padron>> Service::GetPadron(const base::Context& ctx, bool force) {
  {
    base::ReaderLock lk(mu_);
    if (padron_ && !force) return padron_;
  }
  // One load at a time; callers that waited for it share its list. Audits
  // of an already loaded list never wait for a forced load.
  base::MutexLock load(loadMu_);
  // Looks again, since another caller may have published while this one waited for loadMu_. Forced
  // calls skip this, so each of them downloads.
  if (!force) {
    base::ReaderLock lk(mu_);
    if (padron_) return padron_;
  }
  auto fresh = download(ctx);
  std::string bytes;
  bool fromCache = false;
  // An empty body falls back to the kept copy just as a failed download does; only the final
  // message tells the two apart.
  if (fresh && !fresh->empty()) {
    bytes = std::move(*fresh);
  } else {
    // A caller that went away loads nothing: the kept copy would otherwise
    // stand in for the list until the next forced load.
    if (ctx.Done()) return base::Fail(ctx.Err());
    fromCache = true;
    auto kept = base::ReadFile(cacheFile_, maxDownload_);
    if (!kept || kept->empty()) {
      if (!fresh)
        return base::Fail(base::Explain(
            base::Error::New(
                base::ErrorKind::kUnavailable,
                fmt::format("no se pudo descargar el padrón SSCO de SUNAT ({}) y no existe copia local previa",
                            fresh.error().message())),
            "No se pudo descargar el padrón SSCO de SUNAT y no hay una copia local; intente nuevamente en unos "
            "minutos"));
      return base::Fail(
          base::Explain(base::Error::New(base::ErrorKind::kUnavailable, "no se pudo obtener el padrón SSCO"),
                        "SUNAT entregó el padrón SSCO vacío; intente nuevamente en unos minutos"));
    }
    bytes = std::move(*kept);
  }
  // ParsePadron consumes the bytes, so a download is copied first for the file. Bytes from the
  // kept copy need no rewriting and are not duplicated.
  const std::string downloaded = fromCache ? std::string() : bytes;
  auto parsed = ParsePadron(std::move(bytes), clock_->Now());
  // A download that arrives but does not parse fails the load without trying the kept copy.
  // padron_ is untouched, so the list already in memory goes on serving.
  if (!parsed)
    return base::Fail(base::Explain(
        base::Wrap(parsed.error(), "error al procesar padrón SSCO"),
        fromCache ? "SUNAT no entregó el padrón SSCO y la copia local no se pudo leer; intente nuevamente en unos "
                    "minutos"
                  : "SUNAT entregó un padrón SSCO que no se pudo leer como libro Excel; intente nuevamente en unos "
                    "minutos"));
  if (!fromCache) {
    // Only a workbook that read replaces the kept copy, and never half-written.
    if (auto st = base::WriteFileAtomic(cacheFile_, downloaded, 0600); !st)
      base::Log("No se pudo guardar la copia local del padrón SSCO: " + st.error().message());
  }
  parsed->DesdeCache = fromCache;
  parsed->UltimaDescarga = clock_->Now();
  // The new list is complete before the writer lock is taken, so readers wait only for a pointer
  // swap. Callers holding the earlier list keep it alive through their own pointer.
  auto published = std::make_shared<const Padron>(std::move(*parsed));
  base::WriterLock lk(mu_);
  padron_ = published;
  return published;
}

}  // namespace qv::ssco
