#include "taxes/closing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "support/company_test_util.h"
#include "taxes/closing_test_util.h"
#include "taxes/pdt.h"
#include "taxes/store.h"

namespace qv::taxes {
namespace {

constexpr const char* kRUC = "20100000001";
constexpr const char* kPeriod = "202601";

// A month whose tax records let it close: an approved RER version (IGV 180,
// income tax 15 soles), the declaration that matches it and the two
// payments that settle it, every file archived in the month's dossier.
class ClosingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = filemanager::FileManager::New(dir_.File("descargas"));
    recs_ = testing::ClosableRecords(kRUC, kPeriod, [this](const std::string& category, const std::string& name) {
      auto a = archive(category, name);
      return std::pair{a.Path, a.Sha256};
    });
  }

  rer::ArchivedEvidence archive(const std::string& category, const std::string& name) {
    // Every case files afresh: a name of its own each time.
    const std::string unique = std::to_string(++filed_) + "_" + name;
    auto a = rer::ArchiveTaxEvidence(files_.get(), kRUC, kPeriod, category, unique, "%PDF " + unique);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(rer::ArchivedEvidence{});
  }

  company::testing::TempDir dir_;
  std::shared_ptr<filemanager::FileManager> files_;
  PeriodRecords recs_;
  int filed_ = 0;
};

// Each fault of the tax side refuses with its own sentence, the first in
// order winning; the closing and the dossier export read the same answer.
TEST_F(ClosingTest, FirstFaultRefuses) {
  constexpr const char* kMissing = "Falta una liquidación aprobada y su declaración presentada";
  constexpr const char* kNoMatch = "La declaración presentada no coincide con la última liquidación aprobada";
  constexpr const char* kUnsettled = "La declaración y los pagos persistidos no están conciliados";
  struct Case {
    const char* name;
    std::function<void(PeriodRecords&)> fault;
    std::string error;  // empty: may close
  } cases[] = {
      {"complete", [](PeriodRecords&) {}, ""},
      {"no version", [](PeriodRecords& r) { r.Versions.clear(); }, kMissing},
      {"latest not approved", [](PeriodRecords& r) { r.Versions.front().Approved = false; }, kMissing},
      {"no declaration", [](PeriodRecords& r) { r.CurrentDeclaration.reset(); }, kMissing},
      // An approval that would be refused today does not close the month.
      {"approval no longer valid",
       [](PeriodRecords& r) { r.Versions.front().Preliminar.MonedaAdvertencia = "2 comprobantes sin tipo de cambio"; },
       "No se puede aprobar: 2 comprobantes sin tipo de cambio. Corrija el tipo de cambio en el registro y regenere "
       "la liquidación"},
      {"declaration file changed",
       [](PeriodRecords& r) { std::ofstream(r.CurrentDeclaration->Archivo, std::ios::app) << "x"; },
       "la evidencia fue modificada: SHA-256 no coincide"},
      {"box 188 off by a cent", [](PeriodRecords& r) { r.CurrentDeclaration->Casillas["188"] = 180.01; }, kNoMatch},
      {"box 324 off", [](PeriodRecords& r) { r.Versions.front().AmountsCents["renta_a_pagar"] = 1400; }, kNoMatch},
      {"underpaid", [](PeriodRecords& r) { r.Payments.back().AmountCents = 1499; }, kUnsettled},
      {"overpaid", [](PeriodRecords& r) { r.Payments.front().AmountCents = 18001; }, kUnsettled},
      {"payment missing", [](PeriodRecords& r) { r.Payments.pop_back(); }, kUnsettled},
  };
  for (const auto& c : cases) {
    SetUp();
    c.fault(recs_);
    auto st = TaxRecordsAllowClosing(kRUC, kPeriod, recs_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kConflict) << c.name;
  }
}

// Evidence the records name that is no longer what they kept (outside the
// dossier, without its hash, emptied) is a conflict with those records, as
// a changed file is.
TEST_F(ClosingTest, EvidenceNoLongerAsRecordedIsAConflict) {
  const std::pair<const char*, std::function<void(PeriodRecords&)>> cases[] = {
      {"declaration outside the dossier", [](PeriodRecords& r) { r.CurrentDeclaration->Archivo = "/tmp/x.pdf"; }},
      {"payment without its hash", [](PeriodRecords& r) { r.Payments.front().EvidenceHash.clear(); }},
      {"declaration emptied", [](PeriodRecords& r) { std::ofstream(r.CurrentDeclaration->Archivo, std::ios::trunc); }},
      {"declaration deleted", [](PeriodRecords& r) { std::filesystem::remove(r.CurrentDeclaration->Archivo); }},
  };
  for (const auto& [name, fault] : cases) {
    SetUp();
    fault(recs_);
    auto st = TaxRecordsAllowClosing(kRUC, kPeriod, recs_);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kConflict) << name << ": " << st.error().message();
  }
}

// The comparison and the reconciliation on their own: absent amounts count
// as zero, and no declaration never reconciles.
TEST_F(ClosingTest, MatchAndReconcile) {
  EXPECT_TRUE(DeclarationMatches(*recs_.CurrentDeclaration, recs_.Versions.front()));
  EXPECT_TRUE(DeclarationReconciled(recs_));

  Version zero;
  Pdt0621Resumen none;
  none.Casillas = {{"188", 0}, {"324", 0}};
  EXPECT_TRUE(DeclarationMatches(none, zero));
  EXPECT_FALSE(DeclarationMatches(*recs_.CurrentDeclaration, zero));

  recs_.CurrentDeclaration.reset();
  EXPECT_FALSE(DeclarationReconciled(recs_));
}

}  // namespace
}  // namespace qv::taxes
