/*
 * Exercises the PLAME routes from two sides. The first two tests send requests through a whole
 * server in a Rig, so routing, the company session and the JSON answer take part; the last calls
 * HandlePlameLaunch directly to set server mode, query and headers by hand. Generating needs a
 * company that is both added to the account and active in the session, so those tests set that up
 * before posting receipts. The expected files are compared byte for byte, line ends included.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plame/http/routes.h"
#include "platform/program_launcher.h"
#include "support/api_test_rig.h"

namespace qv::plame {
namespace {

using api::testrig::Answer;
using base::Json;

// The order matters: the refusals for want of a company are checked first, because adding and
// activating one further down changes the answer to a request without a RUC.
TEST(PlameRoutes, StatusLaunchAndGenerate) {
  api::testrig::Rig rig(api::testrig::RigOptions{.calendar = false});
  Answer st = rig.Call("GET", "/api/plame/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["installed"], false);
  EXPECT_EQ(st.body["instalado"], false);
  EXPECT_EQ(st.body["ruta_exe"], "");
  EXPECT_EQ(st.body["install_path"], "");

  // The web client is refused before anything is looked for; the desktop
  // window is told the program is not installed.
  Answer web = rig.Call("POST", "/api/plame/launch?client=web");
  EXPECT_EQ(web.status, 400);
  EXPECT_EQ(web.body["error"],
            "Abrir el ejecutable local PDT PLAME requiere Quorvane de escritorio (/descargas). En Quorvane Web puedes "
            "generar y descargar directamente tus archivos .ps4 y .4ta.");
  // The same request without client=web passes as the desktop window, so this 400 comes from the
  // search for the program and not from the refusal above.
  Answer desk = rig.Call("POST", "/api/plame/launch");
  EXPECT_EQ(desk.status, 400);
  EXPECT_EQ(desk.body["error"], "no se encontró PDT PLAME instalado en las rutas estándar");

  EXPECT_EQ(rig.Call("GET", "/api/plame/generate").status, 405);
  Answer noCompany = rig.Post("/api/plame/generate", Json{{"items", Json::array()}});
  EXPECT_EQ(noCompany.status, 409);
  EXPECT_EQ(noCompany.body["error"],
            "Seleccione una empresa activa con RUC válido antes de generar los archivos PLAME");
  // A named company outside the account is a conflict too, but with its own message, which repeats
  // the RUC.
  Answer foreign = rig.Post("/api/plame/generate", Json{{"ruc", "20100047223"}, {"items", Json::array()}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body["error"],
            "El RUC 20100047223 no es una de las empresas de su cuenta; elija una de sus empresas antes de generar "
            "los archivos PLAME");

  const auto id = rig.AddCompany("20100066603", "MI EMPRESA SAC");
  // From here on a body without "ruc" stands for this company.
  rig.server->Workspace().activateCompanySession(id, "20100066603", "MI EMPRESA SAC");
  // Two fields are left empty on purpose: the document type becomes 06 because the number is a
  // valid RUC, and the payment date becomes the issue date.
  const Json item = {{"tipo_doc_proveedor", ""},
                     {"num_doc_proveedor", "10456789012"},
                     {"nombre_completo", "QUISPE MAMANI ANA MARIA"},
                     {"serie", "E001"},
                     {"numero", "15"},
                     {"fecha_emision", "2024-07-05"},
                     {"fecha_pago", ""},
                     {"tiene_convenio", "0"},
                     {"monto_total", 1000},
                     {"monto_retencion", 80}};
  // Same provider, another receipt, nothing withheld: it adds a line to the .4ta file but none to
  // the .ps4 file.
  Json second = item;
  second["numero"] = "16";
  second["monto_retencion"] = 0;
  Answer a = rig.Post("/api/plame/generate", Json{{"periodo", "2024-07"}, {"items", Json::array({item, second})}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // 0601, then the period without its dash (202407), then the RUC.
  EXPECT_EQ(a.body["nombre_4ta"], "060120240720100066603.4ta");
  EXPECT_EQ(a.body["nombre_archivo_ps4"], "060120240720100066603.ps4");
  // The four words split into QUISPE, MAMANI and "ANA MARIA"; the 1 is set by the route for every
  // provider and the 0 is the posted tiene_convenio.
  EXPECT_EQ(a.body["contenido_ps4"], "06|10456789012|QUISPE|MAMANI|ANA MARIA|1|0|\r\n");
  EXPECT_EQ(a.body["contenido_4ta"],
            "06|10456789012|R|E001|15|1000.00|05/07/2024|05/07/2024|1|||\r\n"
            "06|10456789012|R|E001|16|1000.00|05/07/2024|05/07/2024|0|||\r\n");
  EXPECT_EQ(a.body["total_personas"], 1);
  EXPECT_EQ(a.body["total_recibos"], 2);
  EXPECT_EQ(a.body["total_bruto"], 2000.0);
  // 8 % of 1,000.00 for the first receipt and nothing for the second, whose line ends in flag 0.
  EXPECT_EQ(a.body["total_retenido"], 80.0);
  EXPECT_EQ(a.body["recibos"], Json::parse(R"([{"fila":1,"monto_total":1000.0,"monto_retencion":80.0},
                                               {"fila":2,"monto_total":1000.0,"monto_retencion":0.0}])"));
  EXPECT_TRUE(a.body["omitidos"].is_null());
}

// The page posts each register row with its currency and rate: a US$
// 1,000.00 receipt at 3.750 is declared as S/ 3,750.00 with S/ 300.00
// withheld; one without a usable rate is left out and named; the totals
// are sums of cents (2,499.99 + 4,999.99 came back as 7499.9800000000005).
TEST(PlameRoutes, ReceiptsDeclaredInSoles) {
  api::testrig::Rig rig(api::testrig::RigOptions{.calendar = false});
  const auto id = rig.AddCompany("20100066603", "MI EMPRESA SAC");
  rig.server->Workspace().activateCompanySession(id, "20100066603", "MI EMPRESA SAC");
  // The retention is always posted as 1, which merely says that some was withheld; the amounts
  // expected below are the service's own 8 %. Document type and payment date are missing
  // altogether, which has to work like empty ones.
  auto item = [](const char* numero, double monto, const char* moneda, const char* tc) {
    return Json{{"num_doc_proveedor", "10456789012"},
                {"nombre_completo", "QUISPE ANA"},
                {"serie", "E001"},
                {"numero", numero},
                {"fecha_emision", "2025-11-05"},
                {"monto_total", monto},
                {"monto_retencion", 1},
                {"moneda", moneda},
                {"tipo_cambio", tc}};
  };
  // The four rows cover a currency with a rate, soles by name, soles by an empty currency, and a
  // currency without a rate. The period comes without a dash this time and is accepted as well.
  Answer a = rig.Post("/api/plame/generate",
                      Json{{"periodo", "202511"},
                           {"items", Json::array({item("1", 1000, "USD", "3.750"), item("2", 2499.99, "PEN", ""),
                                                  item("3", 4999.99, "", ""), item("4", 500, "USD", "")})}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["contenido_4ta"],
            "06|10456789012|R|E001|1|3750.00|05/11/2025|05/11/2025|1|||\r\n"
            "06|10456789012|R|E001|2|2499.99|05/11/2025|05/11/2025|1|||\r\n"
            "06|10456789012|R|E001|3|4999.99|05/11/2025|05/11/2025|1|||\r\n");
  EXPECT_EQ(a.body["total_recibos"], 3);
  EXPECT_EQ(a.body["total_bruto"], 11249.98);  // 3,750.00 + 2,499.99 + 4,999.99
  // Each receipt is rounded by itself: 8 % of 2,499.99 is 199.9992, so 200.00, and 8 % of 4,999.99
  // is 399.9992, so 400.00.
  EXPECT_EQ(a.body["total_retenido"], 900.0);  // 300.00 + 200.00 + 400.00
  EXPECT_EQ(a.body["recibos"][0], Json::parse(R"({"fila":1,"monto_total":3750.0,"monto_retencion":300.0})"));
  EXPECT_EQ(a.body["recibos"].size(), 3u);
  // The message names the receipt by series, number and provider, and it is the only trace of row
  // 4: the row is in neither the file, the totals nor "recibos".
  EXPECT_EQ(a.body["omitidos"],
            Json::array({"Recibo E001-4 de 10456789012 en USD: sin tipo de cambio válido; no se declaró"}));

  Answer two = rig.Post("/api/plame/generate",
                        Json{{"items", Json::array({item("2", 2499.99, "", ""), item("3", 4999.99, "", "")})}});
  ASSERT_EQ(two.status, 200) << two.raw;
  // Searches the raw text because the digits as written are the point; the comma right after
  // 7499.98 rules out a longer tail.
  EXPECT_NE(two.raw.find("\"total_bruto\":7499.98,"), std::string::npos) << two.raw;

  // 10^13 is past the 10^12 limit for an amount, so the entry is refused while it is read.
  Answer huge = rig.Post("/api/plame/generate", Json{{"items", Json::array({item("5", 1e13, "", "")})}});
  EXPECT_EQ(huge.status, 400);
}

// Stands in for the system's launcher: it notes the program and reports success, so a launch that
// slipped through would show up in calls.
class RecordingLauncher : public platform::ProgramLauncher {
 public:
  base::Status Launch(const std::string& program, const std::string&) override {
    calls.push_back(program);
    return {};
  }
  std::vector<std::string> calls;
};

// The launch route refuses web clients, server mode and forwarded requests
// before looking for the program; the desktop window is told what start-up's
// install paths give on this system. Nothing is ever started here: the
// launch itself is the service's, tested on its own.
TEST(PlameRoutes, LaunchRefusalsWithStartUpOptions) {
  // The test keeps its own pointer, since Service takes the options over and calls is read at the
  // end.
  auto launcher = std::make_shared<RecordingLauncher>();
  plame::Options startUp;
  // A launcher that is set stops the Service constructor from putting in the system's; the install
  // paths keep their defaults, so the last case needs a machine with the program at none of them.
  startUp.launcher = launcher;
  plame::Service svc(startUp);
  const std::string webOnly =
      "Abrir el ejecutable local PDT PLAME requiere Quorvane de escritorio (/descargas). En Quorvane Web puedes "
      "generar y descargar directamente tus archivos .ps4 y .4ta.";
  // Each of the first three cases has a single reason for refusal; the last has none and gets as
  // far as the search.
  struct Case {
    bool serverMode;
    const char* query;
    const char* forwarded;
    std::string error;
  } cases[] = {
      {true, "", "", webOnly},
      {false, "client=web", "", webOnly},
      {false, "", "203.0.113.9", webOnly},
      {false, "", "", "no se encontró PDT PLAME instalado en las rutas estándar"},
  };
  for (const auto& c : cases) {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/plame/launch";
    r.raw_query = c.query;
    r.remote_addr = "127.0.0.1:40000";
    // Added only when there is a value, so the other cases carry no such header at all, not an
    // empty one.
    if (*c.forwarded) r.headers.emplace_back("X-Forwarded-For", c.forwarded);
    net::ResponseWriter w;
    HandlePlameLaunch(svc, c.serverMode, r, w);
    EXPECT_EQ(w.status(), 400) << c.serverMode << c.query << c.forwarded;
    EXPECT_EQ(Json::parse(w.body(), nullptr, false).value("error", ""), c.error) << c.serverMode << c.query;
  }
  // The launcher is shared by all four cases, so one check after the loop covers them.
  EXPECT_TRUE(launcher->calls.empty());
}

}  // namespace
}  // namespace qv::plame
