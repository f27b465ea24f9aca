/*
 * Runs MakePreliminar against real company, tax and dossier stores opened on one database, with
 * evidence files under the fixture's directory. The workspace starts with both proposals recorded
 * for 202502, and each test changes what the workspace or the request holds before the call. The
 * outcome is checked twice: in the returned figures or error, and in the versions the tax store
 * then lists. The first test depends on its order of calls, since recovering and regenerating both
 * need the version stored by the first call.
 */
#include "taxes/preliminar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/schema.h"
#include "rer/store.h"
#include "support/company_test_util.h"
#include "taxes/schema.h"
#include "taxes/store.h"

namespace qv::taxes {
namespace {

constexpr const char* kRUC = "20100000001";

sirerow::ProposalItem item(std::string base, std::string igv) {
  sirerow::ProposalItem r;
  r.CompPago = "01 F001-1";
  r.BIGravada = std::move(base);
  r.IGV = std::move(igv);
  return r;
}

class PreliminarTest : public company::testing::StoreFixture {
 protected:
  // Both table sets are registered before the base SetUp runs, and the tax and dossier stores are
  // made after it because they borrow store_->DB(). The company is saved as RER so that the NRUS
  // refusal does not stop the ordinary cases.
  void SetUp() override {
    auto reg = std::make_shared<company::TableRegistry>();
    reg->Register(rer::Tables());
    reg->Register(taxes::Tables());
    tables_ = reg;
    StoreFixture::SetUp();
    auto c = company(kRUC, "ACME SAC");
    c.Regimen = "RER";
    companyID_ = save(ctx_, c);
    taxes_ = Store::New(ctx_, store_->DB(), {clock_}).value();
    rer_ = rer::Store::New(store_->DB(), {clock_}).value();
    files_ = filemanager::FileManager::New(dir_.File("descargas"));
  }

  // The pointers are borrowed from the fixture. Each call archives the two proposal files again
  // with the same contents, so repeated runs start from equal bindings. No calendar is given,
  // which is what produces the due-date warning checked below.
  PreliminarWorkspace Workspace() {
    return {.companyID = companyID_,
            .ruc = kRUC,
            .contextVersion = 7,
            .companies = store_.get(),
            .taxes = taxes_.get(),
            .rer = rer_.get(),
            .files = files_.get(),
            .clock = clock_.get(),
            .sire = true,
            .recordedRCE = recorded("RCE", {item("5000.00", "900.00")}),
            .recordedRVIE = recorded("RVIE", {item("10000.00", "1800.00")})};
  }

  // A book's proposal as the download records it: its evidence in the
  // month's dossier and its rows.
  sirerow::ProposalBinding recorded(const std::string& book, std::vector<sirerow::ProposalItem> items,
                                    std::string period = "202502") {
    // The binding takes its path and hash from the archive's own answer, so it names a file that
    // exists with exactly that content. An empty items list still archives a file.
    auto ev = rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "FUENTES_SIRE", book + ".zip", "zip de " + book);
    EXPECT_TRUE(ev) << ev.error().message();
    return {kRUC, period, "T-" + book, ev->Path, ev->Sha256, std::move(items)};
  }

  static PreliminarRequest request() {
    PreliminarRequest req;
    req.period = "202502";
    req.rce = {item("999999.00", "179999.82")};  // the page's rows: the recorded ones win
    return req;
  }

  base::Context ctx_ = base::Context::Background();
  std::int64_t companyID_ = 0;
  std::unique_ptr<Store> taxes_;
  std::unique_ptr<rer::Store> rer_;
  std::shared_ptr<filemanager::FileManager> files_;
};

TEST_F(PreliminarTest, StoresTheRecordedProposalsThenRecoversOrRegenerates) {
  auto first = MakePreliminar(ctx_, Workspace(), request());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->recovered);
  EXPECT_EQ(first->preliminar.ContextVersion, 7);
  // Purchases IGV is the recorded 900.00, not the 179999.82 the page posted. Payable is sales less
  // purchases: 1800 - 900 = 900.
  EXPECT_EQ(first->preliminar.ToJSON()["comp_igv_18"], 900);
  EXPECT_EQ(first->preliminar.ToJSON()["igv_a_pagar"], 900);
  EXPECT_EQ(first->preliminar.VencimientoAdvertencia, "cronograma oficial SUNAT no inicializado");
  auto recs = taxes_->Records(ctx_, companyID_, kRUC, "202502").value();
  ASSERT_EQ(recs.Versions.size(), 1u);
  EXPECT_EQ(recs.Versions[0].Reason, "Cálculo inicial desde propuestas; pendiente de revisión");
  EXPECT_EQ(recs.Sources.size(), 3u);  // the source document and both proposals

  // The same request without regenerate must answer the stored version; the count staying at one
  // shows that no second version was written.
  auto again = MakePreliminar(ctx_, Workspace(), request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->recovered);
  EXPECT_EQ(taxes_->Records(ctx_, companyID_, kRUC, "202502")->Versions.size(), 1u);

  auto regen = request();
  regen.regenerate = true;
  regen.reason = "corrección";
  // expected_version is still 0 while a version is already stored. The reason is filled in, so the
  // version alone causes this conflict.
  auto stale = MakePreliminar(ctx_, Workspace(), regen);  // the version it follows is missing
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(stale.error().Shown(), "Versión y motivo requeridos para regenerar sin sobrescribir el historial");
  regen.expected_version = recs.Versions[0].Number;
  ASSERT_TRUE(MakePreliminar(ctx_, Workspace(), regen));
  recs = taxes_->Records(ctx_, companyID_, kRUC, "202502").value();
  ASSERT_EQ(recs.Versions.size(), 2u);
  // Versions lists the newest first, so the regeneration is at index 0, its reason prefixed to
  // tell it from the initial calculation.
  EXPECT_EQ(recs.Versions[0].Reason, "Regeneración desde propuestas: corrección");
}

TEST_F(PreliminarTest, Refusals) {
  auto nrus = company("20100000002", "BODEGA EIRL");
  nrus.Regimen = "NRUS";
  const std::int64_t nrusID = save(ctx_, nrus);
  struct Case {
    const char* name;
    std::function<void(PreliminarWorkspace&)> change;
    std::string shown;  // empty: ErrNoPresenta
  };
  // Each change breaks one thing in a valid workspace. The last two also leave the recorded
  // proposals under kRUC, which no longer matches ws.ruc; the errors expected there are the
  // company's, so the company checks must answer before the proposals are compared.
  const std::vector<Case> cases = {
      {"another month recorded", [&](PreliminarWorkspace& ws) { ws.recordedRCE = recorded("RCE", {}, "202501"); },
       "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación"},
      {"nothing recorded", [](PreliminarWorkspace& ws) { ws.recordedRVIE.reset(); },
       "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación"},
      {"record of another RUC", [](PreliminarWorkspace& ws) { ws.ruc = "20100000009"; },
       "La empresa activa ya no coincide con el registro local; vuelva a seleccionarla"},
      {"NRUS", [&](PreliminarWorkspace& ws) { ws.companyID = nrusID, ws.ruc = "20100000002"; }, ""},
  };
  for (const auto& c : cases) {
    auto ws = Workspace();
    c.change(ws);
    auto got = MakePreliminar(ctx_, ws, request());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kConflict) << c.name;
    // The NRUS refusal is compared by identity rather than by text, because the page has to tell
    // it apart from the other conflicts of the same kind.
    if (c.shown.empty()) {
      EXPECT_TRUE(got.error().Is(ErrNoPresenta())) << c.name;
    } else {
      EXPECT_EQ(got.error().Shown(), c.shown) << c.name;
    }
  }
  // A refusal must come before anything is stored: after all the cases the company's month still
  // has no version.
  EXPECT_TRUE(taxes_->Records(ctx_, companyID_, kRUC, "202502")->Versions.empty());
}

TEST_F(PreliminarTest, WithoutStoresComputesThePostedRowsAndKeepsNothing) {
  // With sire left false the posted rows are accepted without a recorded binding, and with no
  // period the clock gives the month. The fixture's own tax store is then read to show that
  // nothing was written behind the workspace's back.
  PreliminarWorkspace ws{.companyID = companyID_, .ruc = kRUC, .companies = store_.get(), .clock = clock_.get()};
  PreliminarRequest req;
  req.rce = {item("1000.00", "180.00")};
  auto got = MakePreliminar(ctx_, ws, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->preliminar.PeriodoRaw, CurrentPeriod(*clock_));
  EXPECT_EQ(got->preliminar.ToJSON()["comp_igv_18"], 180);
  EXPECT_TRUE(taxes_->Records(ctx_, companyID_, kRUC, got->preliminar.PeriodoRaw)->Versions.empty());
}

}  // namespace
}  // namespace qv::taxes
