// The start of the validity audit against a fake token and validity
// service on loopback.

#include "validation/cpe_audit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "company/store.h"
#include "cpe/client.h"
#include "fakes/fake_server.h"

namespace qv::validation {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;

class CPEAuditStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = fake_.URL(), .api_url = fake_.URL()});
    fake_.Handle("POST", "/v1/clientesextranet/*", [](const FakeRequest& r) {
      if (r.Param("client_secret") == "rechazado")
        return FakeResponse{.status = 401, .body = R"({"error_description":"credenciales malas"})"};
      return FakeResponse{.body = R"({"access_token":"tok-)" + r.Param("client_id") + R"(","expires_in":3600})"};
    });
    fake_.Handle("POST", "/v1/contribuyente/contribuyentes/*", [this](const FakeRequest& r) {
      std::lock_guard lk(mu_);
      bearer_ = r.Header("Authorization");
      consulted_ = r.path;
      return FakeResponse{.body = R"({"success":true,"data":{"estadoCp":1,"estadoRuc":"00","condDomiRuc":"00"}})"};
    });
  }

  static company::Company company(std::string cpeId, std::string cpeSecret, std::string id, std::string secret) {
    company::Company c;
    c.RUC = "20100070970";
    c.BusinessName = "EMPRESA SAC";
    c.CpeClientID = std::move(cpeId);
    c.CpeClientSecret = std::move(cpeSecret);
    c.ClientID = std::move(id);
    c.ClientSecret = std::move(secret);
    return c;
  }

  fakes::FakeServer fake_;
  std::shared_ptr<cpe::Client> client_;
  std::mutex mu_;
  std::string bearer_, consulted_;
};

TEST_F(CPEAuditStartTest, TheCompletePairIsUsedAndItsTokenSent) {
  struct Case {
    company::Company company;
    std::string bearer;
  };
  const std::vector<Case> cases = {
      {company(" cpe ", "s1", "general", "s2"), "Bearer tok-cpe"},
      {company("cpe", " ", "general", "s2"), "Bearer tok-general"},  // an incomplete pair falls back
      {company("", "", "general", "s2"), "Bearer tok-general"},
  };
  for (const auto& c : cases) {
    auto start = StartCPEAudit(base::Context::Background(), client_, c.company);
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->ruc, "20100070970");
    auto got = start->validate(base::Context::Background(), start->ruc,
                               {.NumRUC = "20600000001",
                                .CodComp = "01",
                                .NumeroSerie = "F001",
                                .Numero = "1",
                                .FechaEmision = "05/03/2024",
                                .Monto = 118});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->Success);
    std::lock_guard lk(mu_);
    EXPECT_EQ(bearer_, c.bearer);
    EXPECT_NE(consulted_.find("20100070970"), std::string::npos) << consulted_;
  }
}

TEST_F(CPEAuditStartTest, RefusedWithWhatTheAccountantReads) {
  auto none = StartCPEAudit(base::Context::Background(), client_, company("cpe", "", "", "s"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), base::ErrorKind::kInvalidInput);
  EXPECT_EQ(none.error().message(),
            "La empresa EMPRESA SAC (20100070970) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas en "
            "CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).");
  auto noClient = StartCPEAudit(base::Context::Background(), nullptr, company("cpe", "s", "", ""));
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message(), "Error de autenticación con SUNAT: servicio de validación no disponible");
  auto refused = StartCPEAudit(base::Context::Background(), client_, company("cpe", "rechazado", "", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Error de autenticación con SUNAT: ")) << refused.error().message();
}

}  // namespace
}  // namespace qv::validation
