#pragma once
// The fixture of the RER tests: a company store on a fresh database with the
// RER tables registered, one saved company, the RER store on the same
// connection and a downloads folder for evidence.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audit/actor.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/schema.h"
#include "rer/store.h"
#include "support/company_test_util.h"

namespace qv::rer::testing {

inline constexpr const char* kRuc = "20123456789";
inline constexpr const char* kPeriod = "202603";

class RerFixture : public company::testing::StoreFixture {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<company::TableRegistry>();
    registry->Register(Tables());
    tables_ = registry;
    StoreFixture::SetUp();
    auto s = Store::New(store_->DB(), {clock_});
    ASSERT_TRUE(s) << s.error().message();
    rer_ = std::move(*s);
    company_id_ = save(admin_, company(kRuc, "Comercial Andina SAC"));
    files_ = filemanager::FileManager::New(dir_.File("descargas"));
  }

  // A file archived in the period's dossier folder.
  ArchivedEvidence archive(const std::string& content, const std::string& name = "evidencia.pdf",
                           const std::string& period = kPeriod, const std::string& category = "PAGOS") {
    auto a = ArchiveTaxEvidence(files_.get(), kRuc, period, category, name, content);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(ArchivedEvidence{});
  }

  Closure ensure(const std::string& period = kPeriod) {
    auto c = rer_->Ensure(ctx_, company_id_, kRuc, period);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(Closure{});
  }

  std::int64_t version(const std::string& period = kPeriod) {
    auto c = rer_->Get(ctx_, company_id_, period);
    return c ? c->Version : -1;
  }

  // Applies an update at the closure's current version; returns the error text ("" on success).
  std::string update(ObligationUpdate u, const std::string& period = kPeriod) {
    u.Version = version(period);
    auto r = rer_->UpdateObligation(ctx_, company_id_, period, u);
    return r ? "" : r.error().message();
  }

  // Every obligation but LIMITES_RER (which the figures complete, see
  // recordMonths) resolved with real evidence, EXPEDIENTE last.
  void completeChecklist(const std::string& period = kPeriod, bool with_dossier = true) {
    for (const auto& t : DefaultObligations()) {
      if (t.Code == kExpediente || t.Code == kLimitesRer) continue;
      ObligationUpdate u{.Code = std::string(t.Code), .Status = std::string(kCompletado)};
      if (t.Conditional) {
        u.Applicable = t.Code != "PLANILLA";
        if (t.Code == "PLANILLA") u.Status = std::string(kNoAplica);
      }
      if (u.Status == kCompletado) {
        auto a = archive("evidencia de " + std::string(t.Code), "e.pdf", period);
        u.EvidencePath = a.Path;
        u.EvidenceHash = a.Sha256;
      }
      ASSERT_EQ(update(u, period), "") << t.Code;
    }
    if (!with_dossier) return;
    auto dossier = archive("el expediente", "expediente.zip", period, "EXPEDIENTE");
    ASSERT_EQ(update({.Code = "EXPEDIENTE",
                      .Status = std::string(kCompletado),
                      .EvidencePath = dossier.Path,
                      .EvidenceHash = dossier.Sha256},
                     period),
              "");
  }

  // Zero figures for January to month of 2026.
  void recordMonths(int through) {
    for (int m = 1; m <= through; ++m) {
      const std::string p = (m < 10 ? "20260" : "2026") + std::to_string(m);
      ASSERT_TRUE(rer_->UpsertMonthlyLimits(ctx_, {.CompanyID = company_id_, .Period = p}));
    }
  }

  base::Context ctx_ = audit::WithActor(base::Context::Background(), "contadora");
  std::unique_ptr<Store> rer_;
  std::int64_t company_id_ = 0;
  std::shared_ptr<filemanager::FileManager> files_;
};

}  // namespace qv::rer::testing
