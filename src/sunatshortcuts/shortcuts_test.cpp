// The link catalogue and the status probes against loopback sites that
// answer 404, 405, 500 or too late.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "sunatshortcuts/shortcuts.h"

namespace qv::sunatshortcuts {
namespace {

using namespace std::chrono_literals;

TEST(Shortcuts, EightHttpsLinksInOrder) {
  // Each host gets its own name except the first, whose full link is compared below, so the fields
  // are easy to tell apart in a failure message.
  const Hosts h{"https://e-menu.sunat.gob.pe", "https://portal.test", "https://ruc.test",
                "https://consulta.test",       "https://apps.test",   "https://seguridad.test"};
  auto items = GetShortcuts(h);
  ASSERT_EQ(items.size(), 8u);
  const char* ids[] = {"sol-tramites", "sol-declaraciones", "sire-portal",     "consulta-ruc",
                       "consulta-cpe", "detracciones-spot", "tipo-cambio-sbs", "mesa-partes"};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].ID, ids[i]);
    EXPECT_TRUE(items[i].URL.starts_with("https://")) << items[i].URL;
  }
  // The asterisks and the ampersand must reach the link unescaped.
  EXPECT_EQ(items[1].URL, "https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm?pestana=*&agrupacion=*");
  // Comparing the dumped text, not parsed values, also pins the order of the keys and keeps
  // accented letters as plain UTF-8.
  EXPECT_EQ(
      ToJSON(items[0]).dump(),
      R"j({"id":"sol-tramites","categoria":"Operaciones en Línea (SOL)","titulo":"SUNAT Operaciones en Línea — )j"
      R"j(Trámites y Consultas","descripcion":"Acceso directo con Clave SOL a buzón electrónico, RUC, comprobantes )j"
      R"j(y fraccionamiento.","url":"https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm","icono":"key"})j");
}

TEST(StatusCheck, FourOutcomesAtOnce) {
  fakes::FakeServer site;
  // One fake site plays four hosts, told apart by path prefix. The two empty strings are
  // efactPortal and apps, which ProbeTargets does not read.
  Hosts h{site.URL() + "/sol", "", site.URL() + "/ruc", site.URL() + "/cpe", "", site.URL() + "/api"};
  site.Script("HEAD", "/sol/cl-ti-itmenu/MenuInternet.htm", {{404, {}, "", "text/html"}});
  site.Script("HEAD", "/api/", {{405, {}, "", "text/html"}});
  site.Script("HEAD", "/cpe/ol-ti-itconsvalicpe/ConsValiCpe.htm", {{500, {}, "", "text/html"}});
  // This answer is held back for 2 s, well past the 600 ms limit used below, so the probe must
  // give up by itself.
  site.Script("HEAD", "/ruc/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp", {{200, {}, "", "text/html", 2s}});

  auto st = CheckStatus(base::Context::Background(), ProbeTargets(h), 600ms);
  ASSERT_EQ(st.size(), 4u);
  struct Want {
    const char* id;
    bool online;
    int status;
    const char* estado;
  } want[] = {{"sol", true, 404, "Operativo"},
              {"api-sire", true, 405, "Operativo"},
              {"cpe", false, 500, "Servicio con incidencias"},
              {"ruc", false, 0, "Servicio con incidencias"}};
  // The results must come in target order although the probes finish in another. The ruc entry
  // shows a timeout as code 0, not as the 200 that the site would have sent later.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(st[i].ID, want[i].id);
    EXPECT_EQ(st[i].Online, want[i].online) << want[i].id;
    EXPECT_EQ(st[i].StatusCode, want[i].status) << want[i].id;
    EXPECT_EQ(st[i].Estado, want[i].estado) << want[i].id;
  }
  // The bound is a little under 600 ms to leave room for timer inaccuracy.
  EXPECT_GE(st[3].LatenciaMs, 550);
  for (const auto& r : site.Received()) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorvane/1.0");
  }
}

}  // namespace
}  // namespace qv::sunatshortcuts
