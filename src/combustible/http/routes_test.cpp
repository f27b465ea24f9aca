/*
 * Posts a report through a test server and checks the answer, then reads the stored snapshot back
 * through the workspace API to see that the same figures were kept. It ends with an undecodable
 * body and a wrong method.
 */
#include <gtest/gtest.h>

#include "combustible/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::combustible {
namespace {

using api::testrig::Answer;

class CombustibleRoutesTest : public ::testing::Test {
 protected:
  // A fixture is built for each test, so each gets its own server and data.
  std::unique_ptr<api::testrig::Rig> rig =
      std::make_unique<api::testrig::Rig>(api::testrig::RigOptions{.calendar = false});
};

TEST_F(CombustibleRoutesTest, ReportIsAnsweredAndKeptAsTheFuelSnapshot) {
  const auto id = rig->AddCompany("20999999999", "EMPRESA");
  // The report request names no company, so the snapshot can be found under this RUC only because
  // its session is active.
  rig->server->Workspace().activateCompanySession(id, "20999999999", "EMPRESA");
  // With isc 0 on diesel the estimate applies: 1.49 x 10 = 14.90, of which 70 % is 10.43.
  const base::Json items = base::Json::array({{{"placa", "abc 123"},
                                               {"tipo_combustible", "Diesel B5"},
                                               {"cantidad_galones", 10},
                                               {"isc", 0},
                                               {"total", 150},
                                               {"serie", "F001"},
                                               {"numero", "7"}}});
  Answer a = rig->Post("/api/combustible/report", {{"periodo", "202601"}, {"items", items}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["placas"].size(), 1u);
  const auto& p = a.body["placas"][0];
  EXPECT_EQ(p["placa"], "ABC-123");
  EXPECT_EQ(p["total_isc_diesel"], 14.9);
  EXPECT_EQ(p["devolucion_isc_70pct"], 10.43);
  EXPECT_EQ(p["detalle"], p["comprobantes"]);
  EXPECT_EQ(p["comprobantes"][0]["isc"], 14.9);
  EXPECT_EQ(a.body["total_general_galones"], 10);
  EXPECT_EQ(a.body["total_devolucion_isc_est"], 10.43);

  // Looks the snapshot up by company, period and module key, the three that the save has to agree
  // on.
  Answer snap = rig->Call("GET", "/api/workspace/snapshots?ruc=20999999999&period=202601&module=COMBUSTIBLE");
  ASSERT_EQ(snap.status, 200) << snap.raw;
  ASSERT_EQ(snap.body["found"], true) << snap.raw;
  const auto& payload = snap.body["snapshot"]["payload"];
  EXPECT_EQ(payload["placas"][0]["placa"], "ABC-123") << snap.raw;
  EXPECT_EQ(payload["total_devolucion_isc_est"], 10.43);

  // Undecodable: an empty report, saved as such.
  Answer empty = rig->Call("POST", "/api/combustible/report", "{roto");
  ASSERT_EQ(empty.status, 200);
  // Null rather than an empty array, which a page reading the plates has to allow for.
  EXPECT_TRUE(empty.body["placas"].is_null());
  EXPECT_EQ(empty.body["total_general_galones"], 0);
  EXPECT_EQ(rig->Call("GET", "/api/combustible/report").status, 405);
}

}  // namespace
}  // namespace qv::combustible
