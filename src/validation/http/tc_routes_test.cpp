// The exchange-rate audit route over a real rate store and a fake source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/db.h"
#include "exchangerate/store.h"
#include "fakes/fake_server.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"

namespace qv::validation {
namespace {

namespace fs = std::filesystem;

// Runs the rate audit over a real exchangerate::Service with its own database file, and sends the
// service's lookups to the fake server.
class ValidateTCRoute : public ::testing::Test {
 protected:
  // The directory is made before the database is opened because the file goes inside it. The clock
  // stands at 15 June 2024, which puts the months used below in the past on whatever day the tests
  // run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-tc-route-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = db::Database::Open((dir_ / "quorvane.db").string()).value();
    auto clock = std::make_shared<base::FakeClock>(base::SysTime(std::chrono::sys_days(std::chrono::June / 15 / 2024)));
    // The three source addresses are the same fake server, so a lookup that falls back from one
    // source to another still stays inside the test.
    rates_ = exchangerate::Service::New(db_, {.lookup_url = srv_.URL(),
                                              .sunat_query_url = srv_.URL(),
                                              .sunat_web_url = srv_.URL(),
                                              .token = "",
                                              .clock = clock})
                 .value();
  }
  // The service was built over the database, so it is let go first; the files are removed once the
  // database is closed.
  void TearDown() override {
    rates_.reset();
    (void)db_->Close();
    fs::remove_all(dir_);
  }
  net::ResponseWriter call(const std::string& method, const std::string& body,
                           const std::shared_ptr<exchangerate::Service>& rates) {
    net::ServerRequest r;
    r.method = method;
    r.body = body;
    net::ResponseWriter w;
    // The empty SavedDrafts means that the rows of these tests have to come in the body.
    HandleValidateTC(rates, r, w, {});
    return w;
  }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  fakes::FakeServer srv_;
  std::shared_ptr<exchangerate::Service> rates_;
};

// None of these cases needs a rate: they are refused, have no rows, or hold soles alone.
TEST_F(ValidateTCRoute, RefusalsAndEmptyAnswers) {
  struct Case {
    std::string name, method, body;
    int status;
    std::string answer;
  };
  // An empty book becomes RCE and a tc_type of one space becomes Venta. The soles row is left out
  // of both the counts and the items, so its report looks like one without rows, but it has no
  // message because the audit did run.
  const std::vector<Case> cases = {
      {"wrong method", "GET", "", 405, "Método no permitido\n"},
      {"not JSON", "POST", "[", 400, ""},
      {"tc_type not text", "POST", R"({"tc_type": 1})", 400,
       R"({"success":false,"error":"Cuerpo de petición JSON no válido: \"tc_type\" debe ser texto"})"
       "\n"},
      {"no rows", "POST", R"({"book": "", "tc_type": " ", "items": []})", 200,
       R"({"success":true,"message":"No hay comprobantes para analizar","report":{"book":"RCE","tc_type":"Venta",)"
       R"("total_usd":0,"total_ok":0,"total_diferente":0,"total_vacio":0,"total_sin_tc":0,"total_error":0,"items":[]}})"
       "\n"},
      {"soles only: no rates fetched", "POST",
       R"({"book": "RVIE", "items": [{"moneda": "PEN", "fecha": "03/03/2024"}]})", 200,
       R"({"success":true,"report":{"book":"RVIE","tc_type":"Venta","total_usd":0,"total_ok":0,"total_diferente":0,)"
       R"("total_vacio":0,"total_sin_tc":0,"total_error":0,"items":[]}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.method, c.body, rates_);
    EXPECT_EQ(w.status(), c.status);
    // Only the "[" case has no exact answer; its error is checked by its opening words after the
    // loop.
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer);
    }
    if (c.status != 405) {
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    }
  }
  auto bad = base::ParseJSON(call("POST", "[", rates_).body()).value();
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Cuerpo de petición JSON no válido: "));
  // Not one request reached the source. The soles row, though dated in March, gives no month to
  // fetch.
  EXPECT_EQ(srv_.Received().size(), 0u);
}

// Five dollar rows, one for each estado, then the same body again without a rate service.
TEST_F(ValidateTCRoute, FillsTheStoreAndAudits) {
  // The lookup service knows March 2024 (1st and 4th); February, which a
  // row of the 3rd also needs, fails everywhere and keeps March from
  // nothing.
  fakes::FakeResponse march{.body = R"([{"fecha":"2024-03-01","compra":3.70,"venta":3.75},)"
                                    R"({"fecha":"2024-03-04","compra":3.71,"venta":3.76}])"};
  // Chooses by the month asked for, so March succeeds and any other month gets a 500.
  srv_.Handle("GET", "/v1/tipo-cambio-sunat", [march](const fakes::FakeRequest& r) {
    return r.Param("month") == "03" ? march : fakes::FakeResponse{.status = 500, .body = "{}"};
  });
  // No tc_type is sent, so the venta rates apply. The row of the 3rd has no rate of its own day
  // and takes the 3.75 of the 1st, which it matches. The row of the 4th says 3.70 against 3.76,
  // the 5th has no rate written, 29 February belongs to the month that failed, and month 13 is not
  // a date.
  const std::string body =
      R"({"items": [{"moneda": "USD", "fecha": "03/03/2024", "tipo_cambio": "3.75", "importe_total": "100"},)"
      R"({"moneda": "USD", "fecha": "04/03/2024", "tipo_cambio": "3.70", "importe_total": "370"},)"
      R"({"moneda": "USD", "fecha": "05/03/2024", "tipo_cambio": ""},)"
      R"({"moneda": "USD", "fecha": "29/02/2024", "tipo_cambio": "3.7"},)"
      R"({"moneda": "USD", "fecha": "2024-13-01", "tipo_cambio": "3.7"}]})";
  auto w = call("POST", body, rates_);
  ASSERT_EQ(w.status(), 200);
  auto j = base::ParseJSON(w.body()).value();
  const auto& rep = j["report"];
  std::vector<std::string> estados;
  for (const auto& it : rep["items"]) estados.push_back(it["estado"]);
  EXPECT_EQ(estados, (std::vector<std::string>{"OK", "DIFERENTE", "VACIO", "SIN_TC", "ERROR_FECHA"}));
  // The 370 at 3.70 is 100 dollars, and 100 x 3.76 gives 376.00. The amount is written with two
  // decimals and the rate with three.
  EXPECT_EQ(rep["items"][1]["item_recalculado"]["importe_total"], "376.00");
  EXPECT_EQ(rep["items"][1]["item_recalculado"]["tipo_cambio"], "3.760");
  // The row with the unreadable date is counted too.
  EXPECT_EQ(rep["total_usd"], 5);

  auto lease = db_->Acquire().value();
  auto st = lease.Query("SELECT fecha, compra, venta, moneda, origen FROM tipo_cambio_sunat ORDER BY fecha").value();
  std::vector<std::string> rows;
  while (st.Next().value()) rows.push_back(st.Text(0) + " " + st.Text(3) + " " + st.Text(4));
  // Just the two published days are stored: the rate borrowed for the 3rd gets no row of its own,
  // and the failed February leaves none.
  EXPECT_EQ(rows, (std::vector<std::string>{"2024-03-01 USD SUNAT", "2024-03-04 USD SUNAT"}));
  // The statement is closed before the connection it runs on is given back.
  st.Close();
  lease.Release();

  // Without a rate store every dated row is without a rate.
  auto bare = base::ParseJSON(call("POST", body, nullptr).body()).value();
  // The row of 5 March, VACIO above, counts here as without a rate: a missing official rate comes
  // before an empty tipo_cambio. The bad date is still reported as an error.
  EXPECT_EQ(bare["report"]["total_sin_tc"], 4);
  EXPECT_EQ(bare["report"]["total_error"], 1);
}

}  // namespace
}  // namespace qv::validation
