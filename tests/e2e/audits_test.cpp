// The proposal audits on the running executable against fakes of SUNAT and
// the lookup service: voucher validity as one report and as a stream (and a
// stream the page abandons), numbering and totals, exchange rates filled
// from each source in turn, and the SSCO list fresh, kept and refreshed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "fakes/ssco_workbook.h"
#include "fakes/sunat_fake.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using Json = nlohmann::json;
using fakes::FakeRequest;
using fakes::FakeResponse;
namespace fs = std::filesystem;

// The server asks for this path under the host given in QUORVANE_SUNAT_WEB_URL, so a script under
// another path would never be hit.
constexpr const char* kSSCOPath = "/padronesnotificaciones/ssco/sujesincapacidadOperativa.xlsx";

// Builds n purchase rows that differ only in numero, counted from 1, so a test can match each
// answer to its row by position.
Json voucherRows(int n) {
  Json items = Json::array();
  for (int i = 1; i <= n; ++i)
    items.push_back({{"tipo", "01"},
                     {"serie", "F001"},
                     {"numero", std::to_string(i)},
                     {"ruc", "20600000001"},
                     {"fecha", "05/03/2024"},
                     {"importe_total", "118.00"}});
  return items;
}

// Rows of tipo_cambio_sunat as "fecha compra venta", read with SQLite
// beside the running server.
std::vector<std::string> storedRates(const fs::path& db) {
  // Opened read-only so the check neither creates the file nor writes to the database the server
  // is using. A failed open still needs the close, since SQLite may hand back a handle, and yields
  // an empty list that fails the caller's comparison.
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT fecha, compra, venta, moneda, origen FROM tipo_cambio_sunat ORDER BY fecha", -1, &st,
                     nullptr);
  // A failed prepare leaves st null: the loop is skipped, finalizing null does nothing, and the
  // result is empty.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    char buf[160];
    // One stored row becomes, for example, "2024-01-15 3.700 3.750 USD SUNAT". Three fixed
    // decimals let the tests compare rates as text. The column pointers last only until the next
    // step, so the text is copied here.
    std::snprintf(buf, sizeof buf, "%s %.3f %.3f %s %s", sqlite3_column_text(st, 0), sqlite3_column_double(st, 1),
                  sqlite3_column_double(st, 2), sqlite3_column_text(st, 3), sqlite3_column_text(st, 4));
    out.emplace_back(buf);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Starts the executable with its SUNAT and lookup addresses pointed at in-process fakes. Handlers
// are in place before the process starts, and a fatal failure in SetUp keeps the test body from
// running.
class AuditsFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    sunat_.AutoIssueTokens();
    // The validity client's token and the validity query; voucher 7 of a
    // stream is slow, so a page that leaves finds rows not yet taken.
    sunat_.security().Handle("POST", "/v1/clientesextranet/*", [](const FakeRequest& r) {
      // The token carries the client id that asked for it, so general-id receives tok-general-id.
      return FakeResponse{.body = R"({"access_token":"tok-)" + r.Param("client_id") + R"(","expires_in":3600})"};
    });
    api_.Handle("POST", "/v1/contribuyente/contribuyentes/*", [this](const FakeRequest& r) {
      ++validity_;
      // Parsing without exceptions: a malformed body gives a discarded value, which is no object,
      // so the number stays empty and the accepted answer is still sent.
      auto q = Json::parse(r.body, nullptr, false);
      const std::string n = q.is_object() ? q.value("numero", "") : "";
      FakeResponse a{.body = R"({"success":true,"data":{"estadoCp":"1","estadoRuc":"00","condDomiRuc":"00"}})"};
      // With slow_ set, only voucher 1 is answered at once; the others wait 400 ms. The first line
      // can then reach the page while later rows are still pending.
      if (slow_ && n != "1") a.delay = 400ms;
      return a;
    });
    // Validity queries go to api_ instead of the SUNAT fake's own API, so validity_ counts just
    // the requests its handler sees.
    auto env = SunatFakeHosts(sunat_.SecurityURL(), api_.URL());
    env["QUORVANE_SUNAT_WEB_URL"] = web_.URL();
    env["QUORVANE_SUNAT_TC_URL"] = web_.URL();
    env["QUORVANE_LOOKUP_URL"] = refdata_.URL();
    env["REFDATA_API_TOKEN"] = "token-refdata";
    s_ = std::make_unique<DesktopServer>(std::vector<std::string>{}, env);
    ASSERT_GT(s_->port, 0) << s_->proc->Stderr();
    // The audit routes sit behind the session guard: the page's guest
    // session first.
    ASSERT_EQ(s_->Get("/api/session").status, 200);
  }

  // Saves a company and selects it by the id in the save answer. A failed assertion leaves only
  // this helper, and the calling test carries on.
  void company() {
    // Only the general API pair: validity goes through it.
    auto saved = s_->Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC",
        "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"general-id","client_secret":"general-secret",
        "regimen":"RER"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto selected =
        s_->Post("/api/companies/select", "{\"id\":" + std::to_string(Body(saved)["id"].get<int64_t>()) + "}");
    ASSERT_EQ(selected.status, 200) << selected.body;
  }

  fs::path dataDir() const { return s_->dir.path / "data"; }

  fakes::SunatFake sunat_;
  fakes::FakeServer api_, web_, refdata_;
  // Atomic because the fake's handler uses both of these while the test body reads the count and
  // sets the flag.
  std::atomic<int> validity_{0};
  std::atomic<bool> slow_{false};
  // Declared last so that it is destroyed first: the executable goes away while the fakes it calls
  // still exist.
  std::unique_ptr<DesktopServer> s_;
};

TEST_F(AuditsFlow, VoucherValidityAsReportAndStream) {
  company();
  const Json req{{"book", "RCE"}, {"items", voucherRows(10)}};
  auto whole = s_->Post("/api/sire/validate-cpe", req.dump());
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.Header("Content-Type"), "application/json");
  auto report = Body(whole)["report"];
  ASSERT_EQ(report["items"].size(), 10u);
  // Rows must come back in the order they were sent, whatever order SUNAT's answers arrive in.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(report["items"][i]["numero"], std::to_string(i + 1));
  EXPECT_EQ(report["items"][9]["estado_cp"], "ACEPTADO") << report["items"][9].dump();

  Json streamed = req;
  streamed["stream"] = true;
  auto lines = s_->Post("/api/sire/validate-cpe", streamed.dump());
  ASSERT_EQ(lines.status, 200);
  size_t n = 0;
  // Counts newlines; the increment steps past the one just found, without which the search would
  // find it again forever.
  for (size_t at = 0; (at = lines.body.find('\n', at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 11u) << lines.body;  // one line per row, then the report
  // Ten queries for the report and ten for the stream: the second request asks again for every row
  // instead of reusing earlier answers.
  EXPECT_EQ(validity_.load(), 20);

  // The page goes away after the first line: the rows not yet taken are
  // never sent to SUNAT.
  slow_ = true;
  net::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(s_->port) + "/api/sire/validate-cpe";
  r.headers = {{"Content-Type", "application/json"}};
  Json many = streamed;
  many["items"] = voucherRows(40);
  r.body = many.dump();
  // Returns true while chunks hold no newline and false on the first that does, which ends the
  // transfer after one line.
  r.on_body = [](const net::Response&, std::string_view chunk) { return chunk.find('\n') == std::string_view::npos; };
  // Taken before the request, so the 20 earlier queries are not counted as part of this stream.
  const int before = validity_.load();
  (void)s_->browser.Do(base::Context::Background(), r);
  // The batch ends, and says so, once the server has seen the page leave.
  ASSERT_TRUE(Eventually([&] {
    return ReadText(dataDir() / "app.log").find("Validación de comprobantes RCE interrumpida: ") != std::string::npos;
  })) << ReadText(dataDir() / "app.log");
  // Read only after the log reports the interruption, when the batch has ended and the count no
  // longer moves. At least one query proves the stream began; fewer than 40 proves it stopped
  // early.
  const int sent = validity_.load() - before;
  EXPECT_GE(sent, 1);
  EXPECT_LT(sent, 40) << "an abandoned stream kept asking SUNAT";
}

TEST_F(AuditsFlow, NumberingAndTotals) {
  auto gaps = Body(s_->Post("/api/sire/correlativos/detect",
                            R"({"book":"RVIE","items":[{"tipo":"01","serie":"F001","numero":"1","fecha":"01/03/2024"},
                               {"tipo":"01","serie":"F001","numero":"2","fecha":"01/03/2024"},
                               {"tipo":"01","serie":"F001","numero":"4","fecha":"02/03/2024"}]})"));
  // Numbers 1, 2 and 4 leave one gap, 3, reported both as an integer and padded to eight digits.
  ASSERT_EQ(gaps["report"]["faltantes"].size(), 1u) << gaps.dump();
  EXPECT_EQ(gaps["report"]["faltantes"][0]["numero_int"], 3);
  EXPECT_EQ(gaps["report"]["faltantes"][0]["numero"], "00000003");
  EXPECT_EQ(gaps["report"]["series_con_faltantes"], 1);

  auto totals = Body(s_->Post("/api/sire/cuadre/detect",
                              R"({"book":"RCE","items":[{"importe_total":"118.00","bi_gravada":"100.00","igv":"18.00"},
                                 {"importe_total":"118.01","bi_gravada":"100.00","igv":"18.00"}]})"));
  // The first row balances: 100.00 + 18.00 = 118.00. The second is one cent over, so it alone is
  // listed, and the correction puts the cent in the base: 100.01 + 18.00 = 118.01.
  EXPECT_EQ(totals["report"]["total_cuadrados"], 1);
  ASSERT_EQ(totals["report"]["items"].size(), 1u) << totals.dump();
  // An exact comparison, so the difference must arrive rounded: 118.01 - 118.00 in plain doubles
  // is not exactly 0.01.
  EXPECT_EQ(totals["report"]["items"][0]["diferencia"], 0.01);
  EXPECT_EQ(totals["report"]["items"][0]["item_recalculado"]["bi_gravada"], "100.01");
}

TEST_F(AuditsFlow, ExchangeRatesFromEachSource) {
  // January 2024 from the lookup service, February from SUNAT's query,
  // March from SUNAT's rate file; April from nowhere.
  refdata_.Handle("GET", "/v1/tipo-cambio-sunat", [](const FakeRequest& r) {
    // Answers only to the token set in SetUp, so January's rate also proves that the server sends
    // it.
    if (r.Header("Authorization") != "Bearer token-refdata") return FakeResponse{.status = 401, .body = "{}"};
    if (r.Param("month") == "01") return FakeResponse{.body = R"([{"fecha":"2024-01-15","compra":3.70,"venta":3.75}])"};
    return FakeResponse{.body = "[]"};
  });
  web_.Handle("POST", "/cl-at-ittipcam/tcS01Alias/listarTipoCambio", [](const FakeRequest& r) {
    // This query counts months from zero, so "1" is February, while the lookup service above takes
    // January as "01". Type C fills compra and V fills venta.
    if (r.Param("mes") == "1")
      return FakeResponse{.body = R"([{"fecPublica":"15/02/2024","valTipo":"3.80","codTipo":"C"},)"
                                  R"({"fecPublica":"15/02/2024","valTipo":"3.85","codTipo":"V"}])"};
    // Other months fail with an HTML page, so March is found only if the server gets past this
    // error to the rate file.
    return FakeResponse{.status = 500, .body = "<html></html>", .content_type = "text/html"};
  });
  web_.Script("GET", "/a/txt/tipoCambio.txt",
              {FakeResponse{.body = "15/03/2024|3.900|3.950\n", .content_type = "text/plain"}});
  auto row = [](std::string fecha, std::string tc, std::string total) {
    return Json{{"moneda", "USD"}, {"fecha", fecha}, {"tipo_cambio", tc}, {"importe_total", total}};
  };
  // Against the selling rate, 3.75 matches January, 3.80 differs from February's 3.85, March has
  // no rate of its own, April has none to compare with, and 31 April is no date. The PEN row needs
  // no exchange rate and is left out of the report.
  Json req{{"book", "RCE"},
           {"items",
            {row("15/01/2024", "3.75", "375.00"), row("15/02/2024", "3.80", "380.00"), row("15/03/2024", "", "100"),
             row("15/04/2024", "3.9", "100"), row("31/04/2024", "3.9", "100"),
             Json{{"moneda", "PEN"}, {"fecha", "15/01/2024"}}}}};
  auto answer = s_->Post("/api/sire/validate-tc", req.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  auto rep = Body(answer)["report"];
  std::vector<std::string> estados;
  for (const auto& it : rep["items"]) estados.push_back(it["estado"]);
  EXPECT_EQ(estados, (std::vector<std::string>{"OK", "DIFERENTE", "VACIO", "SIN_TC", "ERROR_FECHA"}));
  // The total is brought back to dollars and converted again: 380.00 / 3.80 = 100, and 100 x 3.85
  // = 385.00.
  EXPECT_EQ(rep["items"][1]["item_recalculado"]["importe_total"], "385.00");
  // With no rate in the row, the total of 100 is taken as dollars: 100 x 3.95 = 395.00.
  EXPECT_EQ(rep["items"][2]["item_recalculado"]["importe_total"], "395.00");
  // Rates from all three sources are stored with the same origin, SUNAT, and nothing is stored for
  // April.
  EXPECT_EQ(storedRates(dataDir() / "quorvane.db"),
            (std::vector<std::string>{"2024-01-15 3.700 3.750 USD SUNAT", "2024-02-15 3.800 3.850 USD SUNAT",
                                      "2024-03-15 3.900 3.950 USD SUNAT"}));
}

TEST_F(AuditsFlow, SSCOFreshKeptAndRefreshed) {
  web_.Script(
      "GET", kSSCOPath,
      {FakeResponse{.body = fakes::SSCOWorkbook({{"20100066603", "ÑANDÚ S.A.C.", "RS 1", "10/01/2024", "02/05/2024"}}),
                    .content_type = "application/octet-stream"}});
  // The first row matches the list by RUC. The second matches only by name, once case, accents and
  // punctuation are set aside, so it is a warning. The third, with RUC "1", counts as neither.
  const std::string rows =
      R"({"items":[{"ruc":"20100066603","igv":"18"},{"ruc":"20999999999","razon_social":"Nandu SAC"},{"ruc":"1"}]})";
  auto fresh = Body(s_->Post("/api/sire/validate-ssco", rows));
  EXPECT_EQ(fresh["report"]["desde_cache"], false);
  EXPECT_EQ(fresh["report"]["count_ssco"], 1);
  EXPECT_EQ(fresh["report"]["count_warning"], 1);
  // Only the RUC match adds its IGV to the amount at risk.
  EXPECT_EQ(fresh["report"]["total_igv_riesgo"], 18);
  EXPECT_TRUE(fs::exists(dataDir() / "ssco" / "padron_ssco.xlsx"));

  // With the download failing, a refresh still answers 200 from the workbook kept on disk and says
  // so in desde_cache.
  web_.Script("GET", kSSCOPath, {FakeResponse{.status = 503, .body = "mantenimiento"}});
  auto kept = s_->Post("/api/sire/ssco/refresh", "");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(Body(kept)["desde_cache"], true);
  EXPECT_EQ(Body(s_->Post("/api/sire/validate-ssco", rows))["report"]["desde_cache"], true);

  // The new list includes 20999999999, so the row that was only a name warning becomes a second
  // RUC match.
  web_.Script("GET", kSSCOPath,
              {FakeResponse{.body = fakes::SSCOWorkbook({{"20100066603", "ÑANDÚ S.A.C.", "RS 1", "", "02/05/2024"},
                                                         {"20999999999", "OTRA SAC", "RS 2", "", "09/06/2024"}}),
                            .content_type = "application/octet-stream"}});
  auto refreshed = Body(s_->Post("/api/sire/ssco/refresh", ""));
  EXPECT_EQ(refreshed["desde_cache"], false);
  EXPECT_EQ(refreshed["total_sujetos"], 2);
  // The later of the two dates in the workbook's last column, 02/05/2024 and 09/06/2024.
  EXPECT_EQ(refreshed["fecha_actualizacion"], "09/06/2024");
  EXPECT_EQ(Body(s_->Post("/api/sire/validate-ssco", rows))["report"]["count_ssco"], 2);
}

}  // namespace
}  // namespace qv::e2e
