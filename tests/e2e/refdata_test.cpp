// Reference data on the running executable against loopback fakes: RUC and
// DNI lookups through both versions of the lookup service and the two
// fallbacks, the good-taxpayer register downloaded, looked up and kept when
// a download brings nothing valid, SUNAT's link catalogue without a session
// in both modes, and the status check of four sites that answer 404, 405,
// 500 and too late.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "e2e/harness.h"
#include "fakes/central_fake.h"
#include "fakes/fake_server.h"
#include "fakes/lookup_fake.h"
#include "fakes/zip_builder.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-prueba";
constexpr const char* kRegisterPath = "/descarga/BueCont/BueCont_TXT.zip";

// The keys of an answer object in the order they were sent.
std::vector<std::string> Keys(const std::string& body) {
  std::vector<std::string> out;
  auto j = qv::base::Json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The register as SUNAT ships it: Windows-1252 lines in a ZIP, with the
// lines a reader must skip and a RUC given twice (the later line wins).
std::string RegisterZip() {
  return fakes::BuildZip({{"BueCont_TXT.txt",
                           "20100047213|COMPA\xD1\x49\x41 MINERA DEL PER\xDA S.A.|01/06/2024|R.S. 0123-2024\r\n"
                           "2010004721|RUC CORTO SAC|01/06/2024|R.S. 1\r\n"
                           "201000472139|RUC LARGO SAC|01/06/2024|R.S. 2\r\n"
                           "20555555551|SOLO TRES CAMPOS|01/06/2024\r\n"
                           "20600000001|PANADER\xCD\x41 LA ESPA\xD1OLA EIRL|15/07/2024|R.S. 0200-2024|extra\r\n"
                           "20600000001|PANADER\xCD\x41 LA ESPA\xD1OLA E.I.R.L.|16/07/2024|R.S. 0201-2024\r\n",
                           true}});
}

// The server's environment: every outside host closed but the lookup
// service and SUNAT's download site, and the lookup token given or not.
std::map<std::string, std::string> LookupHosts(const std::string& lookup, const std::string& download, bool token) {
  auto env = ClosedHosts();
  env["QUORVANE_LOOKUP_URL"] = lookup;
  env["QUORVANE_SUNAT_DOWNLOAD_URL"] = download;
  env["REFDATA_API_TOKEN"] = token ? std::string("  ") + kToken + " " : "";
  return env;
}

TEST(ReferenceData, LookupsThroughBothInterfacesAndTheirFallbacks) {
  fakes::LookupFake lookup(kToken);
  fakes::FakeServer sunat;
  sunat.Script("GET", kRegisterPath, {{200, {}, RegisterZip(), "application/zip"}});

  // Newer interface (token) and older one give different names: which one
  // answered shows in the result.
  lookup.Set("v2ruc", "20100000001",
             R"({"razonSocial":" CONSTRUCTORA ANDINA SAC ","estado":"ACTIVO","condicion":"HABIDO",
                 "direccion":"AV. LIMA 123","ubigeo":"150101","departamento":"LIMA","provincia":"LIMA",
                 "distrito":"LIMA","actividadEconomica":"","EsAgenteRetencion":true,"EsBuenContribuyente":"si"})");
  lookup.Set("v1ruc", "20100000001", R"({"nombre":"NOMBRE DE LA VERSION UNO","estado":"ACTIVO"})");
  // Only the older interface knows this one: the newer one's 404 falls back.
  lookup.Set("v1ruc", "20100000002", R"({"nombre":"","razonSocial":"DISTRIBUIDORA NORTE SAC",
                                         "actividadEconomica":"4690 - VENTA AL POR MAYOR"})");
  lookup.Set("v1dni", "44556677", R"({"nombres":"ROSA ELENA","apellidoPaterno":"QUISPE","apellidoMaterno":"MAMANI"})");
  // The first DNI path answers without a name: the second one is asked.
  lookup.Set("v1dni", "11223344", R"({"nombres":"","nombre":""})");
  lookup.Set("v2dni", "11223344", R"({"nombres":"JUAN","apellidoPaterno":"PEREZ","apellidoMaterno":""})");

  DesktopServer s({}, LookupHosts(lookup.URL(), sunat.URL(), true));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session

  // A RUC through the newer interface, with the bearer token; the missing
  // activity is guessed from the name; exactly the fifteen keys.
  auto ruc = s.Get("/api/consulta/documento?numero=%2020100000001%20");
  ASSERT_EQ(ruc.status, 200) << ruc.body;
  Json r = Body(ruc);
  EXPECT_EQ(Keys(ruc.body), (std::vector<std::string>{"success", "tipo_documento", "documento", "razon_social",
                                                      "estado", "condicion", "direccion", "ubigeo", "departamento",
                                                      "provincia", "distrito", "actividad_economica",
                                                      "es_agente_retencion", "es_buen_contribuyente", "fuente"}));
  EXPECT_EQ(r["razon_social"], "CONSTRUCTORA ANDINA SAC");
  EXPECT_EQ(r["documento"], "20100000001");
  EXPECT_EQ(r["actividad_economica"], "4100 - CONSTRUCCIÓN DE EDIFICIOS Y OBRAS DE INGENIERÍA CIVIL");
  EXPECT_EQ(r["es_agente_retencion"], true);
  EXPECT_EQ(r["es_buen_contribuyente"], false);  // not a JSON boolean
  EXPECT_EQ(r["fuente"], "SUNAT Padrón Oficial");
  {
    auto got = lookup.server.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().path, "/v2/sunat/ruc/full");
    EXPECT_EQ(got.back().Header("Authorization"), std::string("Bearer ") + kToken);
  }
  // A second lookup comes from the cache.
  const size_t before = lookup.server.Received().size();
  EXPECT_EQ(Body(s.Get("/api/consulta-ruc?numero=20100000001"))["razon_social"], "CONSTRUCTORA ANDINA SAC");
  EXPECT_EQ(lookup.server.Received().size(), before);

  auto older = Body(s.Get("/api/consulta-ruc?numero=20100000002"));
  EXPECT_EQ(older["razon_social"], "DISTRIBUIDORA NORTE SAC");
  EXPECT_EQ(older["actividad_economica"], "4690 - VENTA AL POR MAYOR");
  EXPECT_EQ(lookup.server.Received().back().path, "/v1/ruc");
  EXPECT_EQ(lookup.server.Received().back().Header("Authorization"), "");

  auto dni = s.Get("/api/consulta/documento?numero=44556677");
  ASSERT_EQ(dni.status, 200) << dni.body;
  Json d = Body(dni);
  EXPECT_EQ(d["tipo_documento"], "DNI");
  EXPECT_EQ(d["razon_social"], "QUISPE MAMANI ROSA ELENA");
  EXPECT_EQ(d["fuente"], "RENIEC / Padrón Oficial");
  EXPECT_FALSE(d.contains("nombres"));
  EXPECT_EQ(Body(s.Get("/api/consulta/documento?numero=11223344"))["razon_social"], "PEREZ  JUAN");

  struct Refusal {
    const char* query;
    int status;
    const char* error;
  } refusals[] = {
      {"", 400, "El documento debe tener 11 dígitos para RUC o 8 para DNI"},
      {"?numero=2010000000", 400, "El documento debe tener 11 dígitos para RUC o 8 para DNI"},
      {"?numero=20999999991", 502,
       "no se pudo consultar el RUC 20999999991 en el padrón oficial en este momento; ingrese la razón social "
       "manualmente"},
      {"?numero=99999999", 502,
       "no se pudo consultar el DNI 99999999 en el padrón oficial en este momento; ingrese el nombre manualmente"},
  };
  for (const auto& tc : refusals) {
    auto a = s.Get(std::string("/api/consulta/documento") + tc.query);
    EXPECT_EQ(a.status, tc.status) << tc.query;
    EXPECT_EQ(Body(a), (Json{{"success", false}, {"error", tc.error}})) << tc.query;
  }
  // No session, no lookup.
  net::HttpClient window;
  EXPECT_EQ(Send(window, s.port, "/api/consulta-ruc?numero=20100000001", {{"Cookie", s.CookieHeader()}}).status, 401);

  // Fallback to the account's own company when the service knows nothing.
  auto saved = s.Post("/api/companies", R"({"ruc":"20999999991","razon_social":"MI EMPRESA LOCAL SAC"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json local = Body(s.Get("/api/consulta/documento?numero=20999999991"));
  EXPECT_EQ(local["razon_social"], "MI EMPRESA LOCAL SAC");
  EXPECT_EQ(local["fuente"], "Directorio Local de Empresas");
  EXPECT_EQ(local["estado"], "");

  // Fallback to the good-taxpayer register once it is loaded; the flag
  // is added to an answer of the service too.
  ASSERT_EQ(Body(s.Post("/api/buen-contribuyente/check", "")),
            (Json{{"success", true}, {"synced", true}, {"total_padron", 2}}));
  Json reg = Body(s.Get("/api/consulta/documento?numero=20600000001"));
  EXPECT_EQ(reg["razon_social"], "PANADERÍA LA ESPAÑOLA E.I.R.L.");
  EXPECT_EQ(reg["fuente"], "SUNAT Padrón Buenos Contribuyentes");
  EXPECT_EQ(reg["es_buen_contribuyente"], true);
  lookup.Set("v2ruc", "20100047213", R"({"razonSocial":"MINERA DEL PERU SA","EsBuenContribuyente":false})");
  Json both = Body(s.Get("/api/consulta/documento?numero=20100047213"));
  EXPECT_EQ(both["razon_social"], "MINERA DEL PERU SA");
  EXPECT_EQ(both["fuente"], "SUNAT Padrón Oficial");
  EXPECT_EQ(both["es_buen_contribuyente"], true);
}

TEST(ReferenceData, WithoutATokenOnlyTheOlderInterfaceIsAsked) {
  fakes::LookupFake lookup(kToken);
  lookup.Set("v2ruc", "20100000001", R"({"razonSocial":"NO DEBE USARSE"})");
  lookup.Set("v1ruc", "20100000001", R"({"nombre":"BODEGA SAN JUAN EIRL","estado":"ACTIVO"})");
  lookup.Set("v1dni", "44556677", R"({"nombres":"ROSA","apellidoPaterno":"QUISPE","apellidoMaterno":"MAMANI"})");
  DesktopServer s({}, LookupHosts(lookup.URL(), "http://127.0.0.1:9", false));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session

  Json r = Body(s.Get("/api/consulta/documento?numero=20100000001"));
  EXPECT_EQ(r["razon_social"], "BODEGA SAN JUAN EIRL");
  EXPECT_EQ(r["actividad_economica"], "4711 - VENTA AL POR MENOR EN COMERCIOS NO ESPECIALIZADOS");
  EXPECT_EQ(Body(s.Get("/api/consulta/documento?numero=44556677"))["razon_social"], "QUISPE MAMANI ROSA");
  EXPECT_EQ(lookup.server.Count("GET", "/v2/sunat/ruc/full"), 0u);
  for (const auto& req : lookup.server.Received()) EXPECT_EQ(req.Header("Authorization"), "") << req.path;

  // The service down and nothing to fall back on.
  lookup.Down();
  auto down = s.Get("/api/consulta/documento?numero=20100000009");
  EXPECT_EQ(down.status, 502);
}

TEST(ReferenceData, RegisterDownloadLookupsAndAnEmptyDownloadKeepsTheOldOne) {
  fakes::FakeServer sunat;
  const std::string good = RegisterZip();
  sunat.Script("GET", kRegisterPath, {{200, {}, good, "application/zip"}});
  DesktopServer s({}, LookupHosts("http://127.0.0.1:9", sunat.URL(), false));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session
  const fs::path cached = s.dir.path / "data" / "BueCont_TXT.zip";

  Json none = Body(s.Get("/api/buen-contribuyente/check?ruc=20100047213"));
  EXPECT_EQ(none["es_buen_contribuyente"], false);
  EXPECT_EQ(none["detalle"], Json::object());
  EXPECT_EQ(sunat.Count("GET", kRegisterPath), 0u);

  EXPECT_EQ(Body(s.Get("/api/buen-contribuyente/check?sync=1")),
            (Json{{"success", true}, {"synced", true}, {"total_padron", 2}}));
  EXPECT_EQ(sunat.Received().back().Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  EXPECT_EQ(ReadText(cached), good);

  struct Lookup {
    const char* ruc;
    Json detalle;
  } lookups[] = {
      {"%2020100047213%20",
       {{"razon_social", "COMPAÑIA MINERA DEL PERÚ S.A."},
        {"resolucion", "R.S. 0123-2024"},
        {"fecha_vigente", "01/06/2024"}}},
      {"20600000001",
       {{"razon_social", "PANADERÍA LA ESPAÑOLA E.I.R.L."},
        {"resolucion", "R.S. 0201-2024"},
        {"fecha_vigente", "16/07/2024"}}},
      {"20555555551", Json::object()},
  };
  // A RUC of another length is the caller's mistake, named as such.
  for (const char* ruc : {"2010004721", "201000472139"}) {
    auto r = s.Get(std::string("/api/buen-contribuyente/check?ruc=") + ruc);
    EXPECT_EQ(r.status, 400) << ruc;
    EXPECT_EQ(Body(r)["error"], "el RUC debe tener 11 dígitos (parámetro \"ruc\")") << ruc;
  }
  for (const auto& tc : lookups) {
    Json a = Body(s.Get(std::string("/api/buen-contribuyente/check?ruc=") + tc.ruc));
    EXPECT_EQ(a["success"], true) << tc.ruc;
    EXPECT_EQ(a["es_buen_contribuyente"], !tc.detalle.empty()) << tc.ruc;
    EXPECT_EQ(a["detalle"], tc.detalle) << tc.ruc;
    EXPECT_EQ(a["total_padron"], 2) << tc.ruc;
  }

  // A valid archive without one valid line changes nothing.
  sunat.Script("GET", kRegisterPath,
               {{200,
                 {},
                 fakes::BuildZip({{"BueCont_TXT.txt", "RUC|RAZON SOCIAL\r\n123|x|y|z\r\n", true}}),
                 "application/zip"}});
  Json empty = Body(s.Post("/api/buen-contribuyente/check", ""));
  EXPECT_EQ(empty, (Json{{"success", false},
                         {"synced", false},
                         {"warning",
                          "No se pudo actualizar el padrón desde SUNAT: el padrón descargado no contiene "
                          "registros válidos"},
                         {"total_padron", 2}}));
  EXPECT_EQ(ReadText(cached), good);
  EXPECT_EQ(std::system(("unzip -tqq '" + cached.string() + "' >/dev/null").c_str()), 0);
  EXPECT_EQ(Body(s.Get("/api/buen-contribuyente/check?ruc=20100047213"))["es_buen_contribuyente"], true);

  // Nor does a body that is not a ZIP.
  sunat.Script("GET", kRegisterPath, {{200, {}, "<html>mantenimiento</html>", "text/html"}});
  Json broken = Body(s.Post("/api/buen-contribuyente/check", ""));
  EXPECT_EQ(broken["synced"], false);
  EXPECT_EQ(broken["total_padron"], 2);
  EXPECT_EQ(ReadText(cached), good);

  // Without a session the register answers nothing.
  net::HttpClient window;
  EXPECT_EQ(
      Send(window, s.port, "/api/buen-contribuyente/check?ruc=20100047213", {{"Cookie", s.CookieHeader()}}).status,
      401);
}

void ExpectCatalogue(const net::Response& a, bool https) {
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = Body(a);
  ASSERT_TRUE(j.is_array()) << a.body;
  std::vector<std::string> ids;
  for (const auto& item : j) {
    ids.push_back(item.value("id", ""));
    if (https) {
      EXPECT_TRUE(item.value("url", "").starts_with("https://")) << item.dump();
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sol-tramites", "sol-declaraciones", "sire-portal", "consulta-ruc",
                                           "consulta-cpe", "detracciones-spot", "tipo-cambio-sbs", "mesa-partes"}));
}

TEST(ReferenceData, ShortcutsWithoutSessionAndStatusOfFourSites) {
  // One fake plays the four sites, told apart by path.
  fakes::FakeServer sites;
  sites.Script("HEAD", "/cl-ti-itmenu/MenuInternet.htm", {{404, {}, ""}});
  sites.Script("HEAD", "/", {{405, {}, ""}});
  sites.Script("HEAD", "/ol-ti-itconsvalicpe/ConsValiCpe.htm", {{500, {}, ""}});
  fakes::FakeResponse late{200, {}, ""};
  late.delay = 9s;
  sites.Script("HEAD", "/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp", {late});
  auto env = ClosedHosts();
  for (const char* name : {"SOL_MENU", "SECURITY", "CONSULTA", "CONSULTA_RUC"}) {
    env[std::string("QUORVANE_SUNAT_") + name + "_URL"] = sites.URL();
  }
  DesktopServer s({}, env);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session

  // The window's own cookie but no session: the catalogue answers, the
  // status check does not. Without the window's cookie nothing answers.
  net::HttpClient window;
  const net::Headers desktop = {{"Cookie", s.CookieHeader()}};
  ExpectCatalogue(Send(window, s.port, "/api/sunat/shortcuts", desktop), false);
  auto refused = Send(window, s.port, "/api/sunat/status-check", desktop);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused)["error"], "Sesión no iniciada; recargue Quorvane");
  EXPECT_EQ(Send(window, s.port, "/api/sunat/shortcuts").status, 401);

  auto st = s.Get("/api/sunat/status-check");
  ASSERT_EQ(st.status, 200) << st.body;
  Json j = Body(st);
  ASSERT_EQ(j.size(), 4u) << st.body;
  struct Want {
    const char* id;
    bool online;
    int status;
    const char* estado;
  } want[] = {{"sol", true, 404, "Operativo"},
              {"api-sire", true, 405, "Operativo"},
              {"cpe", false, 500, "Servicio con incidencias"},
              {"ruc", false, 0, "Servicio con incidencias"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j[i]["id"], want[i].id);
    EXPECT_EQ(j[i]["online"], want[i].online) << want[i].id;
    EXPECT_EQ(j[i]["status_code"], want[i].status) << want[i].id;
    EXPECT_EQ(j[i]["estado"], want[i].estado) << want[i].id;
  }
  EXPECT_EQ(j[1]["url"], sites.URL() + "/");
  // The slow site is given up at six seconds.
  EXPECT_GE(j[3]["latencia_ms"].get<int64_t>(), 5900);
  EXPECT_EQ(sites.Received().front().Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorvane/1.0");
}

TEST(ReferenceData, ShortcutsWithoutSessionInServerMode) {
  fakes::CentralFake central;
  TempDir dir;
  auto env = ClosedHosts();
  // SUNAT's own https addresses in form, never reached: nothing is probed.
  for (const char* name : {"SOL_MENU", "EFACT_PORTAL", "CONSULTA_RUC", "CONSULTA", "APPS", "SECURITY"}) {
    env[std::string("QUORVANE_SUNAT_") + name + "_URL"] = "https://127.0.0.1:9";
  }
  env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
  Process proc({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                (dir.path / "dl").string(), "--license-server", central.URL()},
               env);
  const int port = WaitForPort(dir.path / "data");
  ASSERT_GT(port, 0) << proc.Stderr();

  net::HttpClient stranger;
  ExpectCatalogue(Send(stranger, port, "/api/sunat/shortcuts"), true);
  EXPECT_EQ(Send(stranger, port, "/api/sunat/shortcuts", {}, "POST", "").status, 200);
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
