/*
 * Runs the rate service against a scripted HTTP server and a real database in a temporary
 * directory. The fixture points the three sources at that one server, where their paths tell them
 * apart, and fixes the clock in April 2024. The tests follow a month from the outside in: which
 * source answers, what the requests carry, when a fetch happens at all, and how rows are saved and
 * read back. A last test outside the fixture covers a service without a database.
 */
#include "exchangerate/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "db/db.h"
#include "fakes/fake_server.h"

namespace qv::exchangerate {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;

constexpr char kLookup[] = "/v1/tipo-cambio-sunat";
constexpr char kQuery[] = "/cl-at-ittipcam/tcS01Alias/listarTipoCambio";
constexpr char kFile[] = "/a/txt/tipoCambio.txt";

FakeResponse json(std::string body) { return FakeResponse{.body = std::move(body)}; }
// An HTML body makes sure that a failed status is not rescued by something that parses.
FakeResponse status(int code) {
  return FakeResponse{.status = code, .body = "<html>error</html>", .content_type = "text/html"};
}
FakeResponse text(std::string body) { return FakeResponse{.body = std::move(body), .content_type = "text/plain"}; }

// 10 April 2024, 15:00 in Lima.
base::SysTime april10() {
  return base::SysTime(std::chrono::sys_days(std::chrono::April / 10 / 2024)) + std::chrono::hours(20);
}

// Each test gets its own directory, database, server and clock. svc_ is built without a token;
// make gives further services over the same database.
class RateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("qv-tc-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = db::Database::Open((dir_ / "quorvane.db").string()).value();
    clock_ = std::make_shared<base::FakeClock>(april10());
    svc_ = make("");
  }
  void TearDown() override {
    // The service shares ownership of the database, so it is let go before the database is closed,
    // and the files are removed last.
    svc_.reset();
    (void)db_->Close();
    fs::remove_all(dir_);
  }
  std::shared_ptr<Service> make(std::string token) {
    auto s = Service::New(db_, {.lookup_url = srv_.URL(),
                                .sunat_query_url = srv_.URL(),
                                .sunat_web_url = srv_.URL(),
                                .token = std::move(token),
                                .clock = clock_});
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  // n stored days of a month, rates 3.70 / 3.75.
  void store(int year, int month, int n) {
    std::vector<Rate> rates;
    for (int d = 1; d <= n; ++d)
      rates.push_back(Rate{.Fecha = FormatISODate(std::chrono::year(year) / month / d),
                           .Anio = year,
                           .Mes = month,
                           .Dia = d,
                           .Compra = 3.70,
                           .Venta = 3.75});
    ASSERT_TRUE(svc_->SaveRates(ctx_, rates));
  }
  std::int64_t count(int year, int month) { return svc_->CountMonth(ctx_, year, month).value(); }
  size_t fetches() { return srv_.Count("GET", kLookup) + srv_.Count("POST", kQuery) + srv_.Count("GET", kFile); }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<base::FakeClock> clock_;
  fakes::FakeServer srv_;
  std::shared_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

// Walks the chain of sources by scripting the three answers of each case and checking which one
// the result comes from.
TEST_F(RateStore, FetchFallsBackThroughTheSources) {
  // 4 March takes its buying price from precioCompra, and 1 March its selling price from
  // precioVenta despite the blanks around its date. 15/03/2024 is in the wrong form and 5 March
  // has no selling price, so both are dropped. The days are listed out of order to show the
  // sorting.
  const std::string lookupRates =
      R"([{"fecha":"2024-03-04","compra":0,"precioCompra":3.71,"venta":3.74},)"
      R"({"fecha":"15/03/2024","compra":3.7,"venta":3.8},)"
      R"({"fecha":" 2024-03-01 ","compra":3.70,"venta":0,"precioVenta":3.72,"moneda":"USD","origen":"x"},)"
      R"({"fecha":"2024-03-05","compra":3.7,"venta":0}])";
  // Only 1 March has both sides, the second under a lower-case code. 2 March has just a buying
  // price, and the selling price of 4 March is not a number, so neither survives.
  const std::string queryRates =
      R"([{"fecPublica":"01/03/2024","valTipo":"3.712","codTipo":"C"},{"fecPublica":"01/03/2024","valTipo":"3.720","codTipo":"v"},)"
      R"({"fecPublica":"02/03/2024","valTipo":"3.8","codTipo":"C"},)"
      R"({"fecPublica":"04/03/2024","valTipo":"abc","codTipo":"V"},{"fecPublica":"04/03/2024","valTipo":"3.7","codTipo":"C"}])";
  // An empty error means the fetch must succeed, even if want is empty too, as when the rate file
  // is for another month.
  struct Case {
    std::string name;
    FakeResponse lookup, query, file;
    int month;
    std::vector<std::tuple<std::string, double, double>> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lookup, alternate keys and bad days skipped",
       json(lookupRates),
       status(500),
       status(500),
       3,
       {{"2024-03-01", 3.70, 3.72}, {"2024-03-04", 3.71, 3.74}},
       ""},
      {"empty lookup: SUNAT's query, one-sided days dropped",
       json("[]"),
       json(queryRates),
       status(500),
       3,
       {{"2024-03-01", 3.712, 3.720}},
       ""},
      {"query down: the rate file",
       status(503),
       status(500),
       text(" 01/03/2024|3.712|3.720\n"),
       3,
       {{"2024-03-01", 3.712, 3.720}},
       ""},
      {"rate file of another month", json("[]"), json("[]"), text("01/03/2024|3.712|3.720"), 2, {}, ""},
      {"everything down: the lookup's error",
       status(500),
       status(500),
       status(404),
       3,
       {},
       "API SUNAT respondió HTTP 500"},
      {"undecodable lookup, empty SUNAT",
       json(R"({"fecha":1})"),
       json("null"),
       text("basura"),
       3,
       {},
       "decodificando JSON de tipo de cambio: se esperaba una lista"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Reset();
    srv_.Script("GET", kLookup, {c.lookup});
    srv_.Script("POST", kQuery, {c.query});
    srv_.Script("GET", kFile, {c.file});
    auto got = svc_->FetchMonth(ctx_, 2024, c.month);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Where all the sources fail, the message must be the lookup's, not that of the source tried
      // last.
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    // Compared by position, so the order of the days is tested along with their values.
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [fecha, compra, venta] = c.want[i];
      EXPECT_EQ((*got)[i].Fecha, fecha);
      EXPECT_DOUBLE_EQ((*got)[i].Compra, compra);
      EXPECT_DOUBLE_EQ((*got)[i].Venta, venta);
      // The lookup case sends "x" as origen, so this also shows that the source's own value is not
      // taken over.
      EXPECT_EQ((*got)[i].Moneda, "USD");
      EXPECT_EQ((*got)[i].Origen, "SUNAT");
    }
  }
}

// The empty list from the lookup pushes the service on to SUNAT's query, so one call shows both
// requests.
TEST_F(RateStore, RequestsCarryTheirQueryAndHeaders) {
  for (const std::string token : {"", "  secreto  "}) {
    // Also empties the list of received requests, so that index 0 is the lookup of this round.
    srv_.Reset();
    srv_.Script("GET", kLookup, {json("[]")});
    (void)make(token)->FetchMonth(ctx_, 2024, 3);
    auto got = srv_.Received();
    // At least two, because the rate file may be asked for as well.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].query, "month=03&year=2024");
    EXPECT_EQ(got[0].Header("Accept"), "application/json");
    EXPECT_EQ(got[0].Header("User-Agent"), "Quorvane/2.0 (Windows NT 10.0)");
    // The blanks around the token must be gone, and an empty token must send no header.
    EXPECT_EQ(got[0].Header("Authorization"), token.empty() ? "" : "Bearer secreto");
    EXPECT_EQ(got[1].path, kQuery);
    // March goes out as mes=2, since the query counts months from zero, while the lookup above got
    // month=03.
    EXPECT_EQ(got[1].body, "anio=2024&mes=2");
    EXPECT_EQ(got[1].Header("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(got[1].Header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    // The token belongs to the lookup service and must not reach SUNAT.
    EXPECT_EQ(got[1].Header("Authorization"), "");
  }
}

TEST_F(RateStore, EnsureMonthsFetchesOnlyWhatIsMissing) {
  // Every fetch answers one March day from the lookup service.
  srv_.Script("GET", kLookup, {json(R"([{"fecha":"2024-03-28","compra":3.6,"venta":3.65}])")});
  // February sits exactly at the limit of 20 rows and January one below it. April is the current
  // month of the fixture's clock.
  store(2024, 2, 20);
  store(2024, 1, 19);
  store(2024, 4, 9);
  struct Case {
    std::string name;
    YearMonth month;
    size_t fetches;
  };
  const std::vector<Case> cases = {
      {"future month", {2024, 5}, 0},
      {"next year", {2025, 1}, 0},
      {"bad month", {2024, 13}, 0},
      {"no year", {0, 3}, 0},
      {"complete past month", {2024, 2}, 0},
      {"past month one day short", {2024, 1}, 1},
      {"current month, however full", {2024, 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv_.Count("GET", kLookup);
    EXPECT_TRUE(svc_->EnsureMonths(ctx_, {c.month}));
    // The counter runs on across the cases, hence the difference. The scripted day is in March, so
    // saving it changes none of the row counts the cases rely on.
    EXPECT_EQ(srv_.Count("GET", kLookup) - before, c.fetches);
  }
  // The current month in Peru: just after midnight UTC on 1 May it is
  // still April in Lima, and May is not fetched.
  clock_->Advance(std::chrono::sys_days(std::chrono::May / 1 / 2024) + std::chrono::hours(3) - april10());
  const size_t before = srv_.Count("GET", kLookup);
  EXPECT_TRUE(svc_->EnsureMonths(ctx_, {{2024, 5}, {2024, 4}}));
  // Two months are asked for but only April is fetched: at 03:00 UTC it is 22:00 on 30 April in
  // Lima, which makes May a future month.
  EXPECT_EQ(srv_.Count("GET", kLookup) - before, 1u);
}

// A failed download is an error while the month has no rows, and is tolerated once it has some.
TEST_F(RateStore, EnsureMonthsFailsOnlyForAnEmptyMonth) {
  srv_.Script("GET", kLookup, {status(500)});
  srv_.Script("POST", kQuery, {status(502)});
  srv_.Script("GET", kFile, {status(500)});
  auto st = svc_->EnsureMonths(ctx_, {{2024, 3}});
  ASSERT_FALSE(st);
  // The month is named in front by EnsureMonths; the rest is the lookup's error, passed on by
  // FetchMonth.
  EXPECT_EQ(st.error().message(), "descargando TC 03/2024: API SUNAT respondió HTTP 500");

  // Five rows are below the limit of 20, so the month is fetched again. That fetch fails as
  // before, but the call succeeds and the rows stay.
  store(2024, 3, 5);
  EXPECT_TRUE(svc_->EnsureMonths(ctx_, {{2024, 3}}));
  EXPECT_EQ(count(2024, 3), 5);
  // Months before the failing one keep what they saved.
  srv_.Script("GET", kLookup, {json(R"([{"fecha":"2024-02-01","compra":3.6,"venta":3.65}])"), status(500)});
  // February takes the first scripted answer and saves its day, then December gets the 500 and
  // ends the call.
  st = svc_->EnsureMonths(ctx_, {{2024, 2}, {2023, 12}});
  ASSERT_FALSE(st);
  EXPECT_EQ(count(2024, 2), 1);
}

// Covers the three sides of saving: a known day is replaced, other days are left alone, and a
// failing list leaves no trace.
TEST_F(RateStore, SaveUpsertsInOneTransaction) {
  store(2024, 3, 5);
  {
    auto lease = db_->Acquire().value();
    // Sets all the stamps far back so that a row written afterwards stands out. CURRENT_TIMESTAMP
    // counts whole seconds, so two saves in quick succession could otherwise look alike.
    ASSERT_TRUE(lease.Exec("UPDATE tipo_cambio_sunat SET updated_at = '2000-01-01 00:00:00'"));
  }
  ASSERT_TRUE(svc_->SaveRates(
      ctx_, {Rate{.Fecha = "2024-03-05", .Anio = 2024, .Mes = 3, .Dia = 5, .Compra = 3.8, .Venta = 3.9}}));
  auto table = svc_->GetRatesForMonths(ctx_, {{2024, 3}, {2024, 7}}).value();
  // Five days under two keys each give 10 entries; July has no rows and adds none.
  EXPECT_EQ(table.size(), 10u);
  ASSERT_TRUE(table.contains("05/03/2024"));
  EXPECT_EQ(table.at("05/03/2024"), table.at("2024-03-05"));
  EXPECT_DOUBLE_EQ(table.at("2024-03-05").Compra, 3.8);
  EXPECT_DOUBLE_EQ(table.at("2024-03-05").Venta, 3.9);
  EXPECT_DOUBLE_EQ(table.at("2024-03-04").Venta, 3.75);
  {
    auto lease = db_->Acquire().value();
    auto st = lease.Query("SELECT COUNT(*) FROM tipo_cambio_sunat WHERE updated_at > '2000-01-01 00:00:00'").value();
    ASSERT_TRUE(st.Next().value());
    // Only the replaced 5 March carries a new stamp.
    EXPECT_EQ(st.Int(0), 1);
    // A failing row undoes the whole list.
    ASSERT_TRUE(
        lease.ExecScript("CREATE TRIGGER no_sexto BEFORE INSERT ON tipo_cambio_sunat "
                         "WHEN NEW.dia = 6 BEGIN SELECT RAISE(ABORT, 'rechazado'); END;"));
  }
  // 7 March comes first and is accepted, then 6 March hits the trigger. The count staying at 5
  // shows that 7 March was undone as well.
  auto st =
      svc_->SaveRates(ctx_, {Rate{.Fecha = "2024-03-07", .Anio = 2024, .Mes = 3, .Dia = 7, .Compra = 1, .Venta = 1},
                             Rate{.Fecha = "2024-03-06", .Anio = 2024, .Mes = 3, .Dia = 6, .Compra = 1, .Venta = 1}});
  EXPECT_FALSE(st);
  EXPECT_EQ(count(2024, 3), 5);
}

// With a null database New skips creating the table. Reads then give an error, whereas a save
// reports success although nothing is kept. None of these calls uses the network.
TEST(RateStoreWithoutDatabase, ReadsFailAndSavesDoNothing) {
  auto svc = Service::New(nullptr, {.lookup_url = "http://127.0.0.1:9", .token = ""}).value();
  auto ctx = base::Context::Background();
  EXPECT_EQ(svc->CountMonth(ctx, 2024, 3).error().message(), "base de datos no disponible");
  EXPECT_EQ(svc->GetRatesForMonths(ctx, {{2024, 3}}).error().message(), "base de datos no disponible");
  EXPECT_TRUE(
      svc->SaveRates(ctx, {Rate{.Fecha = "2024-03-01", .Anio = 2024, .Mes = 3, .Dia = 1, .Compra = 1, .Venta = 1}}));
}

}  // namespace
}  // namespace qv::exchangerate
