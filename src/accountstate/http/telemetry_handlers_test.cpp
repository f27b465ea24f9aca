/*
 * Exercises the usage event and analytics endpoints against a rig whose uploads go to a fake
 * central server. An event takes two separate paths, a row in the local table and an upload, and
 * the tests check both because one can happen without the other. Rows can be read as soon as the
 * reply arrives, but uploads only after waiting for the queue.
 */
#include "central/central_client.h"
#include "fakes/central_fake.h"
#include "support/api_test_rig.h"

namespace qv::accountstate {
namespace {

using api::testrig::Rig;
using api::testrig::RigOptions;
using base::Json;
using fakes::CentralFake;

// The fake is declared before the rig and so outlives it, as uploads may still be running while
// the rig is torn down.
class TelemetryEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.accounts->ConfigureServer(central.URL())); }
  bool uploadsDone() { return rig.telemetry.WaitIdle(std::chrono::seconds(5)); }
  // Returns one line per stored event in insertion order, its columns joined by bars, so that a
  // whole table can be compared at once.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto l = rig.store->DB()->Acquire();
    auto st = l->Query(
        "SELECT account_email || '|' || event_type || '|' || module_id || '|' || action_name || '|' || metadata_json "
        "FROM mvp_telemetry_events ORDER BY id");
    while (true) {
      auto r = st->Next();
      // Stops at the end of the rows and on a read error alike, so an error shows up as missing
      // lines in the comparison.
      if (!r || !*r) break;
      out.push_back(st->Text(0));
    }
    return out;
  }

  CentralFake central;
  Rig rig{RigOptions{.calendar = false}};
};

// The three posts part ways: all are answered 200 and uploaded, but the blank type leaves no row.
// Two rows and three uploads are therefore expected.
TEST_F(TelemetryEndpoints, StoresUnderTheGuestAndUploadsWithoutASession) {
  auto a = rig.Call("POST", "/api/mvp/telemetry",
                    R"({"event_type":"module_opened","module_id":"viewRce","action_name":"switch_view",)"
                    R"("metadata":{"ruc":"20100000001","a":true},"ignored":1})",
                    /*withSession=*/false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"success", true}}));
  a = rig.Call("POST", "/api/mvp/telemetry", R"({"event_type":"   ","module_id":"viewRvie"})");
  EXPECT_EQ(a.status, 200);  // answered, not stored, still uploaded
  a = rig.Call("POST", "/api/mvp/telemetry", R"({"event_type":"module_opened","metadata":null})");
  EXPECT_EQ(a.status, 200);

  // Metadata is stored with its keys sorted, so "a" precedes "ruc" although it was posted second.
  // A null metadata is stored as an empty object.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{R"(guest|module_opened|viewRce|switch_view|{"a":true,"ruc":"20100000001"})",
                                      "guest|module_opened|||{}"}));
  ASSERT_TRUE(uploadsDone());
  auto bodies = central.TelemetryBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // A set, so the check doesn't depend on the order in which uploads arrive. Three bodies give two
  // types, as module_opened was posted twice.
  std::set<std::string> types;
  for (const auto& b : bodies) {
    auto j = Json::parse(b);
    types.insert(j["event_type"].get<std::string>());
    EXPECT_EQ(j["account_email"], "guest");
    EXPECT_EQ(j["token"], "");
  }
  EXPECT_EQ(types, (std::set<std::string>{"module_opened", "   "}));
}

// These are refused before anything is recorded, hence the empty table at the end. The last body
// is valid JSON, but 16384 characters plus the text around them exceed the body limit.
TEST_F(TelemetryEndpoints, BadRequests) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", "{", 400, "Evento inválido"},
      {"POST", R"({"event_type":5})", 400, "Evento inválido: \"event_type\" debe ser texto"},
      {"POST", R"(["module_opened"])", 400, "Evento inválido"},
      {"POST", R"({"event_type":"x","metadata":")" + std::string(16384, 'a') + R"("})", 400, "Evento inválido"},
  };
  for (const auto& c : cases) {
    auto a = rig.Call(c.method, "/api/mvp/telemetry", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
  EXPECT_TRUE(rows().empty());
}

// One company and one event are set up so that each total must be exactly 1.
TEST_F(TelemetryEndpoints, AnalyticsOnlyForTheLocalWindow) {
  rig.AddCompany("20100000001", "Uno");
  ASSERT_EQ(rig.Call("POST", "/api/mvp/telemetry", R"({"event_type":"module_opened","module_id":"viewRce"})").status,
            200);
  auto a = rig.Call("GET", "/api/mvp/analytics");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["analytics"]["total_companies"], 1);
  EXPECT_EQ(a.body["analytics"]["total_events"], 1);
  EXPECT_EQ(a.body["analytics"]["top_modules"], (Json::array({Json{{"module_id", "viewRce"}, {"count", 1}}})));
  EXPECT_EQ(a.body["analytics"]["recent_users"], Json::array());

  // The same session is refused once the query says client=web, so holding a session isn't enough
  // for these figures.
  a = rig.Call("GET", "/api/mvp/analytics?client=web");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["error"], "Métricas globales restringidas al panel de administración central.");
  EXPECT_EQ(rig.Call("POST", "/api/mvp/analytics").status, 405);
  // Unlike posting an event, reading the analytics needs a session.
  EXPECT_EQ(rig.Call("GET", "/api/mvp/analytics", "", /*withSession=*/false).status, 401);
}

}  // namespace
}  // namespace qv::accountstate
