// The SSCO audit and refresh routes over a fake SUNAT web site.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "fakes/ssco_workbook.h"
#include "ssco/padron.h"
#include "validation/http/routes.h"

namespace qv::validation {
namespace {

namespace fs = std::filesystem;
using Handler = void (*)(const std::shared_ptr<ssco::Service>&, net::ServerRequest&, net::ResponseWriter&);

// Runs both handlers over a real ssco::Service that keeps its files in a temporary directory and
// downloads from the fake server.
class SSCORoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the removal clears
    // what an earlier run with the same id may have left, so each test starts with no local copy
    // of the list.
    dir_ = fs::temp_directory_path() / ("qv-ssco-route-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    list_ = ssco::Service::New(dir_, {.url = srv_.URL() + "/padron.xlsx"});
  }
  void TearDown() override { fs::remove_all(dir_); }
  net::ResponseWriter call(Handler h, const std::string& method, const std::string& body,
                           const std::shared_ptr<ssco::Service>& list) {
    net::ServerRequest r;
    r.method = method;
    r.body = body;
    net::ResponseWriter w;
    h(list, r, w);
    return w;
  }

  fs::path dir_;
  fakes::FakeServer srv_;
  std::shared_ptr<ssco::Service> list_;
};

// The download fails and the directory is empty, so whatever needs the list must answer 502, and
// whatever is settled earlier must not notice.
TEST_F(SSCORoutes, RefusalsAndFailures) {
  const std::string emptyReport =
      R"("report":{"book":"","total_items":0,"count_ssco":0,"count_warning":0,"count_ok":0,"total_igv_riesgo":0,)"
      R"("padron_total":0,"padron_fecha":"","desde_cache":false,"items":null})";
  srv_.Script("GET", "/padron.xlsx", {fakes::FakeResponse{.status = 500, .body = "caído"}});
  struct Case {
    std::string name;
    Handler h;
    std::string method, body;
    int status;
    std::string answer;
  };
  // The cases follow the order of the handler's checks: method, then body and flag, then rows, and
  // the list last. That is why the request without rows gets 200 while the download is failing. In
  // the 502 answers the error is the service's own sentence, with no "No se pudo cargar" or "Error
  // al actualizar" context in front, which is the first branch of shown.
  const std::vector<Case> cases = {
      {"audit, wrong method", HandleValidateSSCO, "GET", "", 405, "Método no permitido\n"},
      {"refresh, wrong method", HandleRefreshSSCO, "GET", "", 405, "Método no permitido\n"},
      {"bad flag", HandleValidateSSCO, "POST", R"({"force_refresh": "si"})", 400,
       R"({"success":false,)" + emptyReport +
           R"(,"error":"Cuerpo de petición JSON no válido: \"force_refresh\" debe ser verdadero o falso"})"
           "\n"},
      {"no rows", HandleValidateSSCO, "POST", R"({"book": "RVIE"})", 200,
       R"({"success":true,"message":"No hay comprobantes para auditar","report":{"book":"RVIE","total_items":0,)"
       R"("count_ssco":0,"count_warning":0,"count_ok":0,"total_igv_riesgo":0,"padron_total":0,"padron_fecha":"",)"
       R"("desde_cache":false,"items":[]}})"
       "\n"},
      {"no list at all", HandleValidateSSCO, "POST", R"({"items": [{"ruc": "20100066603"}]})", 502,
       R"({"success":false,)" + emptyReport +
           R"(,"error":"No se pudo descargar el padrón SSCO de SUNAT y no hay una copia local; intente nuevamente )"
           R"(en unos minutos"})"
           "\n"},
      {"refresh without list", HandleRefreshSSCO, "POST", "", 502,
       R"({"success":false,"error":"No se pudo descargar el padrón SSCO de SUNAT y no hay una copia local; )"
       R"(intente nuevamente en unos minutos"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.h, c.method, c.body, list_);
    EXPECT_EQ(w.status(), c.status);
    // The bodies are compared whole, down to the newline that ends them.
    EXPECT_EQ(w.body(), c.answer);
    EXPECT_EQ(w.GetHeader("Content-Type"), c.status == 405 ? "text/plain; charset=utf-8" : "application/json");
  }
}

// Audits two rows against a list of one taxpayer, then refreshes that list.
TEST_F(SSCORoutes, AuditsAndRefreshes) {
  srv_.Script(
      "GET", "/padron.xlsx",
      {fakes::FakeResponse{.body = fakes::SSCOWorkbook({{"20100066603", "ÑANDÚ S.A.C.", "RS 1", "", "02/05/2024"}}),
                           .content_type = "application/octet-stream"}});
  // The first row matches by ruc. The second has another ruc, but its name equals the listed one
  // once case, accents and punctuation are set aside, so it is only a warning.
  auto w = call(
      HandleValidateSSCO, "POST",
      R"({"book": "RVIE", "items": [{"ruc": "20100066603", "igv": "18.00"}, {"ruc": "1", "razon_social": "nandu sac"}]})",
      list_);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = base::ParseJSON(w.body()).value();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["report"]["book"], "RVIE");
  EXPECT_EQ(j["report"]["count_ssco"], 1);
  EXPECT_EQ(j["report"]["count_warning"], 1);
  // This is the igv of the row matched by ruc; the other row has no igv.
  EXPECT_EQ(j["report"]["total_igv_riesgo"], 18);
  EXPECT_EQ(j["report"]["padron_fecha"], "02/05/2024");
  EXPECT_EQ(j["report"]["items"][1]["riesgo"], "WARNING");

  // The audit has just loaded the list, yet the refresh downloads it again because it forces
  // GetPadron, hence desde_cache is false.
  auto r = call(HandleRefreshSSCO, "POST", "", list_);
  ASSERT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), R"({"success":true,"message":"Padrón SSCO actualizado correctamente","total_sujetos":1,)"
                      R"("fecha_actualizacion":"02/05/2024","desde_cache":false})"
                      "\n");
  // One download for the audit and one for the refresh.
  EXPECT_EQ(srv_.Count("GET", "/padron.xlsx"), 2u);
}

}  // namespace
}  // namespace qv::validation
