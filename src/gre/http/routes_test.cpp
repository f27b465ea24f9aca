/*
 * Drives the guide routes through a complete test server whose SUNAT host points at a fake.
 * Activate puts one company in the three places the handlers compare: the store's selection, the
 * workspace session and the token service. Tests then leave one of them out or make it differ to
 * reach each refusal. The remaining tests check the successful answers and the download headers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fakes/gre_fake.h"
#include "gre/http/routes.h"
#include "support/api_test_rig.h"

namespace qv::gre {
namespace {

using api::testrig::Answer;
using fakes::FakeGRE;

constexpr const char* kRUC = "20999999999";

class GreRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token comes from the rig's token service and not from the fake, so the fake must not
    // compare it with its own.
    gre.AcceptAnyToken();
    api::testrig::RigOptions o{.calendar = false};
    o.services = [this](api::ServerServices& svc, const std::shared_ptr<db::Database>&, const std::filesystem::path&) {
      // GreRoutes copies this address into its services when the routes are built, so it has to be
      // set through this callback and not after the rig exists.
      svc.Shared.settings.hosts.Set(net::Host::kSunatAPI, gre.Server().URL());
    };
    rig = std::make_unique<api::testrig::Rig>(o);
  }
  // Takes the server down while the fake it points at still exists.
  void TearDown() override { rig.reset(); }
  // Selected in the store, active in the workspace, its identity in the
  // token service.
  void Activate(const std::string& ruc, bool clientPair = true) {
    const auto id = rig->AddCompany(ruc, "EMPRESA " + ruc, clientPair);
    // Selection, session and credentials must carry the same RUC. If the first two differ the
    // routes answer 409, and if the credentials belong to another company no token is given.
    ASSERT_TRUE(rig->store->Select(rig->Guest(), id));
    rig->server->Workspace().activateCompanySession(id, ruc, "EMPRESA " + ruc);
    // Without a client pair the RUC is still set but the client's id and secret stay empty.
    rig->tokens->ActivateCredentials(
        {ruc, "USUARIO1", "clave-sol-" + ruc, clientPair ? "client-" + ruc : "", clientPair ? "secreto-" + ruc : ""});
  }

  // Declared before rig because the rig's setup callback reads its address, and so that it is
  // destroyed after the rig.
  FakeGRE gre;
  std::unique_ptr<api::testrig::Rig> rig;
};

TEST_F(GreRoutesTest, Refusals) {
  // These cases run with no company active and so pin the order of the checks. A bad per_page
  // gives 400, while the valid body {} gets as far as the company check and gives 409.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string error;
  } none[] = {
      {"GET", "/api/gre/search", "", 405, "Método no permitido"},
      {"POST", "/api/gre/search", "{\"per_page\":\"x\"}", 400,
       "Parámetros de búsqueda GRE inválidos: \"per_page\" debe ser un número entero"},
      {"POST", "/api/gre/search", "{}", 409,
       "Seleccione una empresa activa antes de consultar Guías de Remisión Electrónicas"},
      {"GET", "/api/gre/download-xml", "", 400, "Indique el código de guía a descargar"},
      {"GET", "/api/gre/download-xml?codigo=X", "", 409, "Seleccione una empresa activa antes de descargar XML de GRE"},
  };
  for (const auto& c : none) {
    Answer a = rig->Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    // A missing error member reads as empty text, so the comparison fails with the target named.
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.target;
  }
  Activate(kRUC);
  // The RUC is well formed but is not the active company's, which is the caller's mistake and not
  // a conflict.
  Answer other = rig->Post("/api/gre/search", {{"ruc", "20100000001"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body["error"], "El RUC indicado no corresponde a la empresa activa");
  // Another company selected in the account than the workspace's active one.
  const auto id2 = rig->AddCompany("20100000002", "OTRA");
  // Selecting in the store alone leaves the workspace session on the first company, so the two
  // RUCs differ.
  ASSERT_TRUE(rig->store->Select(rig->Guest(), id2));
  Answer notActive = rig->Post("/api/gre/search", base::Json::object());
  EXPECT_EQ(notActive.status, 409);
}

TEST_F(GreRoutesTest, TokenFailureIsTold) {
  // The credentials carry the right RUC, so the identity check passes and it is the token service
  // that refuses.
  Activate(kRUC, false);
  Answer a = rig->Post("/api/gre/search", base::Json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.value("error", ""),
            "La empresa activa no tiene credenciales SUNAT completas; regístrelas en los datos de la empresa")
      << a.raw;
}

// A company saved without an API client pair and opened as the page opens
// it: both routes tell the missing credentials, not a mismatch.
TEST_F(GreRoutesTest, CompanyWithoutClientPairIsToldSo) {
  const auto id = rig->AddCompany(kRUC, "EMPRESA LOCAL", false);
  // Goes through the real select route instead of Activate, so the token service is left as that
  // route leaves it for a company without a client pair.
  Answer sel = rig->Post("/api/companies/select", {{"id", id}});
  ASSERT_EQ(sel.status, 200) << sel.raw;
  ASSERT_EQ(sel.body["has_credentials"], false);
  const std::string want =
      "La empresa activa no tiene credenciales SUNAT completas; regístrelas en los datos de la empresa";
  Answer search = rig->Post("/api/gre/search", base::Json::object());
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(search.body.value("error", ""), want) << search.raw;
  Answer xml = rig->Call("GET", "/api/gre/download-xml?codigo=20999999999-09-T001-1");
  EXPECT_EQ(xml.status, 400);
  EXPECT_EQ(xml.body.value("error", ""), want) << xml.raw;
}

TEST_F(GreRoutesTest, SearchAndDownload) {
  Activate(kRUC);
  gre.Add({"2025-08-03", "20100000001", kRUC, "09", "T001", "5"});
  gre.Add({"2025-08-04", kRUC, "20100000001", "31", "V001", "6"});
  Answer a = rig->Post("/api/gre/search",
                       {{"modo", "AMBOS"}, {"fecha_inicio_str", "01/08/2025"}, {"fecha_fin_str", "2025-08-10"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total"], 2);
  // The issued pass comes first in the merged list, so the guide issued by the active company is
  // at index 0.
  EXPECT_EQ(a.body["guias"][0]["gre_codigo"], "20999999999-31-V001-6");
  EXPECT_TRUE(a.body["warnings"].is_null());

  gre.SetXML("20999999999-31-V001-6", "<DespatchAdvice/>", false);
  Answer x = rig->Call("GET", "/api/gre/download-xml?codigo=20999999999-31-V001-6");
  ASSERT_EQ(x.status, 200) << x.raw;
  EXPECT_EQ(x.raw, "<DespatchAdvice/>");
  // No XML was stored for this code. The failure is on SUNAT's side, so the route answers 502 and
  // not a 4xx.
  Answer missing = rig->Call("GET", "/api/gre/download-xml?codigo=20999999999-31-V001-7");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body["error"], "SUNAT no devolvió el campo 'xml' para esta guía");
}

TEST_F(GreRoutesTest, DownloadNamesTheFileSafely) {
  Activate(kRUC);
  gre.SetXML("a\"b;c", "<x/>", true);
  // The request is built by hand and served into a local ResponseWriter so that the response
  // headers can be read. It needs the rig's cookie to pass the session guard, and its query
  // decodes to a"b;c.
  net::ServerRequest r;
  r.method = "POST";
  r.path = "/api/gre/download-xml";
  r.raw_query = "codigo=a%22b%3Bc";
  r.remote_addr = "127.0.0.1:40000";
  r.headers.emplace_back("Cookie", rig->cookie);
  net::ResponseWriter w;
  rig->mux.Serve(r, w);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The quote is dropped and the semicolon becomes an underscore, so neither can end the quoted
  // name early.
  EXPECT_EQ(w.GetHeader("Content-Disposition"), "attachment; filename=\"ab_c.xml\"");
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/xml; charset=utf-8");
}

}  // namespace
}  // namespace qv::gre
