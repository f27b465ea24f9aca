// The company registry endpoints through the route table and the session
// guard: list with due dates, single read, save, removal,
// accounting years and declaration states.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/respond.h"
#include "api/server.h"
#include "fakes/zip_builder.h"
#include "support/api_test_rig.h"
#include "support/engine_peer.h"

namespace qv::company {

using api::CompanyEndpointOptions;
using api::kBusyTimeoutMessage;
using api::kCanceledMessage;

namespace {

using namespace std::chrono_literals;
using api::testrig::At;
using api::testrig::Rig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These three numbers stand for distinct companies throughout the tests. The expected dates hang
// on the digits of kRUC_A: for period 202507 the tests want 18/08/2025 for the PDT and 15/08/2025
// for the SIRE, so another number here would need other dates there.
constexpr const char* kRUC_A = "20100047223";  // PDT 18/08/2025 for 202507
constexpr const char* kRUC_B = "20600000012";
constexpr const char* kRUC_C = "20500000013";
// The SIRE codes of the two registers.
constexpr const char* kRVIE = "140000";
constexpr const char* kRCE = "080000";

// Looks the row up by id, so the tests do not depend on the order of the listing. A missing id
// gives JSON null: comparing one of its members with a value then fails, but contains() on null
// answers false, so a check that a key is absent also holds when the row itself is missing.
base::Json companyRow(const api::testrig::Answer& a, std::int64_t id) {
  for (const auto& row : a.body["empresas"])
    if (row["id"] == id) return row;
  return nullptr;
}

// Puts a fixed clock into the endpoint options, which decides the default period and the deadline
// state. It is not the calendar's clock: the waits between downloads run on rig.calendarClock, and
// moving one leaves the other where it was.
void setClock(Rig& rig, base::SysTime t) {
  rig.Configure([t](CompanyEndpointOptions& o) { o.clock = std::make_shared<base::FakeClock>(t); });
}

// ---------------------------------------------------------------------------
// List

TEST(CompanyList, EmptyAccountAndPeriods) {
  Rig rig;
  struct Case {
    const char* query;
    base::SysTime now;
    const char* period;
  };
  // A given period may carry a dash or surrounding blanks, here sent as %20, and comes back as six
  // digits. One that cannot be read, such as 20251, is not refused: the answer falls back to the
  // month before the clock, 202507 for a day in August. The January case crosses the year, from
  // 2025-01-15 to 202412.
  const std::vector<Case> cases = {
      {"", At(2025, 8, 10), "202507"},
      {"?period=2025-03", At(2025, 8, 10), "202503"},
      {"?period=%20202511%20", At(2025, 8, 10), "202511"},
      {"?period=20251", At(2025, 8, 10), "202507"},
      // The month before is counted on the month number: the 31st of March
      // minus a month of days would land in March again.
      {"", At(2025, 3, 31), "202502"},
      {"", At(2025, 1, 15), "202412"},
  };
  for (const auto& c : cases) {
    // One rig serves all the cases, so the clock has to be set again before each request.
    setClock(rig, c.now);
    auto a = rig.Call("GET", std::string("/api/companies") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body["success"], true);
    // An account without companies must get an empty list, not null or an absent key.
    EXPECT_EQ(a.body["empresas"], base::Json::array()) << c.query;
    EXPECT_EQ(a.body["period"], c.period) << c.query;
  }
}

TEST(CompanyList, DueDatesDeadlineStatesAndDeclarations) {
  Rig rig;
  rig.LoadCalendar();
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto bad = rig.AddCompany(kRUC_B, "Sin RUC válido");
  // The ten-digit RUC is written straight into the table because a save refuses it: a RUC must
  // have 11 digits. This is the way to get a stored company whose due dates cannot be worked out.
  rig.Exec("UPDATE companies SET ruc = '2060000001' WHERE id = " + std::to_string(bad));

  struct Case {
    base::SysTime now;
    const char* estado;
  };
  // The dates walk over the edges of each state, counted to the PDT date of 18 August. Eight days
  // before is still "A tiempo", seven days before opens "Por vencer", the day itself reads "(Hoy)"
  // even at 23 hours, and the day after is "Vencido". On the 17th the SIRE date of the 15th has
  // already passed and the state is still "Por vencer", so it is the PDT date that rules.
  for (const auto& c : std::vector<Case>{{At(2025, 8, 10), "A tiempo"},
                                         {At(2025, 8, 11), "Por vencer"},
                                         {At(2025, 8, 17), "Por vencer"},
                                         {At(2025, 8, 18, 23), "Por vencer (Hoy)"},
                                         {At(2025, 8, 19), "Vencido"}}) {
    setClock(rig, c.now);
    auto l = rig.Call("GET", "/api/companies?period=202507");
    ASSERT_EQ(l.status, 200) << l.raw;
    auto row = companyRow(l, a);
    net::ResponseWriter built;  // keys in byte order, as respondJSON writes an envelope
    api::respondJSON(built, 200, l.body);
    EXPECT_EQ(l.raw, built.body());
    EXPECT_EQ(row["vence_pdt"], "18/08/2025");
    EXPECT_EQ(row["vence_sire"], "15/08/2025");
    EXPECT_EQ(row["estado"], c.estado) << base::FormatRFC3339(c.now);
    EXPECT_EQ(row["declarado"], false);
    // The source of a declaration is left out of a row that has none, rather than sent empty.
    EXPECT_FALSE(row.contains("fuente_declaracion"));
    // The company whose RUC cannot be resolved shows it, the list still works.
    auto other = companyRow(l, bad);
    EXPECT_EQ(other["estado"], "No confirmado");
    EXPECT_EQ(other["vence_pdt"], "—");
    EXPECT_EQ(other["vence_sire"], "—");
  }

  // Declared: "Presentado" whatever the date.
  ASSERT_TRUE(rig.store->SetPeriodDeclaration(rig.Guest(), a, "202507", "PRESENTADO", "SUNAT_SIRE", "listo"));
  // A stored state of PENDIENTE is a record but not a declaration: the row must go on reading "No
  // confirmado" and declarado must stay false.
  ASSERT_TRUE(rig.store->SetPeriodDeclaration(rig.Guest(), bad, "202507", "PENDIENTE", "MANUAL", ""));
  // The clock still stands at 19 August, where the undeclared company read "Vencido" in the last
  // turn of the loop. "Presentado" here therefore shows that the declaration goes before the date.
  auto l = rig.Call("GET", "/api/companies?period=202507");
  auto row = companyRow(l, a);
  EXPECT_EQ(row["estado"], "Presentado");
  EXPECT_EQ(row["declarado"], true);
  EXPECT_EQ(row["fuente_declaracion"], "SUNAT_SIRE");
  EXPECT_EQ(row["detalle_declaracion"], "listo");
  EXPECT_EQ(companyRow(l, bad)["estado"], "No confirmado");
  EXPECT_EQ(companyRow(l, bad)["declarado"], false);
  // Another period has no declaration.
  EXPECT_EQ(companyRow(rig.Call("GET", "/api/companies?period=202506"), a)["declarado"], false);
}

// A good taxpayer follows its group's dates for as long as the register
// copy lists it: a copy replaced by a refresh (even at the same instant) or
// written to the database otherwise is read again by the next listing.
TEST(CompanyList, GoodTaxpayerDatesFollowTheRegisterCopy) {
  Rig rig;
  rig.LoadCalendar();
  setClock(rig, At(2025, 8, 10));
  const auto good = rig.AddCompany("20100047213", "Bueno");  // listed; last-digit group as kRUC_A's
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  // Scripts a zipped register with the given text and refreshes in the same call, so the new copy
  // is in place when the lambda returns. The ASSERT inside leaves just the lambda, not the test,
  // and needs it to return void.
  auto registerListing = [&](const std::string& text) {
    rig.web.Script("GET", std::string(api::testrig::kRegisterPath),
                   {fakes::FakeResponse{200, {}, fakes::BuildZip({{"BueCont.txt", text}}), "application/zip"}});
    ASSERT_TRUE(rig.calendar->RefreshGoodTaxpayers(base::Context::Background()));
  };
  // Without the company under test the register still holds a line, so the refresh that drops it
  // brings a readable copy and not an empty one.
  const std::string other = "20600000012|OTRO SAC|01/01/2024|R\n";
  struct Step {
    const char* what;
    std::function<void()> change;
    bool listed;
  };
  // The steps run in this order on one rig and each starts from the copy the former left. The last
  // one goes round the calendar object: it deletes the taxpayer and changes the fetch stamp in the
  // database by SQL, so the listing can learn of it from the database alone.
  const std::vector<Step> steps = {
      {"first copy", [] {}, true},
      {"listed again", [] {}, true},
      {"refreshed without it", [&] { registerListing(other); }, false},
      {"refreshed with it", [&] { registerListing("20100047213|BUENO SAC|01/01/2024|R\n" + other); }, true},
      {"copy written by another hand",
       [&] {
         rig.Exec("DELETE FROM good_taxpayers WHERE ruc = '20100047213'");
         rig.Exec(
             "UPDATE tax_calendar_meta SET value = '2025-08-01T12:00:01Z' WHERE key = 'good_taxpayers_fetched_at'");
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto l = rig.Call("GET", "/api/companies?period=202507");
    ASSERT_EQ(l.status, 200) << l.raw;
    // kRUC_A is the control. It is in the same last-digit group but not in the register, so its
    // date must stay the same whatever the copy says.
    EXPECT_EQ(companyRow(l, a)["vence_pdt"], "18/08/2025");
    // While listed, the company moves from the group's 15/08 to 22/08 for the SIRE and from 18/08
    // to 24/08 for the PDT. Off the list it returns to the dates of its digit group.
    EXPECT_EQ(companyRow(l, good)["vence_sire"], step.listed ? "22/08/2025" : "15/08/2025");
    EXPECT_EQ(companyRow(l, good)["vence_pdt"], step.listed ? "24/08/2025" : "18/08/2025");
    // The calendar is loaded, so none of these listings may report dates still on their way.
    EXPECT_EQ(l.body["cronograma_pendiente"], false);
  }
}

TEST(CompanyList, NeverWaitsOnSunatAndRefreshesOnceInBackground) {
  Rig rig;
  // mu guards release, which the test sets while the download handler waits for it on another
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // SUNAT takes the register download and does not answer until told.
  rig.web.Handle("GET", std::string(api::testrig::kRegisterPath), [&](const fakes::FakeRequest&) {
    std::unique_lock lk(mu);
    // The wait ends after 10 seconds even if nobody sets release, so a failing test cannot hang on
    // the handler for good.
    cv.wait_for(lk, 10s, [&] { return release; });
    return fakes::FakeResponse{
        200, {}, fakes::BuildZip({{"BueCont.txt", "20100047213|BUENO SAC|01/01/2024|R\n"}}), "application/zip"};
  });
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  rig.AddCompany(kRUC_B, "Beta");
  rig.AddCompany(kRUC_C, "Centro");

  // Three listings of three companies are asked while the download is held, which gives nine
  // occasions to start a second one.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto l = rig.Call("GET", "/api/companies?period=202507");
    ASSERT_EQ(l.status, 200) << l.raw;
    // The limit lies below the 10 seconds for which the handler may hold the download, so a
    // listing that waited for it would go past the limit and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(companyRow(l, a)["estado"], "No confirmado");
    // The page is told to ask again: the dates are on their way.
    EXPECT_EQ(l.body["cronograma_pendiente"], true);
  }
  {
    // The flag changes under the mutex: otherwise the handler could test it, find it false and
    // miss the notification before it goes to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The refresh must have ended before the downloads are counted and the new dates are read, since
  // it runs beside the requests.
  ASSERT_TRUE(rig.calendar->WaitRefreshIdle(10s));
  // One download per copy, however many companies and listings asked.
  EXPECT_EQ(rig.web.Count("GET", api::testrig::kRegisterPath), 1u);
  // The calendar needs two copies, the register and the schedule, and each is fetched on its own,
  // so each has its own count.
  EXPECT_EQ(rig.web.Count("GET", api::testrig::kSchedulePath), 1u);

  // The day matters from here on: without a calendar the state was "No confirmado" on any date,
  // and now it is worked out against the clock.
  setClock(rig, At(2025, 8, 10));
  auto l = rig.Call("GET", "/api/companies?period=202507");
  EXPECT_EQ(companyRow(l, a)["vence_pdt"], "18/08/2025");
  EXPECT_EQ(companyRow(l, a)["estado"], "A tiempo");
  EXPECT_EQ(l.body["cronograma_pendiente"], false);
  // A listing that finds the copies in place starts no further download.
  EXPECT_EQ(rig.web.Count("GET", api::testrig::kRegisterPath), 1u);
}

TEST(CompanyList, FailedRefreshIsRetriedAfterABackOff) {
  Rig rig;
  rig.web.Script("GET", std::string(api::testrig::kRegisterPath),
                 {fakes::FakeResponse{503, {}, "caído", "text/plain"}});
  rig.AddCompany(kRUC_A, "Andina");
  // The page is told to ask again only when a listing set a download going.
  bool pending = false;
  // Lists once, keeps what the page was told, and then waits for the refresh the listing may have
  // started. Without that wait the caller would count downloads while one was still running. The
  // flag is read from the answer, so it tells what the listing knew before the download ended.
  auto listAndSettle = [&] {
    auto l = rig.Call("GET", "/api/companies?period=202507");
    ASSERT_EQ(l.status, 200);
    pending = l.body["cronograma_pendiente"] == true;
    ASSERT_TRUE(rig.calendar->WaitRefreshIdle(10s));
  };
  // The counts are totals since the start of the test, and the waits run from the last failed
  // attempt. After the first, 59 s is too early and 1 s more makes the minute, giving 2. After the
  // second, 60 s is too early and 60 s more makes two minutes, giving 3. After the third, 200 s
  // falls short and 40 s more makes 240 s, giving 4.
  struct Step {
    std::chrono::seconds advance;
    size_t downloads;
  };
  // Waits of 1, 2, 4 minutes between attempts.
  for (const auto& step :
       std::vector<Step>{{0s, 1}, {0s, 1}, {59s, 1}, {1s, 2}, {60s, 2}, {60s, 3}, {200s, 3}, {40s, 4}}) {
    // The count is taken before the listing, so a rise in it tells whether this very step started
    // a download; the flag sent to the page must agree with that.
    const size_t before = rig.web.Count("GET", api::testrig::kRegisterPath);
    // Time moves on the calendar's clock, so the test covers minutes of waiting without sleeping.
    rig.calendarClock->Advance(step.advance);
    listAndSettle();
    EXPECT_EQ(rig.web.Count("GET", api::testrig::kRegisterPath), step.downloads) << step.advance.count();
    EXPECT_EQ(pending, step.downloads > before) << step.advance.count();
  }
  // A success clears the back-off.
  rig.web.Script(
      "GET", std::string(api::testrig::kRegisterPath),
      {fakes::FakeResponse{
          200, {}, fakes::BuildZip({{"BueCont.txt", "20100047213|BUENO SAC|01/01/2024|R\n"}}), "application/zip"}});
  // Eight minutes is twice the last wait of four, enough for the fifth attempt to be due if the
  // wait doubled once more.
  rig.calendarClock->Advance(8min);
  listAndSettle();
  EXPECT_EQ(rig.web.Count("GET", api::testrig::kRegisterPath), 5u);
  setClock(rig, At(2025, 8, 10));
  // The account has a single company, so the first row is the one under test.
  EXPECT_EQ(rig.Call("GET", "/api/companies?period=202507").body["empresas"][0]["vence_pdt"], "18/08/2025");
}

TEST(CompanyList, StatementsDoNotGrowWithTheCompanies) {
  Rig rig;
  rig.LoadCalendar();
  auto database = rig.store->DB();
  // The statements of one listing, after a first one that may add the
  // companies' default accounting years.
  auto measure = [&] {
    // The first listing is left out of the count and the second is measured by the difference of
    // the database's counters. The result is the number of rows, of statements run and of
    // statements compiled, in that order.
    EXPECT_EQ(rig.Call("GET", "/api/companies?period=202507").status, 200);
    const auto before = database->Counts();
    auto l = rig.Call("GET", "/api/companies?period=202507");
    EXPECT_EQ(l.status, 200);
    const auto after = database->Counts();
    return std::tuple{l.body["empresas"].size(), after.executed - before.executed, after.compiled - before.compiled};
  };
  for (const char* ruc : {kRUC_A, kRUC_B, kRUC_C}) rig.AddCompany(ruc, std::string("Empresa ") + ruc);
  const auto [few, few_run, few_compiled] = measure();
  for (int i = 0; i < 60; ++i) {
    // Nine digits after "20" make a RUC of 11, from 20300000000 to 20300000059. None of them
    // equals one of the three above, so each call adds a company and the total is 63.
    rig.AddCompany("20" + std::to_string(300000000 + i), "Empresa " + std::to_string(i));
  }
  const auto [many, many_run, many_compiled] = measure();
  EXPECT_EQ(few, 3u);
  EXPECT_EQ(many, 63u);
  // Three companies and 63 must cost the same number of statements. A query for each row would add
  // at least 60.
  EXPECT_EQ(many_run, few_run);
  // The equality alone would also hold for a listing that is costly at any size, so the number has
  // a ceiling too.
  EXPECT_LE(few_run, 12u);
  // Every statement of a repeated listing is reused, none compiled again.
  EXPECT_EQ(few_compiled, 0u);
  EXPECT_EQ(many_compiled, 0u);
}

TEST(CompanyEndpoints, BusyOrCancelledAnswers504Or503AndListingsReadBeside) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  // Another thread holds the database for the whole test.
  std::promise<void> done;
  // The latch opens when the holder has the database. Requests sent before that could get in
  // first, and the expected timeouts would not come.
  std::latch held(1);
  // The lease lives as long as the lambda runs, and the lambda waits for the promise. The limit of
  // 30 seconds lets the thread end even if the promise is never kept.
  std::thread holder([&, database = rig.store->DB()] {
    auto l = database->Acquire();
    held.count_down();
    done.get_future().wait_for(30s);
  });
  held.wait();
  const std::string save = base::Json{{"ruc", kRUC_B}, {"razon_social", "Beta"}}.dump();
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  // The listing reads on a reader connection: the held writer does not stop it.
  {
    // A listing that queued behind the holder would run into this deadline of two seconds and not
    // answer 200.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(2s);
    rig.requestCtx = ctx;
    auto listed = rig.Call("GET", "/api/companies", "");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["empresas"].size(), 1u);
  }
  // Reading one company and saving one both wait for the database that the thread holds, unlike
  // the listing.
  const std::vector<Case> cases = {{"GET", "/api/companies?id=" + std::to_string(a), ""},
                                   {"POST", "/api/companies", save}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The context runs out while the request waits, which is answered as a timeout with 504.
    auto [short_ctx, cancel_short] = base::Context::Background().WithTimeout(100ms);
    rig.requestCtx = short_ctx;
    auto late = rig.Call(c.method, c.target, c.body);
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body["error"], std::string(kBusyTimeoutMessage));

    // This context is cancelled before the call is made. A caller who has gone is told apart from
    // a deadline that ran out: 503 and its own message.
    auto [gone_ctx, cancel_gone] = base::Context::Background().WithCancel();
    cancel_gone();
    rig.requestCtx = gone_ctx;
    auto gone = rig.Call(c.method, c.target, c.body);
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(gone.body["error"], std::string(kCanceledMessage));
  }
  // The promise must be kept before the join, or the join would last until the holder's own limit.
  // The checks since the thread was started are EXPECT for a reason: an ASSERT would return early
  // and destroy a thread not yet joined, which ends the program.
  done.set_value();
  holder.join();
}

// A store that fails answers the route's text: the database's own words and
// its file's path stay out of the answer.
TEST(CompanyEndpoints, StoreFailureAnswersTheRouteText) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  {
    // The block gives the lease back before the requests are made. With the table renamed, the
    // queries on companies fail in the database itself, so the test needs no special fake for a
    // broken store.
    auto lease = rig.store->DB()->Acquire(base::Context::Background());
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->ExecScript("ALTER TABLE companies RENAME TO companies_gone").has_value());
  }
  struct Case {
    std::string target;
    std::string text;
  };
  for (const Case& c : {Case{"/api/companies?id=" + std::to_string(a), "Error obteniendo datos de empresa"},
                        Case{"/api/companies", "No se pudieron consultar las empresas"}}) {
    SCOPED_TRACE(c.target);
    auto got = rig.Call("GET", c.target, "");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body["error"], c.text);
    // The word would show up in an error that quotes the table under either name, companies or
    // companies_gone. The route texts are in Spanish and do not contain it.
    EXPECT_EQ(got.raw.find("companies"), std::string::npos) << got.raw;
    EXPECT_EQ(got.raw.find("quorvane.db"), std::string::npos) << got.raw;
  }
}

TEST(CompanyList, OnlyTheAccountsCompanies) {
  Rig rig;
  rig.AddCompany(kRUC_A, "Mía");
  // The last argument is the account that owns the company; where it is left out the company
  // belongs to the guest, in whose name the requests are made.
  rig.AddCompany(kRUC_B, "Ajena", true, "ana@example.com");
  auto l = rig.Call("GET", "/api/companies");
  ASSERT_EQ(l.body["empresas"].size(), 1u);
  EXPECT_EQ(l.body["empresas"][0]["razon_social"], "Mía");
}

// ---------------------------------------------------------------------------
// Single read and save

// SUNAT refused the company's credentials at its last token request: the
// row says so until new secrets are saved for it.
TEST(CompanyList, CredentialsSunatRefusedAreMarked) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto b = rig.AddCompany(kRUC_B, "Boreal");
  // The scripted answer is bound to the client id of this one company, so the other keeps its
  // credentials unmarked.
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {fakes::SunatFake::Status(401, "{}", "application/json")});
  // The token request is what leaves the mark; the listing afterwards only reports it.
  EXPECT_EQ(rig.Post("/api/companies/token", {{"id", a}}).status, 400);
  auto list = rig.Call("GET", "/api/companies");
  EXPECT_EQ(companyRow(list, a).value("sol_rechazada", false), true);
  // The key is absent from a company without a refusal, not sent as false.
  EXPECT_FALSE(companyRow(list, b).contains("sol_rechazada"));
  // Saving without new secrets keeps the mark; a new SOL password drops it.
  ASSERT_EQ(rig.Post("/api/companies", {{"id", a}, {"ruc", kRUC_A}, {"razon_social", "Andina SAC"}}).status, 200);
  EXPECT_EQ(companyRow(rig.Call("GET", "/api/companies"), a).value("sol_rechazada", false), true);
  ASSERT_EQ(
      rig.Post("/api/companies", {{"id", a}, {"ruc", kRUC_A}, {"razon_social", "Andina SAC"}, {"clave_sol", "nueva"}})
          .status,
      200);
  EXPECT_FALSE(companyRow(rig.Call("GET", "/api/companies"), a).contains("sol_rechazada"));
}

// One answer to "has SUNAT credentials" wherever a company is read: the
// list, the edit form, opening it and the check of every company's
// declarations, which asks SUNAT only about companies that have them.
TEST(CompanyCredentials, FiveKindsOfCompanyAnswerAlike) {
  Rig rig;
  // has is the expected answer to whether the company has credentials, and state the expected
  // estado_token. With a user and password stored, state counts the API pair: 0 with neither part,
  // 1 with the client id or the secret alone, 2 with both. Only 2 goes with has being true.
  struct Kind {
    const char* name;
    const char* ruc;
    const char* user;
    const char* password;
    const char* clientID;
    const char* secret;
    bool has;
    int state;
  };
  const Kind kinds[] = {
      {"none", "20100000001", "", "", "", "", false, 0},
      {"user and password", "20100000002", "USUARIO1", "clave", "", "", false, 0},
      {"with client id", "20100000003", "USUARIO1", "clave", "cid-3", "", false, 1},
      {"with secret", "20100000004", "USUARIO1", "clave", "", "secreto", false, 1},
      {"all", "20100000005", "USUARIO1", "clave", "cid-5", "secreto", true, 2},
  };
  // Both registers report the period as presented, so the check of all the companies can finish
  // for the one that reaches SUNAT.
  rig.sire.SetPeriods(kRVIE, R"([{"perTributario":"202507","desEstado":"Presentado"}])");
  rig.sire.SetPeriods(kRCE, R"([{"perTributario":"202507","desEstado":"Presentado"}])");
  std::map<std::string, std::int64_t> ids;
  for (const Kind& k : kinds) {
    // The companies are saved through the store field by field, because each kind leaves out a
    // different part of the credentials.
    company::Company c;
    c.RUC = k.ruc;
    c.BusinessName = k.name;
    c.SOLUsername = k.user;
    c.SOLPassword = k.password;
    c.ClientID = k.clientID;
    c.ClientSecret = k.secret;
    auto id = rig.store->Save(rig.Guest(), c);
    ASSERT_TRUE(id) << id.error().message();
    ids[k.name] = *id;
  }
  const auto list = rig.Call("GET", "/api/companies");
  for (const Kind& k : kinds) {
    const std::int64_t id = ids[k.name];
    const base::Json row = companyRow(list, id);
    EXPECT_EQ(row["tiene_credenciales"], k.has) << k.name;
    EXPECT_EQ(row["estado_token"], k.state) << k.name;
    EXPECT_EQ(rig.Call("GET", "/api/companies?id=" + std::to_string(id)).body["has_credentials"], k.has) << k.name;
    auto opened = rig.Post("/api/companies/select", {{"id", id}});
    EXPECT_EQ(opened.body["has_credentials"], k.has) << k.name;
    // A company without full credentials still opens, in local mode; lacking them is no error
    // here, unlike in the declaration check below.
    EXPECT_EQ(opened.body["message"], k.has ? "Contabilidad abierta" : "Contabilidad abierta en modo local") << k.name;
    // Asked by name, an incomplete company is refused with 400. The complete one is left to the
    // check of all companies at the end, so that the token count before it shows what opening
    // alone asked for.
    if (!k.has) {
      auto one = rig.Post("/api/companies/declaration-status", {{"company_id", id}, {"period", "202507"}});
      EXPECT_EQ(one.status, 400) << k.name;
    }
  }
  ASSERT_TRUE(rig.WaitForToken());  // opening the complete one asked for its token
  const auto requests = rig.sunat.TokenRequests();
  // Five companies were opened and one request came out, with the client id of the complete one.
  // The four in local mode asked SUNAT for nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.back().Param("client_id"), "cid-5");
  // The check uses the open company's token, still valid.
  auto all = rig.Post("/api/companies/declaration-status", {{"period", "202507"}});
  ASSERT_EQ(all.status, 200) << all.raw;
  // The four incomplete companies are passed over in silence: they count neither as verified nor
  // under not_verified, which would stand for a check that was tried.
  EXPECT_EQ(all.body["verified"], 1);
  EXPECT_FALSE(all.body.contains("not_verified")) << all.raw;
  EXPECT_EQ(rig.sunat.TokenRequests().size(), 1u);
}

TEST(CompanyRead, NeverSendsSecrets) {
  Rig rig;
  company::Company c;
  c.RUC = kRUC_A;
  c.BusinessName = "Andina";
  c.SOLUsername = "USUARIO1";
  c.SOLPassword = "sol-secreto";
  c.ClientID = "cid";
  c.ClientSecret = "api-secreto";
  c.CpeClientID = "cpe-id";
  c.CpeClientSecret = "cpe-secreto";
  const auto id = *rig.store->Save(rig.Guest(), c);

  auto a = rig.Call("GET", "/api/companies?id=" + std::to_string(id));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["has_credentials"], true);
  EXPECT_EQ(a.body["empresa"]["ruc"], kRUC_A);
  EXPECT_EQ(a.body["empresa"]["cpe_client_id"], "cpe-id");
  EXPECT_EQ(a.body["empresa"]["account_username"], "guest");
  // The raw text is searched for the names of the secret fields as well as for their values, so
  // even an empty or masked field would be found. The client ids are no secrets and may be sent,
  // as the check on cpe_client_id shows.
  for (const char* secret :
       {"clave_sol", "client_secret", "cpe_client_secret", "sol-secreto", "api-secreto", "cpe-secreto"}) {
    EXPECT_EQ(a.raw.find(secret), std::string::npos) << secret;
  }

  const auto foreign = rig.AddCompany(kRUC_B, "Ajena", true, "ana@example.com");
  struct Case {
    std::string id;
    int status;
    const char* error;
  };
  // What is not a whole number above zero is refused with 400. A company of another account gets
  // the same 404 and text as an id that does not exist, so the answer does not tell that it is
  // there.
  for (const auto& k : std::vector<Case>{{"abc", 400, "Identificador de empresa inválido"},
                                         {"0", 400, "Identificador de empresa inválido"},
                                         {"-3", 400, "Identificador de empresa inválido"},
                                         {"1.5", 400, "Identificador de empresa inválido"},
                                         {"999", 404, "Empresa no encontrada"},
                                         {std::to_string(foreign), 404, "Empresa no encontrada"}}) {
    auto r = rig.Call("GET", "/api/companies?id=" + k.id);
    EXPECT_EQ(r.status, k.status) << k.id;
    EXPECT_EQ(r.body["error"], k.error) << k.id;
  }
}

TEST(CompanySave, NormalisesAndKeepsSecrets) {
  Rig rig;
  struct Case {
    const char* given;
    const char* stored;
  };
  // A SOL user typed with the RUC in front loses it, and the blanks around the rest: " 20100047223
  // usuario2 " is stored as "usuario2", in the case it was typed. The RUC by itself stays whole,
  // since cutting it would leave no user at all.
  const std::vector<Case> cases = {
      {"20100047223USUARIO1", "USUARIO1"},
      {" 20100047223 usuario2 ", "usuario2"},
      {"20100047223", "20100047223"},
      {"MIUSUARIO", "MIUSUARIO"},
  };
  for (const auto& c : cases) {
    // The RUC and the client id are sent with blanks around them. The RUC must be trimmed before
    // it is matched, or the second turn would not find the company saved by the first.
    auto a = rig.Post("/api/companies", {{"ruc", std::string(" ") + kRUC_A + " "},
                                         {"razon_social", "Andina"},
                                         {"usuario_sol", c.given},
                                         {"clave_sol", "s"},
                                         {"client_id", " cid "},
                                         {"client_secret", "x"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(rig.Scalar("SELECT sol_username FROM companies"), c.stored) << c.given;
  }
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies"), "1");  // matched by RUC each time
  EXPECT_EQ(rig.Scalar("SELECT client_id FROM companies"), "cid");

  // Empty secrets on update keep the stored ones; the body's account is ignored.
  const std::int64_t id = std::stoll(rig.Scalar("SELECT id FROM companies"));
  auto a = rig.Post("/api/companies", {{"id", id},
                                       {"account_username", "ana@example.com"},
                                       {"ruc", kRUC_A},
                                       {"razon_social", "Andina Renombrada"},
                                       {"usuario_sol", "USUARIO1"},
                                       {"clave_sol", ""},
                                       {"client_id", "cid"},
                                       {"client_secret", ""}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["id"], id);
  EXPECT_EQ(a.body["razon_social"], "Andina Renombrada");
  EXPECT_EQ(a.body["has_credentials"], true);
  // The body named no regime, so RMT is what a company gets by default.
  EXPECT_EQ(a.body["regimen"], "RMT");
  EXPECT_EQ(rig.Scalar("SELECT account_username FROM companies"), "guest");
  // The secrets are read from the store because no answer carries them. "s" and "x" are the values
  // the loop above saved.
  auto creds = rig.store->Credentials(rig.Guest(), id);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Credentials.ClaveSOL, "s");
  EXPECT_EQ(creds->Credentials.ClientSecret, "x");
}

TEST(CompanySave, RefusedBodies) {
  Rig rig;
  const auto foreign = rig.AddCompany(kRUC_B, "Ajena", true, "ana@example.com");
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // With 70000 letters the body passes the limit of 65536 bytes, and it is answered with the same
  // text as a body that is not JSON.
  const std::string huge(70000, 'a');
  // A body of the wrong shape gets the general text, with the field named after it where one can
  // be blamed. A well-formed body that breaks a rule of the company gets the text of that rule.
  // The last case tries to take over a company of another account by its id and is told that it
  // does not exist.
  const std::vector<Case> cases = {
      {"not JSON", "ruc=1", "Datos de empresa inválidos"},
      {"wrong type", R"({"ruc":20100047223,"razon_social":"A"})",
       "Datos de empresa inválidos: empresa: \"ruc\" debe ser texto"},
      {"past 64 KiB", std::string(R"({"ruc":"20100047223","razon_social":")") + huge + "\"}",
       "Datos de empresa inválidos"},
      {"short RUC", R"({"ruc":"2010","razon_social":"A"})", "el RUC debe tener 11 dígitos"},
      {"letters", R"({"ruc":"2010004722X","razon_social":"A"})", "el RUC debe contener solo números"},
      {"no name", R"({"ruc":"20100047223","razon_social":""})", "la razón social es obligatoria"},
      {"another account's id", R"({"id":)" + std::to_string(foreign) + R"(,"ruc":"20100047223","razon_social":"A"})",
       "empresa no encontrada"},
  };
  for (const auto& c : cases) {
    // The bodies go out as raw text, since some of them are not JSON and could not be built as
    // such.
    auto a = rig.Call("POST", "/api/companies", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body["error"], c.error) << c.name;
  }
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies WHERE account_username = 'guest'"), "0");
}

// A save the database fails is a fault of ours: 500 with the generic text,
// neither a refusal of the caller's data nor the database's words.
TEST(CompanySave, AStoreFaultIsNotTheCallersMistake) {
  Rig rig;
  // Saving a company also writes its accounting years. Renaming their table lets the request pass
  // its checks and fail in the database.
  rig.Exec("ALTER TABLE company_exercises RENAME TO company_exercises_gone");
  auto a = rig.Call("POST", "/api/companies", R"({"ruc":"20100047223","razon_social":"A"})");
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.body["error"], std::string(api::kInternalFailureMessage));
  // The company must not stay behind when its years cannot be written: the save is kept whole or
  // not at all.
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies"), "0");
}

// ---------------------------------------------------------------------------
// Removal

TEST(CompanyDelete, OneCompany) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Activa");
  const auto b = rig.AddCompany(kRUC_B, "Otra");
  const auto foreign = rig.AddCompany(kRUC_C, "Ajena", true, "ana@example.com");
  // Opening the company makes it the active one, at version 1. The checks below count on from
  // there.
  ASSERT_EQ(rig.Post("/api/companies/select", {{"id", a}}).status, 200);

  // The unknown id is written as int64 so that both members of the list have one type. The foreign
  // company must be answered just as the unknown one is.
  for (auto id : {std::int64_t{999}, foreign}) {
    auto r = rig.Post("/api/companies/delete", {{"id", id}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"], "empresa no encontrada");
  }
  // Another company: the active one stays, version unchanged.
  auto r = rig.Post("/api/companies/delete", {{"id", std::to_string(b)}, {"ejercicio", 2025}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(rig.Active().first.CompanyID, a);
  EXPECT_EQ(rig.Active().first.Version, 1u);

  // The active company while its batch downloads: refused, kept.
  engine::EngineTestPeer::SetProcessing(*rig.engine, true);
  r = rig.Post("/api/companies/delete", {{"id", a}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body["error"],
      "La empresa no se eliminó: su lote de descargas está en curso. Espere a que termine o cancélelo, y vuelva a "
      "intentarlo.");
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies WHERE id = " + std::to_string(a)), "1");
  EXPECT_EQ(rig.Active().first.CompanyID, a);
  // The mark has to be taken away again, or the removal below would be refused with 409 too.
  engine::EngineTestPeer::SetProcessing(*rig.engine, false);

  // A declaration is stored first so that the count of 0 afterwards proves that the removal took
  // it along with the company.
  ASSERT_TRUE(rig.store->SetPeriodDeclaration(rig.Guest(), a, "202507", "PRESENTADO", "", ""));
  r = rig.Post("/api/companies/delete", {{"id", a}});
  ASSERT_EQ(r.status, 200);
  // No company is active any more, and the version goes from 1 to 2, so whoever holds the old
  // version can tell that the workspace changed.
  EXPECT_FALSE(rig.Active().second);
  EXPECT_EQ(rig.Active().first.Version, 2u);
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM company_period_declarations"), "0");
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies"), "1");  // the other account's
}

TEST(CompanyDelete, Several) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "A");
  const auto b = rig.AddCompany(kRUC_B, "B");
  const auto foreign = rig.AddCompany(kRUC_C, "Ajena", true, "ana@example.com");
  ASSERT_EQ(rig.Post("/api/companies/select", {{"id", a}}).status, 200);

  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // An entry that is no whole number is named by its place counted from 0: in [2,"1"] it is
  // ids[1]. One such entry refuses the whole list. The blanks in the long case are valid JSON, so
  // it fails on its length of over 16384 bytes alone. An empty list, null and an absent one are
  // answered alike.
  const std::vector<Case> bad = {
      {"not JSON", "ids", "Lista de identificadores inválida"},
      {"text ids", R"({"ids":[2,"1"]})", "Lista de identificadores inválida: \"ids[1]\" debe ser un número entero"},
      {"fractions", R"({"ids":[1.5]})", "Lista de identificadores inválida: \"ids[0]\" debe ser un número entero"},
      {"a null id", R"({"ids":[null]})", "Lista de identificadores inválida: \"ids[0]\" debe ser un número entero"},
      {"not a list", R"({"ids":3})", "Lista de identificadores inválida: \"ids\" debe ser una lista"},
      {"past 16 KiB", R"({"ids":[)" + std::string(17000, ' ') + "1]}", "Lista de identificadores inválida"},
      {"empty", R"({"ids":[]})", "No se seleccionaron empresas"},
      {"null", R"({"ids":null})", "No se seleccionaron empresas"},
      {"absent", R"({})", "No se seleccionaron empresas"},
  };
  for (const auto& c : bad) {
    auto r = rig.Call("POST", "/api/companies/delete-multiple", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body["error"], c.error) << c.name;
  }

  // Only a is the active company, yet the whole request is refused and b stays as well. The three
  // rows are a, b and the one of the other account.
  engine::EngineTestPeer::SetProcessing(*rig.engine, true);
  auto r = rig.Post("/api/companies/delete-multiple", {{"ids", {a, b}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies"), "3");
  engine::EngineTestPeer::SetProcessing(*rig.engine, false);

  // Only what was actually purged is counted: another account's id, an
  // unknown one and a repeated one are passed over.
  r = rig.Post("/api/companies/delete-multiple", {{"ids", {a, foreign, 999, a, b}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["deleted"], 2);
  EXPECT_FALSE(rig.Active().second);
  // Two companies went, but the workspace was closed once, so the version rises by one.
  EXPECT_EQ(rig.Active().first.Version, 2u);
  EXPECT_EQ(rig.Scalar("SELECT group_concat(ruc) FROM companies"), kRUC_C);
}

// ---------------------------------------------------------------------------
// Accounting years

TEST(CompanyExercises, AddYears) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto foreign = rig.AddCompany(kRUC_B, "Ajena", true, "ana@example.com");
  struct Case {
    std::string body;
    int status;
    std::string result;  // error text, or the chart stored for the year
  };
  const std::string id = std::to_string(a);
  // Years from 2000 to 2100 are accepted, and the cases stand on both sides of each end. With no
  // chart named, or a blank one, the year decides: PCGE_2019 for 2000 and PCGE_2026 for 2100. A
  // named chart is trimmed and kept, as 2025 shows.
  const std::vector<Case> cases = {
      {"nada", 400, "Solicitud inválida"},
      {R"({"company_id":"1","ejercicio":2024})", 400, "Solicitud inválida: \"company_id\" debe ser un número entero"},
      {R"({"company_id":0,"ejercicio":2024})", 400, "Empresa y año de ejercicio contable válidos son requeridos"},
      {R"({"company_id":)" + id + R"(,"ejercicio":1999})", 400,
       "Empresa y año de ejercicio contable válidos son requeridos"},
      {R"({"company_id":)" + id + R"(,"ejercicio":2101})", 400,
       "Empresa y año de ejercicio contable válidos son requeridos"},
      {R"({"company_id":)" + std::to_string(foreign) + R"(,"ejercicio":2024})", 404, "Empresa no encontrada"},
      {R"({"company_id":)" + id + R"(,"ejercicio":2000})", 200, "PCGE_2019"},
      {R"({"company_id":)" + id + R"(,"ejercicio":2100,"plan_contable":" "})", 200, "PCGE_2026"},
      {R"({"company_id":)" + id + R"(,"ejercicio":2025,"plan_contable":" PCGE_2026 "})", 200, "PCGE_2026"},
  };
  for (const auto& c : cases) {
    auto r = rig.Call("POST", "/api/companies/exercises", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.result) << c.body;
      continue;
    }
    // The year is taken from the answer, so the lookup in the table also checks that the answer
    // names the year that was stored.
    const int year = r.body["ejercicio"];
    EXPECT_EQ(rig.Scalar("SELECT plan_contable FROM company_exercises WHERE ejercicio = " + std::to_string(year)),
              c.result)
        << c.body;
    EXPECT_EQ(r.body["message"],
              "Ejercicio contable " + std::to_string(year) + " creado con las mismas credenciales de Andina");
  }
  // The refused request for the other account's company must not have written the year before it
  // answered 404.
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM company_exercises WHERE company_id = " + std::to_string(foreign) +
                       " AND ejercicio = 2024"),
            "0");
}

TEST(CompanyExercises, TheDefaultYearKeepsTheChartChosenForIt) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  // The default year and its chart are read from the stored company and not written down here, so
  // the test does not depend on the year in which it runs.
  const int own = std::stoi(rig.Scalar("SELECT ejercicio FROM companies"));
  const std::string ownPlan = rig.Scalar("SELECT plan_contable FROM companies");
  // The chart asked for must differ from the default, or a later fallback to the default would go
  // unnoticed.
  const std::string other = ownPlan == "PCGE_2019" ? "PCGE_2026" : "PCGE_2019";

  auto r = rig.Post("/api/companies/exercises", {{"company_id", a}, {"ejercicio", own}, {"plan_contable", other}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // A year missing from the list gives an empty text, which equals no chart and so fails the
  // comparison.
  auto chartOf = [&](const base::Json& list, int year) -> std::string {
    for (const auto& e : list)
      if (e["ejercicio"] == year) return e["plan_contable"];
    return "";
  };
  EXPECT_EQ(chartOf(r.body["ejercicios"], own), other);
  // Neither adding another year nor listing the companies reverts it.
  r = rig.Post("/api/companies/exercises", {{"company_id", a}, {"ejercicio", 2023}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(chartOf(r.body["ejercicios"], own), other);
  EXPECT_EQ(chartOf(r.body["ejercicios"], 2023), "PCGE_2019");
  auto l = rig.Call("GET", "/api/companies");
  EXPECT_EQ(chartOf(l.body["empresas"][0]["ejercicios"], own), other);
  // The table is checked last, after the listing, which may itself add default years and could
  // have written over the choice.
  EXPECT_EQ(rig.Scalar("SELECT plan_contable FROM company_exercises WHERE ejercicio = " + std::to_string(own)), other);
}

// The years in the answer are written as every company year is: members in
// their order, created_at only for a year that has one, latest year first.
TEST(CompanyExercises, TheAnswerWritesEachYearInItsOrder) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  auto r = rig.Post("/api/companies/exercises", {{"company_id", a}, {"ejercicio", 2023}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& years = r.body["ejercicios"];
  // The company's default year and the added 2023 make two; with a single entry the order could
  // not be seen.
  ASSERT_GE(years.size(), 2u) << r.raw;
  // The expected text is built by hand because the parsed body no longer shows the order in which
  // members were written. In byte order created_at would come before ejercicio; here it must come
  // last.
  std::string want = R"("ejercicios":[)";
  for (const auto& e : years) {
    // The comma goes before each entry but the first, which is known by the bracket still being
    // the last character.
    if (want.back() != '[') want += ',';
    want += R"({"company_id":)" + std::to_string(a) + R"(,"ejercicio":)" + std::to_string(e["ejercicio"].get<int>()) +
            R"(,"plan_contable":")" + e["plan_contable"].get<std::string>() + '"';
    if (e.contains("created_at")) want += R"(,"created_at":")" + e["created_at"].get<std::string>() + '"';
    want += '}';
  }
  // The closing comma ties the match to the end of the list, so an extra year behind the last one
  // would not pass.
  want += "],";
  EXPECT_NE(r.raw.find(want), std::string::npos) << r.raw;
  EXPECT_EQ(years.back()["ejercicio"], 2023);
}

// ---------------------------------------------------------------------------
// Declaration state by hand

TEST(DeclarationStatus, MarkByHand) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto foreign = rig.AddCompany(kRUC_B, "Ajena", true, "ana@example.com");
  struct Case {
    base::Json body;
    int status;
    std::string status_or_error;
    std::string detail;
  };
  // The first case names no period and lands on 202507, the month before the rig's clock, whose
  // day also appears in the default detail. A given period may have a dash, and a given detail is
  // trimmed and takes the place of the default text.
  const std::vector<Case> cases = {
      {{{"action", "set"}, {"company_id", a}, {"declarado", true}}, 200, "PRESENTADO", "Confirmado el 10/08/2025"},
      {{{"action", "set"}, {"company_id", a}, {"declarado", false}, {"period", "2025-06"}},
       200,
       "PENDIENTE",
       "Marcado como pendiente"},
      {{{"action", "set"}, {"company_id", a}, {"declarado", true}, {"period", "202505"}, {"detail", "  PDT ok  "}},
       200,
       "PRESENTADO",
       "PDT ok"},
      {{{"action", "set"}, {"company_id", 0}}, 400, "Identificador de empresa requerido", ""},
      {{{"action", "set"}, {"company_id", foreign}, {"declarado", true}}, 404, "Empresa no encontrada", ""},
      {{{"action", "set"}, {"company_id", a}, {"declarado", "sí"}},
       400,
       "Solicitud inválida: \"declarado\" debe ser verdadero o falso",
       ""},
  };
  for (const auto& c : cases) {
    auto r = rig.Post("/api/companies/declaration-status", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.status_or_error);
      continue;
    }
    EXPECT_EQ(r.body["status"], c.status_or_error);
    EXPECT_EQ(r.body["detail"], c.detail);
    EXPECT_EQ(r.body["declarado"], c.status_or_error == "PRESENTADO");
  }
  // The inner query sorts by period so that the joined text has a known order. Three rows for
  // three accepted requests: the refused ones wrote nothing, and the source of a state set by hand
  // is MANUAL.
  EXPECT_EQ(rig.Scalar("SELECT group_concat(period || ':' || status || ':' || source, ',') FROM "
                       "(SELECT * FROM company_period_declarations ORDER BY period)"),
            "202505:PRESENTADO:MANUAL,202506:PENDIENTE:MANUAL,202507:PRESENTADO:MANUAL");
  EXPECT_EQ(
      rig.Scalar("SELECT count(*) FROM company_period_declarations WHERE company_id = " + std::to_string(foreign)),
      "0");
}

// ---------------------------------------------------------------------------
// Declaration state verified at SUNAT

TEST(DeclarationStatus, VerifyOneCompanyAtSunat) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  struct Case {
    const char* name;
    std::string rvie;
    int rvieStatus;
    std::string rce;
    int rceStatus;
    bool declarado;
    std::string detail;
  };
  // The period counts as declared only when both registers are presented. "Registro generado" is
  // taken as presented and shown as such. A period SUNAT does not list and a register whose query
  // fails both show as "Pendiente", and one failed query out of two still gives an answer of 200.
  const std::vector<Case> cases = {
      {"both presented", R"([{"perTributario":"202507","desEstado":"Presentado"}])", 200,
       R"([{"perTributario":"202507","desEstado":"Registro generado"}])", 200, true,
       "SUNAT SIRE — Ventas: Presentado · Compras: Presentado"},
      {"purchases pending", R"([{"perTributario":"202507","desEstado":"Presentado"}])", 200,
       R"([{"perTributario":"202507","desEstado":"No presentado"}])", 200, false,
       "SUNAT SIRE — Ventas: Presentado · Compras: No presentado"},
      {"period absent", R"([{"perTributario":"202506","desEstado":"Presentado"}])", 200,
       R"([{"perTributario":"202507","desEstado":"Presentado"}])", 200, false,
       "SUNAT SIRE — Ventas: Pendiente · Compras: Presentado"},
      {"sales query failed", "caído", 500, R"([{"perTributario":"202507","desEstado":"Presentado"}])", 200, false,
       "SUNAT SIRE — Ventas: Pendiente · Compras: Presentado"},
  };
  for (const auto& c : cases) {
    rig.sire.SetPeriods(kRVIE, c.rvie, c.rvieStatus);
    rig.sire.SetPeriods(kRCE, c.rce, c.rceStatus);
    auto r = rig.Post("/api/companies/declaration-status",
                      {{"action", "verify_sunat"}, {"company_id", a}, {"period", "202507"}});
    ASSERT_EQ(r.status, 200) << c.name << " " << r.raw;
    EXPECT_EQ(r.body["verified"], 1) << c.name;
    EXPECT_EQ(r.body["presented_count"], c.declarado ? 1 : 0) << c.name;
    EXPECT_EQ(r.body["declarado"], c.declarado) << c.name;
    EXPECT_EQ(r.body["detail"], c.detail) << c.name;
    // The query needs no condition because each verification writes over the same row for this
    // company and period; a second row would mean that the states pile up.
    EXPECT_EQ(rig.Scalar("SELECT status || '|' || source || '|' || detail FROM company_period_declarations"),
              std::string(c.declarado ? "PRESENTADO" : "PENDIENTE") + "|SUNAT_SIRE|" + c.detail)
        << c.name;
  }
  // The workspace's own SUNAT identity was never touched.
  EXPECT_EQ(rig.tokens->GetTokenInfo(), base::Json({{"active", false}}));
  EXPECT_FALSE(rig.Active().second);
  // One token served every verification within its life.
  EXPECT_EQ(rig.sunat.TokenRequests().size(), 1u);
}

TEST(DeclarationStatus, VerificationFailuresOfOneCompany) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto partial = rig.AddCompany(kRUC_B, "Sin API", /*complete=*/false);
  const auto foreign = rig.AddCompany(kRUC_C, "Ajena", true, "ana@example.com");
  const auto sealed = rig.AddCompany("20700000004", "Sellada con otra llave");
  // Two bytes that cannot be opened as a sealed secret replace the password. The company still
  // counts as having credentials, so the failure is a 500 on opening them and not the 400 for
  // missing ones.
  rig.Exec("UPDATE companies SET sol_password = X'0909' WHERE id = " + std::to_string(sealed));
  // No action is named: a body with a company and a period is a verification, and only "set" marks
  // by hand.
  auto verify = [&](std::int64_t id) {
    return rig.Post("/api/companies/declaration-status", {{"company_id", id}, {"period", "202507"}});
  };

  auto r = verify(partial);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Esta empresa aún no tiene credenciales SUNAT configuradas para consultar en línea.");
  r = verify(foreign);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "Empresa no encontrada");
  r = verify(sealed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "No se pudieron abrir las credenciales protegidas");

  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {fakes::SunatFake::Status(401, "{}", "application/json")});
  // Refused once, the credentials are not sent again: the same answer.
  const size_t before = rig.sunat.TokenRequests().size();
  for (int i = 0; i < 2; ++i) {
    r = verify(a);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body["error"],
              "SUNAT rechazó el usuario SOL, la clave SOL o la credencial API de la empresa; revíselos en "
              "los datos de la empresa");
  }
  // Two checks made two requests in all. Both belong to the first check, and the second was
  // answered from the remembered refusal.
  EXPECT_EQ(rig.sunat.TokenRequests().size(), before + 2) << "both scopes once";

  // The refusal has to be forgotten first, or the check would answer from it again and never reach
  // the good token scripted next.
  rig.tokens->ForgetRefusal(kRUC_A);
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {fakes::SunatFake::TokenAnswer("opaco", 3600)});
  // Both registers fail this time. With no answer from either there is no state to report, so the
  // result is 502, where one failure alone still gave 200.
  rig.sire.SetPeriods(kRVIE, "caído", 503);
  rig.sire.SetPeriods(kRCE, "caído", 503);
  r = verify(a);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"],
            "SUNAT no respondió el estado del período: SUNAT no está atendiendo en este momento; intente nuevamente en "
            "unos minutos");
  // None of the failures above may leave a state behind, or the listing would show a period as
  // checked when it was not.
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM company_period_declarations"), "0");
}

TEST(DeclarationStatus, VerifyAllWithinTheBudget) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto b = rig.AddCompany(kRUC_B, "Boreal");
  rig.AddCompany(kRUC_C, "Sin credenciales", /*complete=*/false);
  // The first company is already presented before the check, so only_pending has one to skip, one
  // to verify and one without credentials to pass over.
  ASSERT_TRUE(rig.store->SetPeriodDeclaration(rig.Guest(), a, "202507", "PRESENTADO", "MANUAL", ""));
  rig.sire.SetPeriods(kRVIE, R"([{"perTributario":"202507","desEstado":"Presentado"}])");
  rig.sire.SetPeriods(kRCE, R"([{"perTributario":"202507","desEstado":"Presentado"}])");

  auto r = rig.Post("/api/companies/declaration-status", {{"only_pending", true}, {"period", "202507"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["verified"], 1);
  EXPECT_EQ(r.body["presented_count"], 1);
  EXPECT_EQ(r.body["skipped_presented"], 1);
  EXPECT_EQ(r.body["declarado"], true);
  EXPECT_EQ(rig.Scalar("SELECT source FROM company_period_declarations WHERE company_id = " + std::to_string(b)),
            "SUNAT_SIRE");

  // SUNAT hangs on the first company's token: the request ends at its
  // budget and the companies after it are passed over, not waited for.
  fakes::FakeResponse slow = fakes::SunatFake::TokenAnswer("x");
  // The token comes after 20 seconds, far beyond both the budget of 400 ms and the 5 seconds
  // allowed below, so a check that waited for it would be noticed. The first company was skipped
  // above, so the check has not yet asked for a token of hers.
  slow.delay = 20s;
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {slow});
  rig.Configure([](CompanyEndpointOptions& o) { o.verifyBudget = 400ms; });
  const auto start = std::chrono::steady_clock::now();
  r = rig.Post("/api/companies/declaration-status", {{"period", "202507"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_LT(took, 5s);
  // Without only_pending the presented companies are checked again, so none is counted as skipped,
  // although both are presented by now.
  EXPECT_EQ(r.body["skipped_presented"], 0);

  // One named company whose SUNAT hangs: 502 at the budget.
  r = rig.Post("/api/companies/declaration-status", {{"company_id", a}, {"period", "202507"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "SUNAT no respondió a tiempo; intente nuevamente en unos minutos");
}

// A company with both secrets but no client id has no credentials: the
// check of every company passes it over and asks SUNAT nothing.
TEST(DeclarationStatus, OnlyCompanyWithStoredSecretsLacksClientID) {
  Rig rig;
  company::Company c;
  c.RUC = kRUC_A;
  c.BusinessName = "Sin client id";
  c.SOLUsername = "U";
  c.SOLPassword = "p";
  c.ClientSecret = "s";
  ASSERT_TRUE(rig.store->Save(rig.Guest(), c));
  // An empty action is a verification too, and with no company named it covers all those of the
  // account.
  auto r = rig.Post("/api/companies/declaration-status", {{"action", ""}});
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["verified"], 0);
  // The company is not reported as a failed check: without a client id it was never a candidate.
  EXPECT_FALSE(r.body.contains("not_verified")) << r.raw;
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM company_period_declarations"), "0");
  EXPECT_TRUE(rig.sunat.TokenRequests().empty());
}

}  // namespace
}  // namespace qv::company
