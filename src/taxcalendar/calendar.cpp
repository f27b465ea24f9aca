/*
 * Answers when a taxpayer's monthly filings are due, from copies of SUNAT's schedule and of the
 * good-taxpayer register kept in the database. A RUC maps to a schedule group, either by its
 * digits or, if listed in the register, to the good-taxpayer group; the stored date of that group
 * then yields the deadline. Resolve downloads a missing copy while the caller waits, whereas
 * Stored answers from what is there and leaves downloads to one background refresh. That refresh
 * is guarded by refresh_mu_ and slowed by a backoff per copy, while membership_mu_ guards the
 * remembered register answers.
 */
#include "taxcalendar/calendar.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/period.h"
#include "base/strings.h"
#include "base/text.h"

namespace qv::taxcalendar {
namespace {

constexpr std::string_view kScheduleUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/127.0 Safari/537.36";

// IF NOT EXISTS lets NewService run this on every start without touching stored rows. The key of
// tax_calendar allows one date per year, month and group, so replaceYear must delete a year before
// inserting it again.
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

// "YYYY-MM-DD" exactly, as FormatDate stores it.
base::Result<Date> parseStoredDate(std::string_view s) {
  if (auto d = base::ParseCivilDate(s, base::kDateISO | base::kDateAsWritten)) return Date{*d};
  return base::Fail(base::ErrorKind::kInternal, "la fecha " + base::Quote(s) + " no es un día de la forma AAAA-MM-DD");
}

// The year and month of a period of the calendar's years, 2000-2099.
base::Result<std::pair<int, int>> yearMonth(std::string_view period) {
  QV_ASSIGN_OR_RETURN(const base::Period p, base::Period::Read(period, true));
  return std::pair{p.Year(), static_cast<int>(p.Month())};
}

// The SIRE date is not stored: it is worked out here as the last business day before the PDT date.
// A PDT date of Monday 22 July 2024 gives a SIRE date of Friday 19 July.
Deadline makeDeadline(std::string period, bool listed, std::string group, const Entry& e) {
  Deadline d;
  d.Period = std::move(period);
  d.RUCGroup = std::move(group);
  d.PDT = e.PDT;
  d.SIRE = PreviousBusinessDay(e.PDT);
  d.SourceURL = e.SourceURL;
  d.FetchedAt = e.FetchedAt;
  d.Classification = std::string(listed ? kClassGoodTaxpayer : kClassLastDigit);
  return d;
}

// A stored schedule row of the given period and group.
base::Result<Entry> readEntry(const db::Stmt& st, int col, int year, int month, std::string group) {
  // The column col holds the PDT date, followed by the source address and the download time.
  // Queries must select them in that order: get starts at 0, Stored at 1 because its group comes
  // first.
  Entry e;
  e.Year = year;
  e.Month = month;
  e.RUCGroup = std::move(group);
  auto pdt = parseStoredDate(st.Text(col));
  if (!pdt) return base::Fail(base::Wrap(pdt.error(), "fecha oficial almacenada inválida"));
  e.PDT = *pdt;
  e.SourceURL = st.Text(col + 1);
  auto fetched = base::ParseRFC3339(st.Text(col + 2));
  if (!fetched) return base::Fail(base::Wrap(fetched.error(), "fecha de descarga almacenada inválida"));
  e.FetchedAt = *fetched;
  return e;
}

// This and scheduleCopy name the entries of backoff_. Each schedule year has its own, so a failing
// year delays neither the register nor another year.
constexpr std::string_view kRegisterCopy = "padrón";

std::string scheduleCopy(int year) { return "cronograma " + std::to_string(year); }

}  // namespace

// Both %d marks stand for the same year. RefreshYear fills them by text replacement, not by
// printf, so a template with one mark or several works too.
std::string ScheduleURLTemplateAt(std::string_view web_url) {
  return std::string(web_url) + "/orientacion/cronogramas/%d/cObligacionMensual%d.html";
}

std::string RegisterURLAt(std::string_view download_url) {
  return std::string(download_url) + "/descarga/BueCont/BueCont_TXT.zip";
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
      base_url_(std::move(opts.schedule_url_template)),
      padron_url_(std::move(opts.register_url)),
      clock_(opts.clock ? opts.clock : base::SystemClock()) {}

Service::~Service() { Shutdown(); }

// Sets stopped_ before stopping the group, so that RefreshInBackground refuses new work from then
// on. The destructor calls this as well, so it can run a second time after an explicit shutdown.
void Service::Shutdown() {
  {
    base::MutexLock lk(refresh_mu_);
    stopped_ = true;
  }
  // Outside the lock: the refresh takes it to finish.
  refresher_.Stop();
}

// Creates the tables before the service exists, so its queries can rely on them. The lease lives
// in an inner block and is given back before the database handle is moved into the service.
// Without a client, it builds one with a 30-second limit that follows up to 10 redirects.
base::Result<std::shared_ptr<Service>> NewService(const base::Context& ctx, std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<net::HttpClient> client, ServiceOptions opts) {
  if (!db) return base::Fail(base::ErrorKind::kInternal, "base de datos requerida");
  {
    auto lease = db->Acquire(ctx);
    if (!lease) return base::Fail(base::Wrap(lease.error(), "creando cronograma tributario"));
    if (auto st = lease->ExecScript(kSchema); !st)
      return base::Fail(base::Wrap(st.error(), "creando cronograma tributario"));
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

// Checks the period and the RUC first, so bad input costs no query or download. The register must
// be consulted before the schedule, because being listed changes which group's date is read.
base::Result<Deadline> Service::Resolve(const base::Context& ctx, std::string_view ruc, std::string_view period_in) {
  const std::string period(base::TrimSpace(period_in));
  QV_ASSIGN_OR_RETURN(auto ym, yearMonth(period));

  QV_ASSIGN_OR_RETURN(auto group, GroupForRUC(ruc));

  const std::string digits = base::OnlyDigits(ruc);
  auto status = goodTaxpayerStatus(ctx, digits);
  if (!status) return base::Fail(base::Wrap(status.error(), "consultando padrón de Buenos Contribuyentes"));
  // Without a usable register copy the group can't be decided, so the register is downloaded now
  // and the question asked again. A failed download ends the call rather than guessing the
  // last-digit group.
  if (!status->known) {
    if (auto n = RefreshGoodTaxpayers(ctx); !n) {
      return base::Fail(base::Wrap(n.error(), "padrón oficial de Buenos Contribuyentes no disponible"));
    }
    status = goodTaxpayerStatus(ctx, digits);
    if (!status) return base::Fail(base::Wrap(status.error(), "consultando padrón actualizado"));
  }

  const auto [year, month] = ym;
  const std::string use_group(status->listed ? kGroupGoodTaxpayers : group);

  auto entry = get(ctx, year, month, use_group);
  // Only a missing row leads to a download. Other errors, such as an unreadable stored date, are
  // reported below as they are, and so is a row still missing after the refresh.
  if (!entry && entry.error().Is(db::ErrNoRows())) {
    if (auto r = RefreshYear(ctx, year); !r)
      return base::Fail(base::Wrap(r.error(), "cronograma oficial no disponible"));
    entry = get(ctx, year, month, use_group);
  }
  if (!entry) return base::Fail(base::Wrap(entry.error(), "consultando cronograma oficial"));
  return makeDeadline(period, status->listed, use_group, *entry);
}

// listed_ holds only RUCs that were passed to Stored, so the answer is meaningful for those alone;
// another RUC would get its digit group even if it is in the register.
base::Result<std::string_view> StoredPeriod::groupFor(std::string_view ruc) const {
  QV_ASSIGN_OR_RETURN(auto group, GroupForRUC(ruc));
  // Few companies are in the register: most listings find none.
  if (!listed_.empty() && listed_.contains(base::OnlyDigits(ruc))) return kGroupGoodTaxpayers;
  return group;
}

// Reports an invalid RUC first, then a missing register, then a missing schedule. The pointer
// leads into by_group_, so it must not outlive this StoredPeriod; For returns a copy instead.
base::Result<const Deadline*> StoredPeriod::Find(std::string_view ruc) const {
  QV_ASSIGN_OR_RETURN(auto group, groupFor(ruc));
  if (!register_known_)
    return base::Fail(base::ErrorKind::kUnavailable, "padrón oficial de Buenos Contribuyentes no disponible");
  auto it = by_group_.find(group);
  if (it == by_group_.end()) return base::Fail(base::ErrorKind::kUnavailable, "cronograma oficial no disponible");
  return &it->second;
}

base::Result<Deadline> StoredPeriod::For(std::string_view ruc) const {
  QV_ASSIGN_OR_RETURN(const Deadline* d, Find(ruc));
  return *d;
}

// Works from stored data alone and downloads nothing while the caller waits. The result holds one
// slot per asked RUC in the order given, null where no date can be told, and records whether a
// refresh is under way to fill the gaps.
base::Result<StoredPeriod> Service::Stored(const base::Context& ctx, std::string_view period_in,
                                           const std::vector<std::string_view>& rucs) {
  StoredPeriod out;
  out.period_ = std::string(base::TrimSpace(period_in));
  QV_ASSIGN_OR_RETURN(auto ym, yearMonth(out.period_));
  const auto [year, month] = ym;

  // Taken before the copy is read: a refresh that ends meanwhile makes the
  // next listing forget what this one remembers.
  const std::uint64_t generation = register_generation_.load();
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    QV_ASSIGN_OR_RETURN(auto meta,
                        lease.Query("SELECT value FROM tax_calendar_meta WHERE key = ?", kMetaRegisterFetchedAt));
    QV_ASSIGN_OR_RETURN(auto more, meta.Next());
    std::string fetched_text;
    if (more) {
      fetched_text = meta.Text(0);
      auto fetched = base::ParseRFC3339(fetched_text);
      // The copy counts as known only if its time can be read and it is no older than
      // kRegisterFreshness. An old copy is treated like none at all, since a RUC may have been
      // added or removed since.
      out.register_known_ = fetched && now() - *fetched <= kRegisterFreshness;
    }
    meta.Close();

    if (out.register_known_ && !rucs.empty()) {
      // The RUCs not remembered from this copy travel as one JSON array
      // (digits need no escaping): one statement for any count.
      std::vector<std::string> unknown;
      std::string asked = "[";
      {
        base::MutexLock lk(membership_mu_);
        // Remembered answers belong to one copy of the register, named by its stored time and the
        // generation. If either differs they are all dropped, because a RUC's status may have
        // changed.
        if (membership_.FetchedAt != fetched_text || membership_.Generation != generation) {
          membership_ = Membership{fetched_text, generation, {}};
        }
        for (const std::string_view r : rucs) {
          std::string digits = base::OnlyDigits(r);
          // Negative answers are remembered too: a false entry means the RUC is known not to be
          // listed and needs no query.
          if (auto it = membership_.Listed.find(digits); it != membership_.Listed.end()) {
            if (it->second) out.listed_.insert(std::move(digits));
            continue;
          }
          // A size above 1 means something already follows the opening bracket, so the first RUC
          // gets no comma: two RUCs 1 and 2 give ["1","2"].
          if (asked.size() > 1) asked += ',';
          asked += '"';
          asked += digits;
          asked += '"';
          unknown.push_back(std::move(digits));
        }
      }
      asked += ']';
      if (!unknown.empty()) {
        QV_ASSIGN_OR_RETURN(
            auto st,
            lease.Query("SELECT ruc FROM good_taxpayers WHERE ruc IN (SELECT value FROM json_each(?))", asked));
        std::set<std::string, std::less<>> found;
        for (;;) {
          QV_ASSIGN_OR_RETURN(auto row, st.Next());
          if (!row) break;
          found.insert(st.Text(0));
        }
        base::MutexLock lk(membership_mu_);
        // The lock was not held during the query, so another listing may have reset the memory for
        // a newer copy; answers from the old one must not be mixed in. A batch above
        // kMaxRemembered is not remembered, but still counts for this listing.
        if (membership_.FetchedAt == fetched_text && membership_.Generation == generation &&
            unknown.size() <= kMaxRemembered) {
          // When the batch would not fit, the whole memory is cleared instead of picking entries
          // to drop. The forgotten RUCs are simply queried again.
          if (membership_.Listed.size() + unknown.size() > kMaxRemembered) membership_.Listed.clear();
          for (auto& digits : unknown) {
            // Looked up before the string is moved into the map, after which its content can't be
            // relied on.
            const bool listed = found.contains(digits);
            membership_.Listed.insert_or_assign(std::move(digits), listed);
          }
        }
        // merge takes the elements out of found, so it has to come after the loop that still
        // searches it.
        out.listed_.merge(found);
      }
    }

    QV_ASSIGN_OR_RETURN(
        auto st,
        lease.Query("SELECT ruc_group, pdt_date, source_url, fetched_at FROM tax_calendar WHERE year = ? AND month = ?",
                    year, month));
    for (;;) {
      QV_ASSIGN_OR_RETURN(auto row, st.Next());
      if (!row) break;
      std::string group = st.Text(0);
      auto e = readEntry(st, 1, year, month, group);
      // One unreadable row fails the whole listing, even if none of the asked RUCs belongs to its
      // group.
      if (!e) return base::Fail(base::Wrap(e.error(), "consultando cronograma oficial"));
      // The dates of a group are worked out once, whatever its number of RUCs.
      Deadline d = makeDeadline(out.period_, group == kGroupGoodTaxpayers, group, *e);
      out.by_group_.emplace(std::move(group), std::move(d));
    }
  }

  // Each asked RUC's dates, once; whatever the stored copies lack is
  // fetched behind the listing's back.
  bool year_missing = false;
  out.asked_.reserve(rucs.size());
  for (const std::string_view r : rucs) {
    const Deadline* d = nullptr;
    // An invalid RUC leaves d null without marking the year as missing, since no download could
    // help it.
    if (auto use = out.groupFor(r)) {
      if (auto it = out.by_group_.find(*use); it != out.by_group_.end()) {
        d = &it->second;
      } else {
        year_missing = true;
      }
    }
    // With no usable register a listed company would be given the last-digit date, which may be
    // wrong, so every slot stays null.
    out.asked_.push_back(out.register_known_ ? d : nullptr);
  }
  if (!out.register_known_ || year_missing) {
    // Year 0 means no schedule is wanted. The range is the one RefreshYear accepts, so a period in
    // 2019 starts no download that is bound to be refused.
    out.refreshing_ =
        RefreshInBackground(!out.register_known_, year_missing && year >= 2020 && year <= 2100 ? year : 0);
  }
  return out;
}

// The caller must hold refresh_mu_. A copy without an entry has not failed since its last success,
// so it may be tried at once.
bool Service::mayTryLocked(const std::string& what) const {
  auto it = backoff_.find(what);
  return it == backoff_.end() || now() >= it->second.retry_at;
}

void Service::noteOutcome(const std::string& what, const base::Status& st) {
  base::MutexLock lk(refresh_mu_);
  if (st) {
    backoff_.erase(what);
    return;
  }
  // The first failure creates the entry with a wait of zero, which the next line turns into the
  // minimum. Later failures double it, so the waits run 1, 2, 4 times the minimum until
  // kRefreshBackoffMax caps them; one success erases the entry.
  Backoff& b = backoff_[what];
  b.wait = b.wait.count() == 0 ? std::chrono::seconds(kRefreshBackoffMin)
                               : std::min<std::chrono::seconds>(b.wait * 2, kRefreshBackoffMax);
  b.retry_at = now() + b.wait;
}

// Returns true when a refresh is running or was started, and false when stopped, when nothing may
// be tried yet or when the start is refused. A request made during a running refresh is not
// queued, so a later listing has to ask again for what is still missing.
bool Service::RefreshInBackground(bool good_taxpayers, int year) {
  {
    base::MutexLock lk(refresh_mu_);
    if (stopped_) return false;
    if (refreshing_) return true;
    good_taxpayers = good_taxpayers && mayTryLocked(std::string(kRegisterCopy));
    if (year != 0 && !mayTryLocked(scheduleCopy(year))) year = 0;
    if (!good_taxpayers && year == 0) return false;
    // Set before the lock is released, so that a second caller sees a refresh under way and
    // doesn't start its own.
    refreshing_ = true;
  }
  // Started with no lock held: the group joins the previous, ended refresh
  // here. A shutdown in between refuses the start.
  if (refresher_.Start([this, good_taxpayers, year](std::stop_token stop) { runRefresh(stop, good_taxpayers, year); }))
    return true;
  // The start was refused, so runRefresh won't clear the flag; it is undone here and waiters are
  // woken, or they would wait for a refresh that doesn't exist.
  base::MutexLock lk(refresh_mu_);
  refreshing_ = false;
  refresh_idle_.NotifyAll();
  return false;
}

void Service::runRefresh(std::stop_token stop, bool good_taxpayers, int year) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Passes a stop request on to the context, so a shutdown can interrupt a download instead of
  // waiting for it to finish.
  std::stop_callback on_stop(stop, [c = cancel] { c(); });
  if (good_taxpayers) {
    auto n = RefreshGoodTaxpayers(ctx);
    if (!n) base::Log("Padrón de Buenos Contribuyentes no actualizado: " + n.error().message());
    noteOutcome(std::string(kRegisterCopy), n ? base::Ok() : base::Status(base::Fail(n.error())));
  }
  // A failed register download doesn't prevent the schedule's, but a cancelled context does.
  if (year != 0 && !ctx.Done()) {
    auto r = RefreshYear(ctx, year);
    if (!r) base::Log("Cronograma SUNAT " + std::to_string(year) + " no actualizado: " + r.error().message());
    noteOutcome(scheduleCopy(year), r ? base::Ok() : base::Status(base::Fail(r.error())));
  }
  {
    base::MutexLock lk(refresh_mu_);
    refreshing_ = false;
  }
  refresh_idle_.NotifyAll();
  cancel();
}

// Waits for the flag to clear, not for the thread to end, so the refresh may still be on its last
// lines when this returns.
bool Service::WaitRefreshIdle(std::chrono::milliseconds bound) {
  base::MutexLock lk(refresh_mu_);
  return refresh_idle_.WaitFor(refresh_mu_, bound, [&]() QV_REQUIRES(refresh_mu_) { return !refreshing_; });
}

// The stored year is replaced only after the page has been downloaded, checked and parsed, so a
// failure in those steps leaves the previous dates in place. For 2025 the default template's path
// ends in /2025/cObligacionMensual2025.html.
base::Result<std::vector<Entry>> Service::RefreshYear(const base::Context& ctx, int year) {
  if (year < 2020 || year > 2100) return base::Fail(base::ErrorKind::kInvalidInput, "año fuera de rango");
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
    // The client's size error gets the same kind and message as the check on the received body
    // below.
    if (res.error().Is(net::ErrBodyTooLarge()))
      return base::Fail(base::ErrorKind::kTooLarge, "la página del cronograma supera el límite permitido");
    return base::Fail(base::Wrap(res.error(), "descargando cronograma SUNAT " + std::to_string(year)));
  }
  if (res->status != 200)
    return base::Fail(net::KindOfStatus(res->status), "SUNAT respondió HTTP " + std::to_string(res->status));
  if (res->body.size() > kMaxSchedulePage)
    return base::Fail(base::ErrorKind::kTooLarge, "la página del cronograma supera el límite permitido");

  auto entries = ParseHTML(ctx, res->body, year, url, now());
  if (!entries) return entries;
  QV_TRY(replaceYear(ctx, year, *entries));
  return entries;
}

// The delete and the inserts share one transaction, so the new dates replace the old ones only at
// Commit. Two entries for the same month and group would break the primary key and fail the
// update. An empty list just removes the year's rows.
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
    // One prepared statement serves every row, so it is reset before new values are bound.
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
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(
      auto st,
      lease.Query(
          "SELECT pdt_date, source_url, fetched_at FROM tax_calendar WHERE year = ? AND month = ? AND ruc_group = ?",
          year, month, group));
  QV_ASSIGN_OR_RETURN(auto more, st.Next());
  // A distinct error for "no such row" is what lets Resolve tell a schedule not yet downloaded
  // from a failing database.
  if (!more) return base::Fail(db::ErrNoRows());
  return readEntry(st, 0, year, month, std::string(group));
}

}  // namespace qv::taxcalendar
