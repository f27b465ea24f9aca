/*
 * Downloads daily dollar rates one month at a time, stores them in one SQL table and reads them
 * back as a lookup table. EnsureMonths drives the filling: it counts a month's rows, asks
 * FetchMonth for rates where needed and passes them to SaveRates. FetchMonth tries the lookup
 * service, then SUNAT's query, which itself falls back to the rate file. The three fetchers build
 * their rows through rateOf, so the stored rows have one shape whatever the source. New must
 * create the table before a method that uses the database runs, and the shared state is that
 * database plus the mutex held while saving.
 */
#include "exchangerate/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/strings.h"
#include "db/db.h"
#include "net/http_client.h"

namespace qv::exchangerate {

namespace {

using base::Json;
using namespace std::chrono;

// 1 << 20 is 1,048,576 bytes, the limit for both JSON answers. In the lookup a larger body is an
// error, while in SUNAT's query it leads on to the rate file.
constexpr size_t kMaxJSONAnswer = 1u << 20;
// Unlike the JSON limit, this one cuts the body short instead of failing, since one line is all
// that is read.
constexpr size_t kMaxRateFile = 4096;
// A past month with 19 rows is fetched again and one with 20 is left alone. The current month is
// fetched whatever its count.
constexpr std::int64_t kCompleteMonthRows = 20;

// IF NOT EXISTS lets New run this on every start. The index serves the anio and mes filter of
// CountMonth and GetRatesForMonths.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tipo_cambio_sunat ("
    " fecha TEXT PRIMARY KEY,"
    " anio INTEGER NOT NULL,"
    " mes INTEGER NOT NULL,"
    " dia INTEGER NOT NULL,"
    " compra REAL NOT NULL,"
    " venta REAL NOT NULL,"
    " moneda TEXT NOT NULL DEFAULT 'USD',"
    " origen TEXT NOT NULL DEFAULT 'SUNAT',"
    " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_tc_anio_mes ON tipo_cambio_sunat(anio, mes);";

// The placeholders must stay in the order SaveRates binds them. On a conflict anio, mes and dia
// are left as they are, because they follow from fecha, the key. updated_at is set by hand since a
// column default applies to inserts, not to updates.
constexpr std::string_view kUpsert =
    "INSERT INTO tipo_cambio_sunat (fecha, anio, mes, dia, compra, venta, moneda, origen, updated_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
    " ON CONFLICT(fecha) DO UPDATE SET compra = excluded.compra, venta = excluded.venta,"
    " moneda = excluded.moneda, origen = excluded.origen, updated_at = CURRENT_TIMESTAMP";

// The answer of CountMonth and GetRatesForMonths when the service was built without a database.
// SaveRates reports success instead.
base::Error noDatabase() { return base::Error::New(base::ErrorKind::kUnavailable, "base de datos no disponible"); }

// A whole decimal number (no blanks), finite.
std::optional<double> parseNumber(std::string_view s) {
  // front() on an empty view is undefined, so this test has to come first.
  if (s.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so "+3.71" is read as "3.71".
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so "3.7x" is refused by the end check.
  // It also reads "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Moneda and Origen keep the defaults of Rate, USD and SUNAT, whatever the source wrote for them.
Rate rateOf(year_month_day d, double compra, double venta) {
  Rate r;
  r.Fecha = FormatISODate(d);
  r.Anio = static_cast<int>(d.year());
  r.Mes = static_cast<int>(static_cast<unsigned>(d.month()));
  r.Dia = static_cast<int>(static_cast<unsigned>(d.day()));
  r.Compra = compra;
  r.Venta = venta;
  return r;
}

void sortByDate(std::vector<Rate>& rates) {
  // Fecha is zero-padded with the year first, so text order is date order. The stable sort keeps
  // repeated days in the order of the answer, and on saving the later one wins.
  std::stable_sort(rates.begin(), rates.end(), [](const Rate& a, const Rate& b) { return a.Fecha < b.Fecha; });
}

// A number member of the lookup answer: 0 when absent or null; false when
// it holds another type (the answer then does not decode).
bool numberMember(const Json& obj, std::string_view key, double& out) {
  out = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// The text counterpart of numberMember: absent or null gives an empty string and true, another
// type gives false.
bool textMember(const Json& obj, std::string_view key, std::string& out) {
  out.clear();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A day of SUNAT's answers, in the one form each answer writes.
std::optional<year_month_day> readDay(std::string_view text, base::DateForm form) {
  const auto d = base::ParseCivilDate(text, form);
  if (!d) return std::nullopt;
  return year_month_day{*d};
}

// The month is taken from the date in Peru, not in UTC. At 03:00 UTC on 1 May it is still 30 April
// in Lima, so this gives April.
year_month currentPeruMonth(base::Clock& clock) {
  auto d = base::PeruDate(clock.Now());
  return d.year() / d.month();
}

}  // namespace

// The padding matters beyond looks: sortByDate and the day map of the SUNAT query order these
// strings as text.
std::string FormatISODate(year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string FormatDMYDate(year_month_day d) {
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

Json Rate::ToJSON() const {
  Json j = Json::object();
  j["fecha"] = Fecha;
  j["anio"] = Anio;
  j["mes"] = Mes;
  j["dia"] = Dia;
  j["compra"] = Compra;
  j["venta"] = Venta;
  j["moneda"] = Moneda;
  j["origen"] = Origen;
  return j;
}

// Trailing slashes are cut from the three addresses because the paths added to them begin with
// one. A missing or blank token leaves token_ empty, which means no Authorization header.
Service::Service(std::shared_ptr<db::Database> database, ServiceOptions opts)
    : db_(std::move(database)),
      lookupURL_(std::string(base::TrimRight(opts.lookup_url, '/')) + "/v1/tipo-cambio-sunat"),
      sunatQueryURL_(base::TrimRight(opts.sunat_query_url, '/')),
      sunatWebURL_(base::TrimRight(opts.sunat_web_url, '/')),
      clock_(opts.clock ? opts.clock : base::SystemClock()),
      http_(std::make_unique<net::HttpClient>(net::ClientOptions{.timeout = opts.request_timeout})) {
  if (opts.token) token_ = base::Trim(*opts.token);
}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to destroy it.
Service::~Service() = default;

// A null database is accepted: the table is not created, and the service can still fetch but has
// nowhere to store.
base::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<db::Database> database, ServiceOptions opts) {
  if (database) {
    auto lease = database->Acquire();
    if (!lease) return base::Fail(base::Wrap(lease.error(), "migrando tabla de tipo de cambio"));
    if (auto st = lease->ExecScript(kSchema); !st)
      return base::Fail(base::Wrap(st.error(), "migrando tabla de tipo de cambio"));
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Service>(new Service(std::move(database), std::move(opts)));
}

// An empty answer counts as a miss, just like a failure. When SUNAT has nothing either, the
// lookup's own error is returned if it failed. If it had merely been empty, the result is an empty
// list and SUNAT's error is dropped.
base::Result<std::vector<Rate>> Service::FetchMonth(const base::Context& ctx, int year, int month) {
  auto primary = fetchMonthPrimary(ctx, year, month);
  if (primary && !primary->empty()) return primary;
  if (auto official = fetchMonthSunatOfficial(ctx, year, month); official && !official->empty()) return official;
  if (!primary) return primary;
  return std::vector<Rate>{};
}

base::Result<std::vector<Rate>> Service::fetchMonthPrimary(const base::Context& ctx, int year, int month) {
  net::Request req;
  req.url = fmt::format("{}?month={:02d}&year={}", lookupURL_, month, year);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "Quorvane/2.0 (Windows NT 10.0)"}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.max_body = kMaxJSONAnswer;
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    // An answer over the limit is reported as one that can't be decoded, not as a failed
    // connection.
    if (resp.error().Is(net::ErrBodyTooLarge()))
      return base::Fail(
          base::Wrap(resp.error(), base::ErrorKind::kUnavailable, "decodificando JSON de tipo de cambio"));
    return base::Fail(base::Wrap(resp.error(), "consultando API SUNAT TC"));
  }
  if (resp->status != 200)
    return base::Fail(net::KindOfStatus(resp->status), fmt::format("API SUNAT respondió HTTP {}", resp->status));

  auto undecodable = [](std::string_view why) {
    return base::Fail(base::ErrorKind::kUnavailable, "decodificando JSON de tipo de cambio: " + std::string(why));
  };
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed) return undecodable(parsed.error().message());
  if (!parsed->is_array()) return undecodable("se esperaba una lista");
  std::vector<Rate> out;
  for (const Json& e : *parsed) {
    if (e.is_null()) continue;
    if (!e.is_object()) return undecodable("se esperaba un objeto por día");
    double compra = 0, venta = 0, precioCompra = 0, precioVenta = 0;
    // moneda and origen are read into ignored just to check their type; their values are not used.
    std::string fecha, ignored;
    if (!textMember(e, "fecha", fecha) || !numberMember(e, "compra", compra) || !numberMember(e, "venta", venta) ||
        !numberMember(e, "precioCompra", precioCompra) || !numberMember(e, "precioVenta", precioVenta) ||
        !textMember(e, "moneda", ignored) || !textMember(e, "origen", ignored))
      return undecodable("tipo de dato inesperado en un día");
    // A missing member was read as 0, so this also covers absent prices. With compra 0 and
    // precioCompra 3.71 the day gets 3.71. A day still lacking either side is skipped, whereas a
    // member of the wrong type fails the whole answer.
    if (!(compra > 0)) compra = precioCompra;
    if (!(venta > 0)) venta = precioVenta;
    if (!(compra > 0) || !(venta > 0)) continue;
    auto d = readDay(fecha, base::kDateISO);
    if (!d) continue;
    out.push_back(rateOf(*d, compra, venta));
  }
  sortByDate(out);
  return out;
}

// Nothing that goes wrong with the query is returned to the caller: a failed request, another
// status, bad JSON or no complete day all lead on to the rate file.
base::Result<std::vector<Rate>> Service::fetchMonthSunatOfficial(const base::Context& ctx, int year, int month) {
  net::Request req;
  req.method = "POST";
  req.url = sunatQueryURL_ + "/cl-at-ittipcam/tcS01Alias/listarTipoCambio";
  // This form counts months from zero, so March 2024 is sent as anio=2024&mes=2.
  req.body = fmt::format("anio={}&mes={}", year, month - 1);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                 {"Accept", "application/json, text/javascript, */*; q=0.01"},
                 {"X-Requested-With", "XMLHttpRequest"},
                 {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}};
  req.max_body = kMaxJSONAnswer;
  if (auto resp = http_->Do(ctx, req); resp && resp->status == 200) {
    auto parsed = base::ParseJSON(resp->body);
    if (parsed && parsed->is_array()) {
      struct Sides {
        double compra = 0, venta = 0;
      };
      // An element of this answer carries one side of a day, so buying and selling are joined here
      // under the ISO date.
      std::map<std::string, std::pair<year_month_day, Sides>> days;
      bool decodes = true;
      for (const Json& e : *parsed) {
        if (e.is_null()) continue;
        std::string fec, val, cod;
        if (!e.is_object() || !textMember(e, "fecPublica", fec) || !textMember(e, "valTipo", val) ||
            !textMember(e, "codTipo", cod)) {
          // One element of the wrong shape discards the whole answer, including the days already
          // gathered.
          decodes = false;
          break;
        }
        auto d = readDay(fec, base::kDateDMYSlash);
        auto v = parseNumber(base::TrimSpace(val));
        if (!d || !v || !(*v > 0)) continue;
        // try_emplace leaves an entry that is already there untouched, so the second side of a day
        // joins the first. A side given twice keeps the later value.
        auto& entry = days.try_emplace(FormatISODate(*d), *d, Sides{}).first->second;
        std::string_view code = base::TrimSpace(cod);
        if (base::EqualFoldASCII(code, "C")) entry.second.compra = *v;
        if (base::EqualFoldASCII(code, "V")) entry.second.venta = *v;
      }
      if (decodes) {
        std::vector<Rate> out;
        for (const auto& [key, entry] : days) {
          // A side never met is still 0, which drops days that have only one price.
          if (entry.second.compra > 0 && entry.second.venta > 0)
            out.push_back(rateOf(entry.first, entry.second.compra, entry.second.venta));
        }
        if (!out.empty()) return out;  // the map keeps them in date order
      }
    }
  }
  return fetchRateFile(ctx, year, month);
}

base::Result<std::vector<Rate>> Service::fetchRateFile(const base::Context& ctx, int year, int month) {
  net::Request req;
  req.url = sunatWebURL_ + "/a/txt/tipoCambio.txt";
  req.max_body = kMaxRateFile;
  // The cut body is still a success, so the first line can be parsed even if more follows it.
  req.truncate_body = true;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200)
    return base::Fail(net::KindOfStatus(resp->status),
                      fmt::format("SUNAT tipoCambio.txt respondió HTTP {}", resp->status));
  auto fields = base::Split(base::TrimSpace(resp->body), "|");
  // Fields after the third are ignored.
  if (fields.size() >= 3) {
    auto d = readDay(fields[0], base::kDateDMYSlash);
    auto compra = parseNumber(base::TrimSpace(fields[1]));
    auto venta = parseNumber(base::TrimSpace(fields[2]));
    // The file holds a single day of its own choosing, so it counts only when that day lies in the
    // asked month. A line for 01/03/2024 answers March 2024 and is refused for February.
    if (d && compra && venta && static_cast<int>(d->year()) == year &&
        static_cast<unsigned>(d->month()) == static_cast<unsigned>(month) && *compra > 0 && *venta > 0)
      return std::vector<Rate>{rateOf(*d, *compra, *venta)};
  }
  return base::Fail(base::ErrorKind::kUnavailable, "sin cotizaciones oficiales devueltas por SUNAT");
}

base::Status Service::SaveRates(const base::Context& ctx, const std::vector<Rate>& rates) {
  if (!db_ || rates.empty()) return base::Ok();
  // Taken before the lease, so a waiting writer does not hold a connection meanwhile.
  base::MutexLock lk(writeMu_);
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  for (const Rate& r : rates) {
    // A failing row returns at once without reaching Commit, and the rows before it are undone
    // with the transaction.
    QV_TRY(tx.Exec(kUpsert, r.Fecha, r.Anio, r.Mes, r.Dia, r.Compra, r.Venta, r.Moneda, r.Origen));
  }
  return tx.Commit();
}

base::Result<std::int64_t> Service::CountMonth(const base::Context& ctx, int year, int month) {
  if (!db_) return base::Fail(noDatabase());
  QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
  QV_ASSIGN_OR_RETURN(auto st,
                      lease.Query("SELECT COUNT(*) FROM tipo_cambio_sunat WHERE anio = ? AND mes = ?", year, month));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  return row ? st.Int(0) : 0;
}

base::Status Service::EnsureMonths(const base::Context& ctx, const std::vector<YearMonth>& months) {
  const year_month now = currentPeruMonth(*clock_);
  for (const YearMonth& m : months) {
    // Impossible months are passed over without an error, as are future ones below.
    if (m.Year <= 0 || m.Month < 1 || m.Month > 12) continue;
    const year_month asked = year(m.Year) / month(static_cast<unsigned>(m.Month));
    if (asked > now) continue;
    auto counted = CountMonth(ctx, m.Year, m.Month);
    // A failed count is treated as an empty month, so it leads to a fetch rather than an error.
    const std::int64_t stored = counted ? *counted : 0;
    if (asked != now && stored >= kCompleteMonthRows) continue;
    auto fetched = FetchMonth(ctx, m.Year, m.Month);
    // A failed save ends the loop, but a failed fetch does so only when the month has no stored
    // rows; otherwise the old rows serve. Months handled earlier keep what they saved.
    if (fetched) {
      if (auto st = SaveRates(ctx, *fetched); !st)
        return base::Fail(base::Wrap(st.error(), fmt::format("guardando TC {:02d}/{}", m.Month, m.Year)));
    } else if (stored == 0) {
      return base::Fail(base::Wrap(fetched.error(), fmt::format("descargando TC {:02d}/{}", m.Month, m.Year)));
    }
  }
  return base::Ok();
}

base::Result<RateTable> Service::GetRatesForMonths(const base::Context& ctx, const std::vector<YearMonth>& months) {
  if (!db_) return base::Fail(noDatabase());
  RateTable out;
  for (const YearMonth& m : months) {
    // The lease is taken anew for each month and declared before the statement, so the statement
    // is destroyed first.
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT fecha, anio, mes, dia, compra, venta, moneda, origen"
                                             " FROM tipo_cambio_sunat WHERE anio = ? AND mes = ?",
                                             m.Year, m.Month));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      Rate r;
      r.Fecha = st.Text(0);
      r.Anio = static_cast<int>(st.Int(1));
      r.Mes = static_cast<int>(st.Int(2));
      r.Dia = static_cast<int>(st.Int(3));
      r.Compra = st.Double(4);
      r.Venta = st.Double(5);
      r.Moneda = st.Text(6);
      r.Origen = st.Text(7);
      const std::string dmy = fmt::format("{:02d}/{:02d}/{:04d}", r.Dia, r.Mes, r.Anio);
      out[dmy] = r;
      // The map finds its slot by r.Fecha before the assignment moves r, and the copy under the
      // other key is already made.
      out[r.Fecha] = std::move(r);
    }
  }
  return out;
}

}  // namespace qv::exchangerate
