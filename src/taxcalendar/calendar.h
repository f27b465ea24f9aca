#pragma once
// SUNAT's monthly due-date calendar: for a company's RUC and a tax period,
// the day the monthly declaration (PDT) is due and the day by which the SIRE
// registers are due. The official schedule (one HTML page per year) is
// downloaded on first need and kept in the shared database; the
// good-taxpayer register decides which RUCs follow the dates of their own
// group.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "db/db.h"
#include "net/http_client.h"

namespace qv::taxcalendar {

using Date = std::chrono::year_month_day;

inline constexpr std::string_view kGroupGoodTaxpayers = "BUENOS CONTRIBUYENTES y UESP";
inline constexpr std::string_view kClassGoodTaxpayer = "BUEN CONTRIBUYENTE / UESP";
inline constexpr std::string_view kClassLastDigit = "ÚLTIMO DÍGITO DEL RUC";
inline constexpr std::string_view kMetaRegisterFetchedAt = "good_taxpayers_fetched_at";

// Size limits of what SUNAT sends.
inline constexpr size_t kMaxSchedulePage = 4u << 20;
inline constexpr size_t kMaxRegisterDownload = 32u << 20;
inline constexpr size_t kMaxRegisterText = 128u << 20;
// A register copy older than this is unknown and is downloaded again.
inline constexpr std::chrono::hours kRegisterFreshness{720};

// The addresses on SUNAT's public web site (net::Host::kSunatWeb) and its
// downloads (net::Host::kSunatDownload). The schedule template holds "%d"
// where the year goes (twice).
std::string ScheduleURLTemplateAt(std::string_view web_url);
std::string RegisterURLAt(std::string_view download_url);

// One parsed schedule date.
struct Entry {
  int Year = 0;   // of the tax period
  int Month = 0;  // of the tax period, 1..12
  std::string RUCGroup;
  Date PDT;
  std::string SourceURL;
  base::SysTime FetchedAt;
};

// The answer of Resolve.
struct Deadline {
  std::string Period;  // "YYYYMM" as asked, trimmed
  std::string RUCGroup;
  Date PDT;   // due date of the declaration
  Date SIRE;  // business day before PDT
  std::string SourceURL;
  base::SysTime FetchedAt;
  std::string Classification;
};
// {period, ruc_group, pdt, sire, source_url, fetched_at, classification};
// dates as RFC 3339 instants at midnight UTC.
base::Json ToJSON(const Deadline& d);

// One row of the good-taxpayer register.
struct GoodTaxpayer {
  std::string RUC;  // 11 digits
  std::string BusinessName;
  std::string EffectiveFrom;
  std::string Resolution;  // empty when the line has none
};

// What the register copy says about a RUC.
struct RegisterStatus {
  bool listed = false;
  bool known = false;  // false: no copy, or older than 30 days
};

// The due dates of one period as stored, read at once for many RUCs (the
// company listing) without downloading anything.
class StoredPeriod {
 public:
  // The due dates of ruc from the stored copies; an error when they cannot
  // tell (no fresh register copy, schedule of the period not stored, bad RUC).
  base::Result<Deadline> For(std::string_view ruc) const;
  // As For, without a copy: the answer lives as long as this object, and
  // every RUC of one group gets the same one.
  base::Result<const Deadline*> Find(std::string_view ruc) const;
  // What Find answers for the i-th RUC Service::Stored was asked about,
  // worked out there: null where Find fails.
  const Deadline* Asked(size_t i) const { return i < asked_.size() ? asked_[i] : nullptr; }
  // True when the stored copies lacked something the asked RUCs need and a
  // background refresh is fetching it: asking again soon may give the dates.
  bool Refreshing() const { return refreshing_; }

 private:
  friend class Service;
  std::string period_;
  bool register_known_ = false;
  bool refreshing_ = false;
  std::set<std::string, std::less<>> listed_;              // asked RUCs found in the register
  std::map<std::string, Deadline, std::less<>> by_group_;  // the period's due dates per schedule row
  std::vector<const Deadline*> asked_;                     // into by_group_, one per asked RUC

  // The schedule group whose dates apply to ruc.
  base::Result<std::string_view> groupFor(std::string_view ruc) const;
};

// Refreshes of the stored copies that the listing asks for run in the
// background, one at a time; a failed one is not tried again before this
// back-off, doubled on each failure up to the maximum.
inline constexpr std::chrono::minutes kRefreshBackoffMin{1};
inline constexpr std::chrono::minutes kRefreshBackoffMax{60};

struct ServiceOptions {
  // The addresses, as ScheduleURLTemplateAt and RegisterURLAt give them.
  std::string schedule_url_template;
  std::string register_url;
  // Null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

class Service {
 public:
  // Resolves the due dates of a RUC for a period "YYYYMM".
  base::Result<Deadline> Resolve(const base::Context& ctx, std::string_view ruc, std::string_view period);
  // Downloads, parses and stores the schedule of one year (2020..2100).
  base::Result<std::vector<Entry>> RefreshYear(const base::Context& ctx, int year);
  // Downloads the register and replaces the copy; answers the rows written.
  base::Result<std::int64_t> RefreshGoodTaxpayers(const base::Context& ctx);
  // Answers from the copy, without downloading. ruc holds digits only.
  base::Result<RegisterStatus> goodTaxpayerStatus(const base::Context& ctx, std::string_view ruc);

  // The stored due dates of period "YYYYMM" for the given RUCs, in a fixed
  // number of statements whatever their count. What is missing or stale is
  // refreshed in the background (RefreshInBackground); this never waits on
  // the network.
  base::Result<StoredPeriod> Stored(const base::Context& ctx, std::string_view period,
                                    const std::vector<std::string_view>& rucs);
  // Starts a background download of the register and/or the schedule of
  // year (0: none), unless one is already running or the last failure of
  // that copy is within its back-off. True when a refresh is running on
  // return (this one or an earlier one).
  bool RefreshInBackground(bool good_taxpayers, int year);
  // Waits up to bound for a running background refresh; true when idle.
  bool WaitRefreshIdle(std::chrono::milliseconds bound);
  // Cancels a running background refresh and waits for it to end; later
  // refreshes are not started. Called before the database closes, since a
  // refresh writes to it.
  void Shutdown();

  Service(std::shared_ptr<db::Database> db, std::shared_ptr<net::HttpClient> client, ServiceOptions opts);
  ~Service();  // Shutdown
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  struct Backoff {
    base::SysTime retry_at{};
    std::chrono::seconds wait{0};
  };
  void runRefresh(std::stop_token stop, bool good_taxpayers, int year);
  void noteOutcome(const std::string& what, const base::Status& st);
  bool mayTryLocked(const std::string& what) const QV_REQUIRES(refresh_mu_);

  base::Result<Entry> get(const base::Context& ctx, int year, int month, std::string_view group);
  base::Status replaceYear(const base::Context& ctx, int year, const std::vector<Entry>& entries);
  base::SysTime now() const { return clock_->Now(); }

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<net::HttpClient> client_;
  std::string base_url_;
  std::string padron_url_;
  std::shared_ptr<base::Clock> clock_;

  // The register membership of the RUCs listings asked for, as the copy
  // fetched at FetchedAt says (and as it stood at this process's refresh
  // number Generation): a listing asks the database only about RUCs not
  // seen since the copy last changed. Bounded by kMaxRemembered.
  struct Membership {
    std::string FetchedAt;
    std::uint64_t Generation = 0;
    std::unordered_map<std::string, bool> Listed;
  };
  static constexpr size_t kMaxRemembered = 20000;  // about 2 MB
  base::Mutex membership_mu_;                      // never held across a statement
  Membership membership_ QV_GUARDED_BY(membership_mu_);
  std::atomic<std::uint64_t> register_generation_{0};  // replaced copies of the register

  base::Mutex refresh_mu_;
  base::CondVar refresh_idle_;
  bool refreshing_ QV_GUARDED_BY(refresh_mu_) = false;
  bool stopped_ QV_GUARDED_BY(refresh_mu_) = false;                    // Shutdown: no refresh starts any more
  std::map<std::string, Backoff> backoff_ QV_GUARDED_BY(refresh_mu_);  // by copy: "padron", "cronograma 2025"
  base::TaskGroup refresher_;                                          // last member: stopped and joined first
};

// Creates the calendar's tables when missing. client may be null: a client
// limited to 30 seconds per request that follows up to 10 redirects.
// Errors: "base de datos requerida", "creando cronograma tributario: %w".
base::Result<std::shared_ptr<Service>> NewService(const base::Context& ctx, std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<net::HttpClient> client, ServiceOptions opts = {});

// The last-digit group of a RUC: "0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9".
base::Result<std::string_view> GroupForRUC(std::string_view ruc);

// Parses a schedule page of the given year. A page past the parser's caps
// (start tags, nodes, nesting depth) is refused; the time limit of ctx is
// looked at before and after parsing and along every walk.
base::Result<std::vector<Entry>> ParseHTML(const base::Context& ctx, std::string_view page, int year,
                                           std::string_view source_url, base::SysTime fetched_at);
base::Result<std::vector<Entry>> ParseHTML(std::string_view page, int year, std::string_view source_url,
                                           base::SysTime fetched_at);
// Reads one date cell of the row of period year/month; dates before the
// period month fall in the next year.
base::Result<Date> parseSUNATDate(std::string_view text, int year, int month);

// Reads the register archive: the first ".txt" entry, Windows-1252 text,
// "|"-separated lines.
base::Result<std::vector<GoodTaxpayer>> parseGoodTaxpayers(std::string_view archive);

// Business days: Saturdays, Sundays and Peru's public holidays are not.
Date PreviousBusinessDay(Date d);
bool isPeruHoliday(Date d);
Date easterSunday(int year);

// Text helpers of the schedule parser (exposed for tests).
std::string normalizeText(std::string_view s);
std::string normalizeGroup(std::string_view header);
int monthFromText(std::string_view s);
// Windows-1252 bytes to UTF-8.
std::string DecodeWindows1252(std::string_view s);

// "YYYY-MM-DD"
std::string FormatDate(Date d);

}  // namespace qv::taxcalendar
