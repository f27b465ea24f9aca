// The link catalogue answers without a session; the status check needs one
// and answers a bare array.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sunatshortcuts/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::sunatshortcuts {

using api::RouteGroup;

namespace {

using api::testrig::Rig;
using api::testrig::RigOptions;

TEST(SunatShortcutRoutes, CatalogueIsPublicStatusIsGuarded) {
  fakes::FakeServer site;
  site.Script("HEAD", "*", {{200, {}, "", "text/html"}});
  RigOptions o;
  o.calendar = false;
  o.services = [&](api::ServerServices& svc, const std::shared_ptr<db::Database>&, const std::filesystem::path&) {
    // ProbeTargets reads four of these six hosts, but the catalogue builds links from the others
    // too, so all six point at the fake site and no real address is used.
    for (auto host : {net::Host::kSunatSolMenu, net::Host::kSunatEfactPortal, net::Host::kSunatConsultaRUC,
                      net::Host::kSunatConsulta, net::Host::kSunatApps, net::Host::kSunatSecurity})
      svc.Shared.settings.hosts.Set(host, site.URL());
  };
  o.groups = [](const std::filesystem::path&) { return std::vector<RouteGroup>{SunatShortcutRoutes()}; };
  Rig rig(o);

  // Both methods must reach the same handler, without a session. The last index, 7, also pins the
  // catalogue's order.
  for (const char* method : {"GET", "POST"}) {
    auto a = rig.Call(method, "/api/sunat/shortcuts", "", false);
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.body.is_array());
    EXPECT_EQ(a.body.size(), 8u);
    EXPECT_EQ(a.body[7]["id"], "mesa-partes");
  }
  // The same path is called first without a session and then with one, so the guard is the one
  // difference between 401 and 200.
  EXPECT_EQ(rig.Call("GET", "/api/sunat/status-check", "", false).status, 401);
  auto st = rig.Call("GET", "/api/sunat/status-check");
  ASSERT_EQ(st.status, 200);
  ASSERT_TRUE(st.body.is_array());
  ASSERT_EQ(st.body.size(), 4u);
  EXPECT_EQ(st.body[3]["id"], "ruc");
  EXPECT_EQ(st.body[3]["estado"], "Operativo");
  // Four requests in total show that neither the catalogue calls nor the refused status call
  // probed a site.
  EXPECT_EQ(site.Received().size(), 4u);
}

}  // namespace
}  // namespace qv::sunatshortcuts
