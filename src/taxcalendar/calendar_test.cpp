/*
 * Runs the calendar service against a scripted HTTP server, a database in a temporary directory
 * and a clock that moves only when a test advances it. The fixture scripts one schedule page for
 * 2025 and a register with a single RUC, 20100047213, so a test that needs other content scripts
 * the same path again before the next download. Results are checked from three sides: the returned
 * value or error text, the rows left in the tables, and the number of requests the server saw.
 * Request counts tell an answer from the stored copies apart from a new download. The last test
 * needs no fixture and covers the configurable addresses and the required database.
 */
#include "taxcalendar/calendar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/fake_server.h"
#include "net/hosts.h"
#include "support/zip_fixture.h"

namespace qv::taxcalendar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The year appears twice because the service fills both "%d" places of the schedule template. Only
// requests for 2025 reach this path; another year gives a different one.
constexpr std::string_view kSchedulePath = "/orientacion/cronogramas/2025/cObligacionMensual2025.html";
constexpr std::string_view kRegisterPath = "/descarga/BueCont/BueCont_TXT.zip";

Date D(int y, unsigned m, unsigned d) { return Date{year(y), month(m), day(d)}; }

// Reads from the source tree, so the tests don't depend on the working directory. Binary mode
// keeps the bytes as they are, and a file that cannot be opened gives an empty string rather than
// an error here.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/taxcalendar/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entry name ends in ".txt" because the register parser picks its entry by that suffix. Lines
// have the form RUC|name|date|resolution.
std::string registerZip(const std::string& lines) { return testing::MakeZip({{"BueCont.txt", lines}}); }

// Leaves the status at the fake's default, which the service has to see as 200 for the download to
// count as a success.
fakes::FakeResponse ok(std::string body, std::string type) {
  fakes::FakeResponse r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}
fakes::FakeResponse status(int code) {
  fakes::FakeResponse r;
  r.status = code;
  r.body = "error";
  r.content_type = "text/plain";
  return r;
}

// Gives each test its own directory, database, server and service. The service keeps the fake
// clock through a shared pointer, so advancing clock_ ages the stored copies without waiting.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests apart. What an
    // earlier process with the same id left behind is removed before the directory is created.
    dir_ = fs::temp_directory_path() / ("qv-cal-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = db::Database::Open((dir_ / "quorvane.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // 1767225600 seconds is 2026-01-01T00:00:00Z, the fetched_at that the JSON check expects.
    clock_ = std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1767225600)));
    srv_.Script("GET", std::string(kSchedulePath), {ok(readFixture("cronograma_2025.html"), "text/html")});
    srv_.Script("GET", std::string(kRegisterPath),
                {ok(registerZip("20100047213|BUEN CONTRIBUYENTE SAC|01/01/2024|R\n"), "application/zip")});
    // The null client makes NewService build its own, so requests really travel over HTTP to the
    // fake server. Both addresses point there and nothing goes to SUNAT.
    auto svc =
        NewService(base::Context::Background(), db_, nullptr,
                   {.schedule_url_template = srv_.URL() + "/orientacion/cronogramas/%d/cObligacionMensual%d.html",
                    .register_url = srv_.URL() + std::string(kRegisterPath),
                    .clock = clock_});
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }
  void TearDown() override {
    // The service goes first because its destructor ends a background refresh, which writes to the
    // database. TearDown also runs when SetUp failed an assertion, hence the check that db_ was
    // set.
    svc_.reset();
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }
  // For queries that give one row with one integer, such as count(*). It uses EXPECT because
  // ASSERT needs a function that returns void.
  std::int64_t count(const std::string& sql) {
    auto lease = db_->Acquire();
    auto st = lease->Query(sql);
    EXPECT_TRUE(st->Next().value_or(false));
    return st->Int(0);
  }
  base::Context ctx() { return base::Context::Background(); }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<base::FakeClock> clock_;
  fakes::FakeServer srv_;
  std::shared_ptr<Service> svc_;
};

TEST_F(CalendarTest, ResolvesLastDigitAndGoodTaxpayers) {
  // The RUC ends in 3 and is not in the register, so it follows group "2 y 3". The spaces around
  // the period must be trimmed. 18 August 2025 is a Monday, so the business day before it is
  // Friday the 15th.
  auto d = svc_->Resolve(ctx(), "20100047223", " 202507 ");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Period, "202507");
  EXPECT_EQ(d->RUCGroup, "2 y 3");
  EXPECT_EQ(d->PDT, D(2025, 8, 18));
  EXPECT_EQ(d->SIRE, D(2025, 8, 15));
  EXPECT_EQ(d->Classification, kClassLastDigit);
  // Compares the whole text, which fixes the key order and the midnight UTC form of the dates
  // along with the values.
  EXPECT_EQ(base::EncodeJSON(ToJSON(*d)),
            R"({"period":"202507","ruc_group":"2 y 3","pdt":"2025-08-18T00:00:00Z","sire":"2025-08-15T00:00:00Z",)"
            R"("source_url":")" +
                srv_.URL() + std::string(kSchedulePath) +
                R"(","fetched_at":"2026-01-01T00:00:00Z","classification":"ÚLTIMO DÍGITO DEL RUC"})");

  // The same digit, listed in the register.
  d = svc_->Resolve(ctx(), "20-10004721-3", "202512");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->RUCGroup, kGroupGoodTaxpayers);
  EXPECT_EQ(d->Classification, kClassGoodTaxpayer);
  // The December 2025 row holds a January date. January comes before the period's month, so the
  // date belongs to 2026.
  EXPECT_EQ(d->PDT, D(2026, 1, 24));
  EXPECT_EQ(d->SIRE, D(2026, 1, 23));

  // One download each; later answers come from the database.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc_->Resolve(ctx(), "20100047210", "202501"));
  EXPECT_EQ(srv_.Count("GET", kSchedulePath), 1u);
  EXPECT_EQ(srv_.Count("GET", kRegisterPath), 1u);
  // Twelve months by seven groups: the six last-digit groups and the good taxpayers.
  EXPECT_EQ(count("SELECT count(*) FROM tax_calendar WHERE year = 2025"), 84);

  // The two downloads identify themselves differently: the schedule is asked for with browser-like
  // headers, the register with its own user agent.
  for (const auto& r : srv_.Received()) {
    if (r.path == kSchedulePath) {
      EXPECT_EQ(r.Header("User-Agent"),
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/127.0 Safari/537.36");
      EXPECT_EQ(r.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
      EXPECT_EQ(r.Header("Accept-Language"), "es-PE,es;q=0.9");
    } else {
      EXPECT_EQ(r.Header("User-Agent"), "Mozilla/5.0 (compatible; VantrelCPE/1.0)");
    }
  }
}

TEST_F(CalendarTest, RefusesBadPeriodsAndRUCs) {
  // Covers month 13 and month 00, a year that is too early, a dash, an empty text, eight digits
  // and full-width digits. The last are digits in Unicode but not ASCII, and must not be accepted
  // as "202507".
  for (std::string p : {"202513", "199912", "2025-07", "", "202500", "21000101", "２０２５０７"}) {
    auto d = svc_->Resolve(ctx(), "20100047213", p);
    ASSERT_FALSE(d) << p;
    EXPECT_EQ(d.error().message(), "el periodo debe tener formato AAAAMM") << p;
  }
  for (std::string r : {"2010004721", "201000472133"}) {
    auto d = svc_->Resolve(ctx(), r, "202507");
    ASSERT_FALSE(d) << r;
    EXPECT_EQ(d.error().message(), "el RUC debe tener 11 dígitos") << r;
  }
  // Input is checked before anything is downloaded, so bad calls cost no request.
  EXPECT_TRUE(srv_.Received().empty());
}

TEST_F(CalendarTest, RegisterFreshness) {
  ASSERT_TRUE(svc_->Resolve(ctx(), "20100047213", "202507"));
  ASSERT_EQ(srv_.Count("GET", kRegisterPath), 1u);

  // The age limit is inclusive: a copy is stale only when its age is greater than 720 hours.
  clock_->Advance(720h);  // exactly 30 days: still fresh
  ASSERT_TRUE(svc_->Resolve(ctx(), "20100047213", "202507"));
  EXPECT_EQ(srv_.Count("GET", kRegisterPath), 1u);

  // One second more: downloaded again before answering. The new register no
  // longer lists the RUC.
  srv_.Script("GET", std::string(kRegisterPath),
              {ok(registerZip("20999999999|OTRA|01/01/2025|R\n"), "application/zip")});
  clock_->Advance(1s);
  auto d = svc_->Resolve(ctx(), "20100047213", "202507");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(srv_.Count("GET", kRegisterPath), 2u);
  // No longer listed, the RUC falls back to its last digit, 3. The single row counted next shows
  // that the new register replaced the old one instead of being merged with it.
  EXPECT_EQ(d->RUCGroup, "2 y 3");
  EXPECT_EQ(count("SELECT count(*) FROM good_taxpayers"), 1);
}

TEST_F(CalendarTest, RegisterFailuresKeepTheCopy) {
  // Stores a good copy first, so that each failure below has something it could destroy.
  ASSERT_EQ(*svc_->RefreshGoodTaxpayers(ctx()), 1);

  struct Case {
    const char* name;
    fakes::FakeResponse answer;
    std::string want;
  } cases[] = {
      {"no text entry", ok(testing::MakeZip({{"padron.csv", "20100047218|X|Y\n"}}), "application/zip"),
       "el ZIP del padrón no contiene un archivo TXT"},
      {"no valid RUC", ok(registerZip("RUC|NOMBRE|FECHA\n"), "application/zip"),
       "el padrón oficial no contiene RUC válidos"},
      {"HTTP 503", status(503), "SUNAT respondió HTTP 503 al descargar el padrón"},
  };
  // The same row must survive each failure, whether the archive lacks a text entry, its only line
  // is a header without digits, or the server refuses the request.
  for (auto& c : cases) {
    srv_.Script("GET", std::string(kRegisterPath), {c.answer});
    auto n = svc_->RefreshGoodTaxpayers(ctx());
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.want) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM good_taxpayers WHERE ruc = '20100047213'"), 1) << c.name;
  }

  // With the copy expired, every RUC fails while the register cannot be had.
  clock_->Advance(721h);
  auto d = svc_->Resolve(ctx(), "20100047210", "202507");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "padrón oficial de Buenos Contribuyentes no disponible: SUNAT respondió HTTP 503 al descargar el padrón");
}

TEST_F(CalendarTest, IncompleteScheduleKeepsTheStoredYear) {
  // The complete 84-date year is stored first, so the refused page below has rows it must leave
  // alone.
  ASSERT_EQ(svc_->RefreshYear(ctx(), 2025)->size(), 84u);

  // Eleven months of six groups.
  std::string page = "<table><tr><td>PERIODO TRIBUTARIO</td><td>ULTIMO DIGITO DEL RUC</td></tr><tr>";
  for (const char* g : {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9"}) page += std::string("<td>") + g + "</td>";
  page += "</tr>";
  for (const char* m : {"Enero", "Febrero", "Marzo", "Abril", "Mayo", "Junio", "Julio", "Agosto", "Setiembre",
                        "Octubre", "Noviembre"}) {
    page += std::string("<tr><td>") + m + "</td>";
    for (int g = 0; g < 6; ++g) page += "<td>28 Dic</td>";
    page += "</tr>";
  }
  page += "</table>";
  // Eleven rows of six dates make 66, below the minimum of 72, which is twelve months of six
  // groups.
  srv_.Script("GET", std::string(kSchedulePath), {ok(page, "text/html")});
  auto r = svc_->RefreshYear(ctx(), 2025);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cronograma incompleto: se esperaban al menos 72 fechas y se obtuvieron 66");
  EXPECT_EQ(count("SELECT count(*) FROM tax_calendar WHERE year = 2025"), 84);
  // The refused page held only 28 December, so a single row with that date would mean that part of
  // it had been written.
  EXPECT_EQ(count("SELECT count(*) FROM tax_calendar WHERE pdt_date = '2025-12-28'"), 0);
}

TEST_F(CalendarTest, ScheduleDownloadFailures) {
  // The years just outside 2020..2100 on either side; both are refused before a request is sent.
  for (int y : {2019, 2101}) {
    auto r = svc_->RefreshYear(ctx(), y);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "año fuera de rango");
  }
  EXPECT_TRUE(srv_.Received().empty());

  srv_.Script("GET", std::string(kSchedulePath), {status(404)});
  // Resolve puts its own text before the download error, while the direct RefreshYear calls below
  // return the error without it.
  auto d = svc_->Resolve(ctx(), "20100047210", "202503");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "cronograma oficial no disponible: SUNAT respondió HTTP 404");

  // One byte over the limit is enough to refuse the page.
  srv_.Script("GET", std::string(kSchedulePath), {ok(std::string(kMaxSchedulePage + 1, ' '), "text/html")});
  auto r = svc_->RefreshYear(ctx(), 2025);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "la página del cronograma supera el límite permitido");

  // This answer is both a 503 and too large. The status has to win, since it says more about what
  // went wrong than the size of an error page.
  srv_.Script("GET", std::string(kSchedulePath),
              {fakes::FakeResponse{503, {}, std::string(kMaxSchedulePage + 1, ' '), "text/html"}});
  r = svc_->RefreshYear(ctx(), 2025);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SUNAT respondió HTTP 503");
}

TEST_F(CalendarTest, MissingGroupDownloadsOnceMore) {
  // A page without the good-taxpayer column: a listed RUC finds no row.
  std::string page = "<table><tr><td>PERIODO TRIBUTARIO</td><td>ULTIMO DIGITO DEL RUC</td></tr><tr>";
  for (const char* g : {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9"}) page += std::string("<td>") + g + "</td>";
  page += "</tr>";
  for (const char* m : {"Enero", "Febrero", "Marzo", "Abril", "Mayo", "Junio", "Julio", "Agosto", "Setiembre",
                        "Octubre", "Noviembre", "Diciembre"}) {
    page += std::string("<tr><td>") + m + "</td>";
    for (int g = 0; g < 6; ++g) page += "<td>20 Dic</td>";
    page += "</tr>";
  }
  page += "</table>";
  srv_.Script("GET", std::string(kSchedulePath), {ok(page, "text/html")});
  // Twelve months of six groups give exactly 72 dates, so the page is accepted although it has no
  // good-taxpayer column.
  ASSERT_TRUE(svc_->RefreshYear(ctx(), 2025));
  auto d = svc_->Resolve(ctx(), "20100047213", "202507");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "consultando cronograma oficial: sql: no rows in result set");
  // One download from RefreshYear and one from Resolve after it found no row. The second page
  // lacks the group as well, and Resolve then gives up instead of trying again.
  EXPECT_EQ(srv_.Count("GET", kSchedulePath), 2u);
}

TEST_F(CalendarTest, StoredRowsReadBack) {
  {
    // Rows are written directly because the parser would not produce such values: January has an
    // impossible date, February a download time that is not a timestamp, and March is valid. The
    // block ends the lease before Resolve uses the database.
    auto lease = db_->Acquire();
    ASSERT_TRUE(
        lease->Exec("INSERT INTO tax_calendar (year, month, ruc_group, pdt_date, source_url, fetched_at) VALUES (2030, "
                    "1, '0', ?, 'u', ?)",
                    "2030-02-30", "2029-12-01T10:00:00.5Z"));
    ASSERT_TRUE(
        lease->Exec("INSERT INTO tax_calendar (year, month, ruc_group, pdt_date, source_url, fetched_at) VALUES (2030, "
                    "2, '0', ?, 'u', ?)",
                    "2030-03-14", "ayer"));
    ASSERT_TRUE(
        lease->Exec("INSERT INTO tax_calendar (year, month, ruc_group, pdt_date, source_url, fetched_at) VALUES (2030, "
                    "3, '0', ?, 'u', ?)",
                    "2030-04-15", "2029-12-01T10:00:00.5Z"));
  }
  auto d = svc_->Resolve(ctx(), "20100047210", "203001");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("consultando cronograma oficial: fecha oficial almacenada inválida: "))
      << d.error().message();
  d = svc_->Resolve(ctx(), "20100047210", "203002");
  ASSERT_FALSE(d);
  EXPECT_TRUE(
      d.error().message().starts_with("consultando cronograma oficial: fecha de descarga almacenada inválida: "))
      << d.error().message();
  d = svc_->Resolve(ctx(), "20100047210", "203003");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->PDT, D(2030, 4, 15));
  EXPECT_EQ(d->SIRE, D(2030, 4, 12));  // Monday 15 April: back over the weekend
  // The half second must survive being stored and read back.
  EXPECT_EQ(base::FormatRFC3339Nano(d->FetchedAt, base::Zone::kUTC), "2029-12-01T10:00:00.5Z");
  EXPECT_EQ(srv_.Count("GET", kSchedulePath), 0u);  // stored rows are never refreshed by Resolve
}

// Shutdown ends a refresh under way and joins it, so nothing writes to the
// database once it returns; no refresh starts after it.
TEST_F(CalendarTest, ShutdownJoinsTheBackgroundRefresh) {
  std::promise<void> arrived;
  // A promise can be set only once, so the flag guards against a repeated request. It is held by
  // shared pointer because a once_flag cannot be copied, while the handler that captures it may
  // be.
  auto arrivedOnce = std::make_shared<std::once_flag>();
  srv_.Handle("GET", std::string(kRegisterPath), [&arrived, arrivedOnce](const fakes::FakeRequest&) {
    std::call_once(*arrivedOnce, [&] { arrived.set_value(); });
    fakes::FakeResponse r = ok(registerZip("20100047213|BUEN CONTRIBUYENTE SAC|01/01/2024|R\n"), "application/zip");
    // Longer than the 10 seconds the test waits for the request to arrive, so the download is
    // still under way when Shutdown is called.
    r.delay = 30s;
    return r;
  });
  svc_->RefreshInBackground(true, 0);
  // Without this wait Shutdown could run before the request was sent, and the test would not cover
  // cancelling a running download.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  svc_->Shutdown();
  // A bound of zero asks for the state right now: Shutdown must already have waited for the
  // refresh to end.
  EXPECT_TRUE(svc_->WaitRefreshIdle(0ms));
  EXPECT_EQ(count("SELECT count(*) FROM good_taxpayers"), 0);
  ASSERT_TRUE(db_->Close());

  // The database is closed by now, so a refresh that still started would work on a closed
  // database. The request counts stay at the one cancelled register download and no schedule.
  svc_->RefreshInBackground(true, 2025);
  EXPECT_TRUE(svc_->WaitRefreshIdle(0ms));
  EXPECT_EQ(srv_.Count("GET", kRegisterPath), 1u);
  EXPECT_EQ(srv_.Count("GET", kSchedulePath), 0u);
}

TEST(CalendarSettings, HostsAreSettings) {
  EXPECT_EQ(ScheduleURLTemplateAt(net::Hosts().URL(net::Host::kSunatWeb)),
            "https://www.sunat.gob.pe/orientacion/cronogramas/%d/cObligacionMensual%d.html");
  const net::Hosts hosts = net::Hosts::FromVariables([](std::string_view name) -> std::string {
    // This address ends in a slash and the next one does not. Both must give a path with a single
    // slash after the port.
    if (name == "QUORVANE_SUNAT_WEB_URL") return "http://127.0.0.1:9/";
    if (name == "QUORVANE_SUNAT_DOWNLOAD_URL") return "http://127.0.0.1:8";
    return {};
  });
  EXPECT_EQ(ScheduleURLTemplateAt(hosts.URL(net::Host::kSunatWeb)),
            "http://127.0.0.1:9/orientacion/cronogramas/%d/cObligacionMensual%d.html");
  EXPECT_EQ(RegisterURLAt(hosts.URL(net::Host::kSunatDownload)), "http://127.0.0.1:8/descarga/BueCont/BueCont_TXT.zip");

  auto none = NewService(base::Context::Background(), nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "base de datos requerida");
}

}  // namespace
}  // namespace qv::taxcalendar
