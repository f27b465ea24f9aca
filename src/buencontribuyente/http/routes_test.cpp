// The register endpoint: which requests download, what a lookup answers,
// and a failed download answered as a warning.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "buencontribuyente/http/routes.h"
#include "buencontribuyente/register.h"
#include "support/api_test_rig.h"

namespace qv::buencontribuyente {

using api::RouteGroup;

namespace {

using api::testrig::Rig;
using api::testrig::RigOptions;

// Runs as one sequence on one rig: the lookups before any download expect an empty register, and
// the failure cases at the end rely on the row downloaded earlier.
TEST(BuenContribuyenteEndpoint, DownloadsLookupsAndWarnings) {
  fakes::FakeServer site;
  const std::string path(buencontribuyente::kRegisterPath);
  // The bytes \xD1 and \xDA are Ñ and Ú in Windows-1252, so the later lookup also proves the
  // conversion to UTF-8. The line has the four fields a row needs; with fewer it would be passed
  // over.
  site.Script("GET", path,
              {{200,
                {},
                fakes::BuildZip({{"p.txt",
                                  "20100047213|EMPRESA \xD1"
                                  "AND\xDA SAC|01/06/2024|R.S. 1\n"}}),
                "application/zip"}});
  RigOptions o;
  o.calendar = false;
  o.services = [&](api::ServerServices& svc, const std::shared_ptr<db::Database>&, const std::filesystem::path& dir) {
    // The register caches its file in the rig's own folder and downloads from the fake site, so
    // nothing outside the test is reached.
    svc.Shared.GoodTaxpayers = std::make_shared<buencontribuyente::Registers>(
        buencontribuyente::ServiceOptions{.folder = dir.string(), .url = site.URL() + path});
  };
  o.groups = [](const std::filesystem::path&) { return std::vector<RouteGroup>{BuenContribuyenteRoutes()}; };
  Rig rig(o);

  // Neither "true" nor "01" asks for a download: a lookup of the empty RUC.
  for (const char* q : {"?sync=true", "?sync=01", ""}) {
    auto a = rig.Call("GET", std::string("/api/buen-contribuyente/check") + q);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.raw,
              "{\"detalle\":{},\"es_buen_contribuyente\":false,\"ruc\":\"\",\"success\":true,\"total_padron\":0}\n");
  }
  // Shows that the three lookups did not touch the site, which the answers alone could not tell.
  EXPECT_EQ(site.Count("GET", path), 0u);

  auto sync = rig.Call("GET", "/api/buen-contribuyente/check?sync=1");
  EXPECT_EQ(sync.raw, "{\"success\":true,\"synced\":true,\"total_padron\":1}\n");
  // The POST downloads in spite of sync=0, which brings the site's count to two.
  auto post = rig.Call("POST", "/api/buen-contribuyente/check?sync=0");
  EXPECT_EQ(post.body["synced"], true);
  EXPECT_EQ(site.Count("GET", path), 2u);

  // The %20 on both sides are spaces; the answer gives the RUC back without them.
  auto found = rig.Call("GET", "/api/buen-contribuyente/check?ruc=%2020100047213%20");
  EXPECT_EQ(found.body["ruc"], "20100047213");
  EXPECT_EQ(found.body["es_buen_contribuyente"], true);
  EXPECT_EQ(found.body["detalle"].dump(),
            R"({"razon_social":"EMPRESA ÑANDÚ SAC","resolucion":"R.S. 1","fecha_vigente":"01/06/2024"})");

  // A valid archive whose only line has no bars yields no rows. The download is refused before the
  // records are replaced, so total_padron is still 1.
  site.Script("GET", path, {{200, {}, fakes::BuildZip({{"p.txt", "sin registros\n"}}), "application/zip"}});
  auto empty = rig.Call("POST", "/api/buen-contribuyente/check");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["success"], false);
  EXPECT_EQ(empty.body["synced"], false);
  EXPECT_EQ(empty.body["warning"],
            "No se pudo actualizar el padrón desde SUNAT: el padrón descargado no contiene registros válidos");
  EXPECT_EQ(empty.body["total_padron"], 1);

  // A status other than 200 ends the download before the body is parsed, and the status number
  // reaches the page in the warning.
  site.Script("GET", path, {{404, {}, "no", "text/plain"}});
  auto gone = rig.Call("POST", "/api/buen-contribuyente/check");
  EXPECT_EQ(gone.body["warning"], "No se pudo actualizar el padrón desde SUNAT: SUNAT retornó HTTP 404");
  // After two failed downloads the row from the good one is still found.
  EXPECT_EQ(rig.Call("GET", "/api/buen-contribuyente/check?ruc=20100047213").body["es_buen_contribuyente"], true);

  // The last argument makes the call without a session, which the route's guard turns away.
  EXPECT_EQ(rig.Call("POST", "/api/buen-contribuyente/check", "", false).status, 401);
}

}  // namespace
}  // namespace qv::buencontribuyente
