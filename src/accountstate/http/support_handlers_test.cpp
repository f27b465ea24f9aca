/*
 * Exercises the support report endpoint from request to storage and upload. Each test posts
 * through a rig whose account manager is pointed at a fake central server, then compares the
 * reply, the rows in the local database and the bodies the fake received. Uploads finish after the
 * reply, so a test must wait for the telemetry queue to go idle before it looks at the fake.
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

class SupportEndpoints : public ::testing::Test {
 protected:
  // The address must be set before a test posts anything, so that uploads reach the fake.
  void SetUp() override { ASSERT_TRUE(rig.accounts->ConfigureServer(central.URL())); }

  // Declared before the rig so that it is destroyed after it: members go in reverse order, and the
  // rig holds the sender that talks to this server.
  CentralFake central;
  Rig rig{RigOptions{.calendar = false}};
};

// The body names no company, so the report must take the RUC and name of the session activated
// here. The padded upper-case type must come back as "bug".
TEST_F(SupportEndpoints, BugReportTakesTheActiveCompanyAndIsPassedOn) {
  const auto id = rig.AddCompany("20100000001", "Activa SAC");
  rig.server->Workspace().activateCompanySession(id, "20100000001", "Activa SAC");
  auto a = rig.Post("/api/support/reports", Json{{"report_type", " BUG "},
                                                 {"module_id", "viewRce"},
                                                 {"rating", 3},
                                                 {"title", "No descarga"},
                                                 {"description", "Falla al descargar"},
                                                 {"screenshot_data", "data:image/png;base64,AAAA"},
                                                 {"include_diagnostics", true},
                                                 {"diagnostics", Json{{"ua", "Chromium"}, {"app_version", "falsa"}}}});
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["message"], "Gracias por reportar este problema. Hemos registrado el incidente para revisarlo.");
  const Json& r = a.body["report"];
  EXPECT_EQ(r["account_username"], "guest");
  EXPECT_EQ(r["report_type"], "bug");
  EXPECT_EQ(r["company_ruc"], "20100000001");
  EXPECT_EQ(r["company_name"], "Activa SAC");
  // The body gives no severity, so this value is filled in on the way to storage.
  EXPECT_EQ(r["severity"], "media");
  EXPECT_EQ(r["rating"], 3);
  EXPECT_EQ(r["has_screenshot"], true);
  // The page's own app_version is overwritten, while its other member, ua, is kept.
  EXPECT_EQ(r["diagnostics"], (Json{{"ua", "Chromium"}, {"app_version", "2.0.0"}, {"built_at", ""}}));
  // The image data must not be echoed in the reply, which is searched as raw text to cover every
  // member.
  EXPECT_FALSE(a.raw.contains("AAAA"));

  EXPECT_EQ(rig.Scalar("SELECT event_type || '|' || module_id || '|' || action_name FROM mvp_telemetry_events"),
            "support_bug|viewRce|No descarga");
  // Without this wait the fake could still be empty when its bodies are read.
  ASSERT_TRUE(rig.telemetry.WaitIdle(std::chrono::seconds(5)));
  auto sent = central.SupportBodies();
  ASSERT_EQ(sent.size(), 1u);
  auto meta = Json::parse(sent[0])["metadata"];
  EXPECT_EQ(meta["report_id"], r["id"]);
  EXPECT_EQ(meta["has_screenshot"], true);
  EXPECT_FALSE(meta.contains("diagnostics"));
  EXPECT_FALSE(sent[0].contains("AAAA"));
}

// Diagnostics are posted with the flag off, so they must be missing from the reply and stored as
// an empty object.
TEST_F(SupportEndpoints, FeedbackWithoutDiagnosticsAndListing) {
  auto a = rig.Post("/api/support/reports", Json{{"report_type", "feedback"},
                                                 {"description", "Me gusta"},
                                                 {"include_diagnostics", false},
                                                 {"diagnostics", Json{{"ua", "x"}}}});
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["message"], "¡Gracias por tus comentarios! Tu feedback ha sido enviado al equipo de Quorvane.");
  EXPECT_FALSE(a.body["report"].contains("diagnostics"));
  EXPECT_EQ(a.body["report"]["category"], "mejora");
  EXPECT_EQ(rig.Scalar("SELECT diagnostics_json FROM support_reports"), "{}");

  // With the feedback above this makes 23 reports, more than the default of 20. A limit of 101
  // that was accepted or clamped to 100 would therefore list 23 and fail below.
  for (int i = 0; i < 22; ++i)
    ASSERT_EQ(rig.Post("/api/support/reports", Json{{"report_type", "bug"}, {"title", "t" + std::to_string(i)}}).status,
              201);
  for (std::string q : {"0", "101", "abc", ""}) {
    auto l = rig.Call("GET", "/api/support/reports?limit=" + q);
    ASSERT_EQ(l.status, 200);
    EXPECT_EQ(l.body["reports"].size(), 20u) << q;
    // The newest report comes first, and the last one posted was t21.
    EXPECT_EQ(l.body["reports"][0]["title"], "t21");
  }
  EXPECT_EQ(rig.Call("GET", "/api/support/reports?limit= 3 ").body["reports"].size(), 3u);
}

// Each case must fail with its exact words, which also show where it was stopped. Text starting
// with "Formato de solicitud" comes from decoding the body; the later cases decode well and are
// refused when the report is created. The 4 << 20 characters overrun the body limit, while
// 2,800,000 base64 characters pass it, yet stand for 2,100,000 bytes, just over the 2,097,152 in 2
// MB.
TEST_F(SupportEndpoints, Refusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "{}", 405, "Método no permitido"},
      {"POST", "{", 400, "Formato de solicitud inválido o archivo demasiado grande"},
      {"POST", R"({"report_type":"bug","title":"t","rating":2.5})", 400,
       "Formato de solicitud inválido o archivo demasiado grande: \"rating\" debe ser un número entero"},
      {"POST", R"({"report_type":"bug","category":12345})", 400,
       "Formato de solicitud inválido o archivo demasiado grande: \"category\" debe ser texto"},
      {"POST", R"({"report_type":"bug","diagnostics":[1]})", 400,
       "Formato de solicitud inválido o archivo demasiado grande: \"diagnostics\" debe ser un objeto"},
      {"POST", R"({"report_type":"bug","title":"t","screenshot_data":")" + std::string(4 << 20, 'A') + R"("})", 400,
       "Formato de solicitud inválido o archivo demasiado grande"},
      {"POST",
       R"({"report_type":"bug","title":"t","screenshot_data":"data:image/png;base64,)" + std::string(2'800'000, 'A') +
           R"("})",
       400, "la captura adjunta supera el tamaño máximo permitido (2 MB)"},
      {"POST", R"({"report_type":"idea","title":"t"})", 400, "tipo de reporte inválido (use 'bug' o 'feedback')"},
      {"POST", R"({"report_type":"bug","title":"  ","description":""})", 400,
       "por favor escribe el detalle del reporte o comentario"},
  };
  for (const auto& c : cases) {
    auto a = rig.Call(c.method, "/api/support/reports", c.body);
    // The body is cut to 60 characters because some cases run to megabytes and would flood a
    // failure message.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
  // Checked once after the loop, so a row left by any of the cases fails it.
  EXPECT_EQ(rig.Scalar("SELECT COUNT(*) FROM support_reports"), "0");
  EXPECT_EQ(rig.Call("GET", "/api/support/reports", "", /*withSession=*/false).status, 401);
}

}  // namespace
}  // namespace qv::accountstate
