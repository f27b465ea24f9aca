// A SOL password SUNAT refused, against the running executable and a fake
// SUNAT that counts the password grants it receives per company: opening
// the company sends nothing and says so, "Conectar con SUNAT" tries once per
// click, and checking every company's declarations names the refused one
// with SUNAT's sentence without sending its password again until the
// company's credentials are saved anew; all of it holds after the program
// is stopped and started again on the same data folder.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kGoodRUC = "20100047223";
constexpr const char* kRefusedRUC = "20600000012";
constexpr const char* kSunatSentence = "Usuario o clave SOL incorrectos";
constexpr const char* kPeriod = "202510";

class RefusedCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The refused company's password is refused unless it is "nueva".
    sunat_.security().Handle("POST", "/v1/clientessol/*", [this](const fakes::FakeRequest& r) {
      const std::string client = r.Param("client_id");
      {
        std::lock_guard lk(mu_);
        if (r.Param("grant_type") == "password") ++grants_[client];
      }
      if (client == "cid-cliente") {
        return fakes::SunatFake::Status(401, R"({"error":"invalid_client","error_description":"cliente no valido"})",
                                        "application/json");
      }
      if (client == "cid-mala" && r.Param("password") != "nueva") {
        return fakes::SunatFake::Status(
            400, std::string(R"({"error":"invalid_grant","error_description":")") + kSunatSentence + "\"}",
            "application/json");
      }
      const std::string ruc = r.Param("username").substr(0, 11);
      const Json claims = {{"numRUC", ruc}, {"exp", std::time(nullptr) + 3600}};
      return fakes::SunatFake::TokenAnswer(fakes::SunatFake::MakeJWT(claims.dump()));
    });
    sire_.EnableServices();
    for (const char* code : {"080000", "140000"}) sire_.SetPeriodRows(code, {{kPeriod, "1", "Presentado"}});
    auto env = SunatFakeHosts(sunat_.SecurityURL(), sunat_.APIURL());
    env["QUORVANE_SUNAT_SIRE_URL"] = sire_.URL();
    s_ = std::make_unique<DesktopServer>(std::vector<std::string>{}, env);
    ASSERT_GT(s_->port, 0) << s_->proc->Stderr();
    ASSERT_EQ(s_->Get("/api/session").status, 200);
    good_ = save(kGoodRUC, "Andina SAC", "cid-buena", "buena");
    refused_ = save(kRefusedRUC, "Boreal SAC", "cid-mala", "mala");
  }

  int64_t save(const std::string& ruc, const std::string& name, const std::string& client, const std::string& password,
               int64_t id = 0) {
    Json c = {{"ruc", ruc},
              {"razon_social", name},
              {"usuario_sol", "USUARIO1"},
              {"clave_sol", password},
              {"client_id", client},
              {"client_secret", "sec-" + client}};
    if (id) c["id"] = id;
    auto saved = s_->Post("/api/companies", c.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    return Body(saved).value("id", int64_t{0});
  }
  int grants(const std::string& client) {
    std::lock_guard lk(mu_);
    return grants_[client];
  }
  Json open(int64_t id) {
    auto r = s_->Post("/api/companies/select", Json{{"id", id}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  }
  net::Response connect(int64_t id) { return s_->Post("/api/companies/token", Json{{"id", id}}.dump()); }
  // One company of «Sincronizar y Validar Empresas en Lote».
  net::Response lot(int64_t id) { return s_->Post("/api/companies/token", Json{{"id", id}, {"lote", true}}.dump()); }
  net::Response verifyAll() {
    return s_->Post("/api/companies/declaration-status",
                    Json{{"action", "verify_sunat"}, {"company_id", 0}, {"period", kPeriod}}.dump());
  }

  fakes::SunatFake sunat_;
  fakes::FakeSIRE sire_;
  std::unique_ptr<DesktopServer> s_;
  int64_t good_ = 0, refused_ = 0;
  std::mutex mu_;
  std::map<std::string, int> grants_;
};

// Opening the company is navigation: after SUNAT refused its password,
// opening it sends no grant and the answer says why, with the way to
// correct it; only "Conectar con SUNAT" asks again, once per click.
TEST_F(RefusedCredentials, OpeningTheCompanySendsNoRefusedPassword) {
  // The first opening tries the credentials once, in the background.
  Json first = open(refused_);
  EXPECT_FALSE(first.contains("credentials_refused")) << first.dump();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Body(s_->Get("/api/auth/status")).value("credentials_refused", false); }, 30s));
  ASSERT_EQ(grants("cid-mala"), 1);

  for (int i = 0; i < 3; ++i) {
    if (i == 1) open(good_);  // switching away and back changes nothing
    const Json again = open(refused_);
    EXPECT_EQ(again["message"], "Contabilidad abierta") << again.dump();
    EXPECT_EQ(again["has_credentials"], true);
    EXPECT_EQ(again["sunat_connected"], false);
    EXPECT_EQ(again.value("credentials_refused", false), true) << again.dump();
    EXPECT_NE(again["sunat_warning"].get<std::string>().find("«Corregir»"), std::string::npos) << again.dump();
    EXPECT_EQ(Body(s_->Get("/api/auth/status")).value("credentials_refused", false), true);
  }
  EXPECT_EQ(grants("cid-mala"), 1) << "opening the company sent the refused password again";

  for (int click = 1; click <= 2; ++click) {
    auto r = connect(refused_);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r)["error"], kSunatSentence);
    EXPECT_EQ(grants("cid-mala"), 1 + click) << "one grant per click";
  }
  open(refused_);
  // Saved anew, the credentials are tried again on opening.
  save(kRefusedRUC, "Boreal SAC", "cid-mala", "nueva", refused_);
  const Json fixed = open(refused_);
  EXPECT_FALSE(fixed.contains("credentials_refused")) << fixed.dump();
  ASSERT_TRUE(testsupport::Eventually([&] { return Body(s_->Get("/api/auth/status")).value("active", false); }, 30s));
  EXPECT_EQ(grants("cid-mala"), 4);
}

// Checking every company's declarations names each one it could not check,
// with SUNAT's own sentence; the refused password is not sent again by a
// second check, nor by opening the company, until it is saved again.
TEST_F(RefusedCredentials, VerifyAllNamesTheRefusedCompany) {
  auto expectNamed = [&](const net::Response& r) {
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = Body(r);
    EXPECT_EQ(j["verified"], 1) << j.dump();
    EXPECT_EQ(j["presented_count"], 1) << j.dump();
    ASSERT_EQ(j["not_verified"].size(), 1u) << j.dump();
    const Json& missed = j["not_verified"][0];
    EXPECT_EQ(missed["id"], refused_);
    EXPECT_EQ(missed["ruc"], kRefusedRUC);
    EXPECT_EQ(missed["razon_social"], "Boreal SAC");
    EXPECT_EQ(missed["error"], kSunatSentence);
    EXPECT_EQ(missed.value("sol_rechazada", false), true);
  };
  expectNamed(verifyAll());
  EXPECT_EQ(grants("cid-mala"), 1);
  EXPECT_EQ(grants("cid-buena"), 1);

  expectNamed(verifyAll());
  EXPECT_EQ(grants("cid-mala"), 1) << "the second check sent the refused password again";
  EXPECT_EQ(grants("cid-buena"), 1) << "the good company's token was still valid";

  // The list marks it, and opening it knows the refusal too.
  const Json list = Body(s_->Get("/api/companies"));
  for (const auto& c : list["empresas"]) EXPECT_EQ(c.value("sol_rechazada", false), c["id"] == refused_) << c.dump();
  EXPECT_EQ(open(refused_).value("credentials_refused", false), true);
  EXPECT_EQ(grants("cid-mala"), 1);

  // The same password saved again is asked about once more.
  save(kRefusedRUC, "Boreal SAC", "cid-mala", "mala", refused_);
  expectNamed(verifyAll());
  EXPECT_EQ(grants("cid-mala"), 2);
  expectNamed(verifyAll());
  EXPECT_EQ(grants("cid-mala"), 2);
}

// What a person does after a refusal, on a program restarted since, each
// step with the grants the fake has counted so far per client: a refused
// password reaches SUNAT only on the person's own try on that company, or
// once new credentials are saved; a token still valid is used again.
TEST_F(RefusedCredentials, RefusalOutlivesARestartAndEachTryAsksOnce) {
  auto expectNamed = [&](const net::Response& r) {
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = Body(r);
    EXPECT_EQ(j["verified"], 1) << j.dump();
    ASSERT_EQ(j["not_verified"].size(), 1u) << j.dump();
    EXPECT_EQ(j["not_verified"][0]["id"], refused_);
    EXPECT_EQ(j["not_verified"][0]["error"], kSunatSentence);
  };
  auto expectListed = [&](bool refused) {
    const Json list = Body(s_->Get("/api/companies"));
    ASSERT_TRUE(list.contains("empresas")) << list.dump();
    ASSERT_EQ(list["empresas"].size(), 2u) << list.dump();
    for (const auto& c : list["empresas"])
      EXPECT_EQ(c.value("sol_rechazada", false), refused && c["id"] == refused_) << c.dump();
  };
  expectNamed(verifyAll());
  ASSERT_EQ(grants("cid-mala"), 1);
  ASSERT_EQ(grants("cid-buena"), 1);
  ASSERT_TRUE(s_->Restart()) << s_->proc->Stderr();
  ASSERT_EQ(s_->Get("/api/session").status, 200);
  int64_t client = 0;

  struct Step {
    const char* what;
    std::function<void()> run;
    int mala, buena, cliente;  // grants counted after the step
  };
  const std::vector<Step> steps = {
      {"the list", [&] { expectListed(true); }, 1, 1, 0},
      {"opening it twice",
       [&] {
         for (int i = 0; i < 2; ++i) {
           const Json opened = open(refused_);
           EXPECT_EQ(opened.value("credentials_refused", false), true) << opened.dump();
           EXPECT_NE(opened.value("sunat_warning", "").find("«Corregir»"), std::string::npos) << opened.dump();
         }
         EXPECT_EQ(Body(s_->Get("/api/auth/status")).value("credentials_refused", false), true);
       },
       1, 1, 0},
      // The good company's token was forgotten with the old process: the
      // first check asks for one, the second uses it again.
      {"verify-all twice",
       [&] {
         expectNamed(verifyAll());
         expectNamed(verifyAll());
       },
       1, 2, 0},
      {"a batch",
       [&] {
         const Json voucher = {{"ruc", kGoodRUC}, {"tipo", "01"}, {"serie", "F001"},
                               {"numero", "1"},   {"libro", "2"}, {"row_index", 1}};
         const Json start = {{"comprobantes", {voucher}}, {"tipos", {"XML"}}, {"concurrency", 1}};
         auto started = s_->Post("/api/download/start", start.dump());
         ASSERT_EQ(started.status, 200) << started.body;
         Json st;
         ASSERT_TRUE(testsupport::Eventually(
             [&] {
               st = Body(s_->Get("/api/download/status"))["status"];
               return st["estado"] == "completado";
             },
             60s));
         EXPECT_EQ(st["resumen_categorias"], Json({{"credenciales_rechazadas", 1}})) << st.dump();
       },
       1, 2, 0},
      {"the lot sync",
       [&] {
         for (int run = 0; run < 2; ++run) {
           auto r = lot(refused_);
           EXPECT_EQ(r.status, 409) << r.body;
           EXPECT_EQ(Body(r)["error"], kSunatSentence);
           EXPECT_EQ(Body(r).value("sol_rechazada", false), true);
         }
         EXPECT_EQ(Body(s_->Get("/api/auth/status")).value("credentials_refused", false), true);
       },
       1, 2, 0},
      {"«Generar token», one click", [&] { EXPECT_EQ(connect(refused_).status, 400); }, 2, 2, 0},
      {"«Generar token», another click", [&] { EXPECT_EQ(connect(refused_).status, 400); }, 3, 2, 0},
      {"a client refused, one click",
       [&] {
         client = save("20600000021", "Cóndor SAC", "cid-cliente", "clave");
         EXPECT_EQ(connect(client).status, 400);
       },
       3, 2, 1},
      {"a client refused, another click", [&] { EXPECT_EQ(connect(client).status, 400); }, 3, 2, 2},
      {"new credentials saved, opened and checked",
       [&] {
         save(kRefusedRUC, "Boreal SAC", "cid-mala", "nueva", refused_);
         EXPECT_FALSE(open(refused_).contains("credentials_refused"));
         ASSERT_TRUE(
             testsupport::Eventually([&] { return Body(s_->Get("/api/auth/status")).value("active", false); }, 30s));
         auto r = verifyAll();
         ASSERT_EQ(r.status, 200) << r.body;
         const Json checked = Body(r);
         for (const auto& missed : checked.value("not_verified", Json::array()))
           EXPECT_NE(missed["id"], refused_) << missed.dump();
       },
       4, 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(grants("cid-mala"), step.mala);
    EXPECT_EQ(grants("cid-buena"), step.buena);
    EXPECT_EQ(grants("cid-cliente"), step.cliente);
  }
}

}  // namespace
}  // namespace qv::e2e
