#include "taxcalendar/calendar.h"

#include <re2/re2.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace qv::taxcalendar {
namespace {

constexpr std::string_view kScheduleUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/127.0 Safari/537.36";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tax_calendar (
  year INTEGER NOT NULL,
  month INTEGER NOT NULL,
  ruc_group TEXT NOT NULL,
  pdt_date TEXT NOT NULL,
  source_url TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  PRIMARY KEY (year, month, ruc_group)
);
CREATE TABLE IF NOT EXISTS good_taxpayers (
  ruc TEXT PRIMARY KEY,
  business_name TEXT NOT NULL,
  effective_from TEXT NOT NULL,
  resolution TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tax_calendar_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

std::string midnightUTC(Date d) { return FormatDate(d) + "T00:00:00Z"; }

// "YYYY-MM-DD" exactly.
base::Result<Date> parseStoredDate(std::string_view s) {
  auto bad = [&] { return base::Fail("la fecha " + base::Quote(s) + " no tiene la forma AAAA-MM-DD"); };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return bad();
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  Date d{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
         std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!d.ok()) return base::Fail("la fecha " + base::Quote(s) + " no existe");
  return d;
}

}  // namespace

std::string DefaultScheduleURLTemplate() {
  return net::HostSetting("SUNAT_WEB", "https://www.sunat.gob.pe") + "/orientacion/cronogramas/%d/cObligacionMensual%d.html";
}

std::string DefaultRegisterURL() {
  return net::HostSetting("SUNAT_DOWNLOAD", "https://www.sunat.gob.pe") + "/descarga/BueCont/BueCont_TXT.zip";
}

base::Json ToJSON(const Deadline& d) {
  base::Json j = base::Json::object();
  j["period"] = d.Period;
  j["ruc_group"] = d.RUCGroup;
  j["pdt"] = midnightUTC(d.PDT);
  j["sire"] = midnightUTC(d.SIRE);
  j["source_url"] = d.SourceURL;
  j["fetched_at"] = base::FormatRFC3339Nano(d.FetchedAt, base::Zone::kUTC);
  j["classification"] = d.Classification;
  return j;
}

Service::Service(std::shared_ptr<db::Database> db, std::shared_ptr<net::HttpClient> client, ServiceOptions opts)
    : db_(std::move(db)),
      client_(std::move(client)),
      base_url_(opts.schedule_url_template.empty() ? DefaultScheduleURLTemplate() : opts.schedule_url_template),
      padron_url_(opts.register_url.empty() ? DefaultRegisterURL() : opts.register_url),
      clock_(opts.clock ? opts.clock : base::SystemClock()) {}

base::Result<std::shared_ptr<Service>> NewService(const base::Context& ctx, std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<net::HttpClient> client, ServiceOptions opts) {
  if (!db) return base::Fail("base de datos requerida");
  {
    auto lease = db->Acquire(ctx);
    if (!lease) return base::Fail(base::Wrap(lease.error(), "creando cronograma tributario"));
    if (auto st = lease->ExecScript(kSchema); !st) return base::Fail(base::Wrap(st.error(), "creando cronograma tributario"));
  }
  if (!client) {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.follow_redirects = true;
    o.max_redirects = 10;
    client = std::make_shared<net::HttpClient>(o);
  }
  return std::make_shared<Service>(std::move(db), std::move(client), std::move(opts));
}

base::Result<Deadline> Service::Resolve(const base::Context& ctx, std::string_view ruc, std::string_view period_in) {
  static const RE2 kPeriodPattern("^20\\d{2}(0[1-9]|1[0-2])$");
  const std::string period(base::TrimSpace(period_in));
  if (!RE2::FullMatch(period, kPeriodPattern)) return base::Fail("el periodo debe tener formato AAAAMM");

  auto group = GroupForRUC(ruc);
  if (!group) return base::Fail(group.error());

  const std::string digits = onlyDigits(ruc);
  auto status = goodTaxpayerStatus(ctx, digits);
  if (!status) return base::Fail(base::Wrap(status.error(), "consultando padrón de Buenos Contribuyentes"));
  if (!status->known) {
    if (auto n = RefreshGoodTaxpayers(ctx); !n) {
      return base::Fail(base::Wrap(n.error(), "padrón oficial de Buenos Contribuyentes no disponible"));
    }
    status = goodTaxpayerStatus(ctx, digits);
    if (!status) return base::Fail(base::Wrap(status.error(), "consultando padrón actualizado"));
  }

  const int year = std::stoi(period.substr(0, 4));
  const int month = std::stoi(period.substr(4, 2));
  const std::string use_group = status->listed ? std::string(kGroupGoodTaxpayers) : *group;

  auto entry = get(ctx, year, month, use_group);
  if (!entry && entry.error().Is(db::ErrNoRows())) {
    if (auto r = RefreshYear(ctx, year); !r) return base::Fail(base::Wrap(r.error(), "cronograma oficial no disponible"));
    entry = get(ctx, year, month, use_group);
  }
  if (!entry) return base::Fail(base::Wrap(entry.error(), "consultando cronograma oficial"));

  Deadline d;
  d.Period = period;
  d.RUCGroup = use_group;
  d.PDT = entry->PDT;
  d.SIRE = PreviousBusinessDay(entry->PDT);
  d.SourceURL = entry->SourceURL;
  d.FetchedAt = entry->FetchedAt;
  d.Classification = std::string(status->listed ? kClassGoodTaxpayer : kClassLastDigit);
  return d;
}

base::Result<std::vector<Entry>> Service::RefreshYear(const base::Context& ctx, int year) {
  if (year < 2020 || year > 2100) return base::Fail("año fuera de rango");
  const std::string url = base::ReplaceAll(base_url_, "%d", std::to_string(year));
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {
      {"User-Agent", std::string(kScheduleUserAgent)},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "es-PE,es;q=0.9"},
  };
  req.max_body = kMaxSchedulePage;
  auto res = client_->Do(ctx, req);
  if (!res) {
    if (res.error().Is(net::ErrBodyTooLarge())) return base::Fail("la página del cronograma supera el límite permitido");
    return base::Fail(base::Wrap(res.error(), "descargando cronograma SUNAT " + std::to_string(year)));
  }
  if (res->status != 200) return base::Fail("SUNAT respondió HTTP " + std::to_string(res->status));
  if (res->body.size() > kMaxSchedulePage) return base::Fail("la página del cronograma supera el límite permitido");

  auto entries = ParseHTML(res->body, year, url, now());
  if (!entries) return entries;
  if (auto st = replaceYear(ctx, year, *entries); !st) return base::Fail(st.error());
  return entries;
}

base::Status Service::replaceYear(const base::Context& ctx, int year, const std::vector<Entry>& entries) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "iniciando actualización de cronograma"));
  auto tx = lease->Begin();
  if (!tx) return base::Fail(base::Wrap(tx.error(), "iniciando actualización de cronograma"));
  if (auto n = tx->Exec("DELETE FROM tax_calendar WHERE year = ?", year); !n) {
    return base::Fail(base::Wrap(n.error(), "limpiando cronograma anterior"));
  }
  auto ins = tx->lease().Prepare(
      "INSERT INTO tax_calendar (year, month, ruc_group, pdt_date, source_url, fetched_at) VALUES (?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(base::Wrap(ins.error(), "preparando cronograma"));
  for (const Entry& e : entries) {
    ins->Reset();
    ins->BindAll(e.Year, e.Month, e.RUCGroup, FormatDate(e.PDT), e.SourceURL,
                 base::FormatRFC3339Nano(e.FetchedAt, base::Zone::kUTC));
    if (auto n = ins->Run(); !n) {
      char label[64];
      std::snprintf(label, sizeof(label), "guardando cronograma %d-%02d grupo ", e.Year, e.Month);
      return base::Fail(base::Wrap(n.error(), label + e.RUCGroup));
    }
  }
  ins->Close();
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "confirmando cronograma"));
  return base::Ok();
}

base::Result<Entry> Service::get(const base::Context& ctx, int year, int month, std::string_view group) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  auto st = lease->Query(
      "SELECT pdt_date, source_url, fetched_at FROM tax_calendar WHERE year = ? AND month = ? AND ruc_group = ?", year,
      month, group);
  if (!st) return base::Fail(st.error());
  auto more = st->Next();
  if (!more) return base::Fail(more.error());
  if (!*more) return base::Fail(db::ErrNoRows());
  Entry e;
  e.Year = year;
  e.Month = month;
  e.RUCGroup = std::string(group);
  auto pdt = parseStoredDate(st->Text(0));
  if (!pdt) return base::Fail(base::Wrap(pdt.error(), "fecha oficial almacenada inválida"));
  e.PDT = *pdt;
  e.SourceURL = st->Text(1);
  auto fetched = base::ParseRFC3339(st->Text(2));
  if (!fetched) return base::Fail(base::Wrap(fetched.error(), "fecha de descarga almacenada inválida"));
  e.FetchedAt = *fetched;
  return e;
}

}  // namespace qv::taxcalendar
