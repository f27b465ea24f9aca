// The start of the validity audit against a fake token and validity
// service on loopback.

#include "validation/cpe_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "company/store.h"
#include "cpe/client.h"
#include "fakes/fake_server.h"

namespace qv::validation {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;

// Both service URLs of the client point at the one fake server, which answers by path: the first
// route issues tokens, the second records what a validation request carried.
class CPEAuditStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = fake_.URL(), .api_url = fake_.URL()});
    fake_.Handle("POST", "/v1/clientesextranet/*", [](const FakeRequest& r) {
      // One agreed secret stands for refused credentials, so a test picks the failing path through
      // the company it builds.
      if (r.Param("client_secret") == "rechazado")
        return FakeResponse{.status = 401, .body = R"({"error_description":"credenciales malas"})"};
      // The token carries the client id it was issued for, so the bearer seen later shows which
      // pair was used: id cpe gives tok-cpe.
      return FakeResponse{.body = R"({"access_token":"tok-)" + r.Param("client_id") + R"(","expires_in":3600})"};
    });
    fake_.Handle("POST", "/v1/contribuyente/contribuyentes/*", [this](const FakeRequest& r) {
      // The test body reads bearer_ and consulted_ too, so both sides take mu_.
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
  // In the first case the padded id must reach the service trimmed, or the bearer would not match;
  // in the second a secret of one space trims to empty, which makes the pair incomplete.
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
  // Each pair has only one half: an id in the first, a secret in the second. Together they would
  // look complete, so this also shows that halves are not mixed.
  auto none = StartCPEAudit(base::Context::Background(), client_, company("cpe", "", "", "s"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), base::ErrorKind::kInvalidInput);
  EXPECT_EQ(none.error().message(),
            "La empresa EMPRESA SAC (20100070970) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas en "
            "CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).");
  // The company's pair is complete here, because the credentials are checked before the client and
  // a missing pair would give the other message.
  auto noClient = StartCPEAudit(base::Context::Background(), nullptr, company("cpe", "s", "", ""));
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message(), "Error de autenticación con SUNAT: servicio de validación no disponible");
  // The general pair is empty, but it would not be tried anyway: the fallback depends on blank
  // fields, not on a refused token.
  auto refused = StartCPEAudit(base::Context::Background(), client_, company("cpe", "rechazado", "", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Error de autenticación con SUNAT: ")) << refused.error().message();
}

sirerow::ProposalItem row(int numero) {
  sirerow::ProposalItem it;
  it.Tipo = "01";
  it.Serie = "F001";
  it.Numero = std::to_string(numero);
  it.RUC = "20600000001";
  it.ImporteTotal = "118.00";
  it.Fecha = "05/03/2024";
  return it;
}

// Every event of a run, up to its report (bounded: a minute at most).
std::vector<CPEAuditEvent> drain(CPEAuditRun& run) {
  std::vector<CPEAuditEvent> out;
  // Each Take waits up to a second, so 60 turns bound the wait; a run that ends sooner leaves
  // through finished, after its last events are moved out.
  for (int i = 0; i < 60; ++i) {
    auto taken = run.Take(std::chrono::seconds(1));
    for (auto& e : taken.events) out.push_back(std::move(e));
    if (taken.finished) break;
  }
  return out;
}

TEST(CPEAuditRunTest, EveryRowThenTheReport) {
  VoucherValidator accept = [](const base::Context&, std::string_view, const cpe::VoucherQuery&) {
    cpe::ValidationResult r;
    r.Success = true;
    r.EstadoComprobante = "ACEPTADO";
    return base::Result<cpe::ValidationResult>(r);
  };
  CPEAuditRun run(base::Context::Background(), accept, "20100070970", "RCE", {row(1), row(2), row(3)});
  auto events = drain(run);
  ASSERT_EQ(events.size(), 4u);
  // The set leaves the order of the positions open; three events giving {1, 2, 3} means that none
  // is missing or repeated.
  std::set<std::int64_t> currents;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(events[i].item) << i;
    EXPECT_EQ(events[i].total, 3);
    currents.insert(events[i].current);
  }
  EXPECT_EQ(currents, (std::set<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(events[3].report);
  EXPECT_EQ(events[3].report->total_aceptados, 3);
  EXPECT_EQ(events[3].report->ruc_consultante, "20100070970");
}

TEST(CPEAuditRunTest, CancelledRowsEndAsCancelled) {
  // The validator blocks on this promise without looking at its context, which keeps each asked
  // row unfinished until the test lets go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  VoucherValidator held = [released](const base::Context&, std::string_view, const cpe::VoucherQuery&) {
    released.wait();
    cpe::ValidationResult r;
    r.Success = true;
    r.EstadoComprobante = "ACEPTADO";
    return base::Result<cpe::ValidationResult>(r);
  };
  std::vector<sirerow::ProposalItem> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back(row(i));
  CPEAuditRun run(base::Context::Background(), held, "20100070970", "RCE", rows);
  run.Cancel();  // no row can have finished: the ones already asked are held
  // Needed before drain: a worker still waiting on the promise would hold back the report, and the
  // run's destructor waits for the batch.
  release.set_value();
  auto events = drain(run);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().report);
  const auto& items = events.back().report->items;
  ASSERT_EQ(items.size(), 20u);
  const auto cancelled =
      std::count_if(items.begin(), items.end(), [](const CPEValidatedItem& e) { return e.estado_cp == "CANCELADO"; });
  // Rows already with a worker at the time of Cancel may still end as accepted, one per worker;
  // were the limit 4, at least 16 of the 20 would have to be CANCELADO. The cast keeps the
  // subtraction signed.
  EXPECT_GE(cancelled, 20 - static_cast<long>(kMaxValidityWorkers));
}

}  // namespace
}  // namespace qv::validation
