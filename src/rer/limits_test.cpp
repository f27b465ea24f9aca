/*
 * Runs the limits and the closing of a dossier against a real store on a database, through
 * RerFixture. RerLimitsTest writes monthly figures and checks the summary read back and the
 * verdicts left in the closures. RerCloseTest starts from a dossier that is ready and shows what
 * makes Close refuse it. Some steps edit tables or files directly, to reach states that the
 * store's own methods would not leave behind. Messages are compared word for word, so rewording
 * one in the store means changing it here.
 */
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rer/rer_test_util.h"

namespace qv::rer {
namespace {

using namespace qv::rer::testing;
using company::testing::Column;
using company::testing::Count;

class RerLimitsTest : public RerFixture {
 protected:
  // Every write of a case goes to its own year, so cases do not meet.
  base::Result<AnnualLimits> put(int year, int month, MonthlyLimits f) {
    // Pads the month to two digits, so 2026 and 3 give "202603".
    const std::string p = std::to_string(year) + (month < 10 ? "0" : "") + std::to_string(month);
    // Company and period are overwritten, so a case lists only the figures it is about.
    f.CompanyID = company_id_;
    f.Period = p;
    return rer_->UpsertMonthlyLimits(ctx_, f);
  }

  // A missing code gives an empty Obligation, so the caller's comparison fails with a readable
  // message.
  Obligation obligation(const std::string& period, std::string_view code) {
    auto c = rer_->Get(ctx_, company_id_, period);
    EXPECT_TRUE(c);
    for (const auto& o : c.value_or(Closure{}).Obligations) {
      if (o.Code == code) return o;
    }
    return {};
  }
};

// Each case records up to three months and asks for the summary through March. The cases sit on
// both sides of a bound, such as 52'500'000 against 52'500'001 cents, or 10 workers against 11.
TEST_F(RerLimitsTest, TheSummaryOfJanuaryToAMonthHasItsLevelAndReasons) {
  const std::string missing2 = "faltan 2 meses del acumulado enero-periodo; registre incluso los meses sin actividad";
  struct Case {
    const char* name;
    std::vector<MonthlyLimits> months;  // January on; an empty Source leaves the month out
    const char* level;
    std::vector<std::string> reasons;
    // Both totals default to zero, so cases about other figures also check that these stay at
    // zero.
    std::int64_t sales = 0;
    std::int64_t fixed_assets = 0;
  } cases[] = {
      {"January only", {{.Source = "x"}, {}, {}}, "INCOMPLETO", {missing2}},
      {"three empty months", {{.Source = "x"}, {.Source = "x"}, {.Source = "x"}}, "NORMAL", {}},
      {"sales at the limit",
       {{.SalesCents = 30'000'000, .Source = "x"}, {.SalesCents = 22'500'000, .Source = "x"}, {.Source = "x"}},
       "ALERTA_PREVENTIVA",
       {},
       52'500'000},
      {"one cent over",
       {{.SalesCents = 30'000'000, .Source = "x"}, {.SalesCents = 22'500'001, .Source = "x"}, {.Source = "x"}},
       "FUERA_DEL_RER",
       {"ingresos netos anuales superiores a S/ 525,000"},
       52'500'001},
      {"purchases at the alert",
       {{.PurchasesCents = 45'000'000, .Source = "x"}, {.Source = "x"}, {.Source = "x"}},
       "ALERTA_PREVENTIVA",
       {}},
      {"fixed assets: the largest month, not a sum",
       {{.FixedAssetsCents = 7'000'000, .Source = "x"},
        {.FixedAssetsCents = 7'000'000, .Source = "x"},
        {.Source = "x"}},
       "NORMAL",
       {},
       0,
       7'000'000},
      {"nine workers",
       {{.WorkersPerShift = 9, .Source = "x"}, {.Source = "x"}, {.Source = "x"}},
       "ALERTA_PREVENTIVA",
       {}},
      {"ten workers",
       {{.WorkersPerShift = 10, .Source = "x"}, {.Source = "x"}, {.Source = "x"}},
       "ALERTA_PREVENTIVA",
       {}},
      {"eleven workers",
       {{.WorkersPerShift = 11, .Source = "x"}, {.Source = "x"}, {.Source = "x"}},
       "FUERA_DEL_RER",
       {"más de 10 trabajadores por turno"}},
      {"outside and incomplete stays outside",
       {{.FixedAssetsCents = 12'600'001, .ExcludedActivity = true, .Source = "x"}, {}, {}},
       "FUERA_DEL_RER",
       {"activos fijos computables superiores a S/ 126,000", "actividad excluida del RER", missing2},
       0,
       12'600'001},
  };
  // Raised before use, so the first case gets 2031, the year that the checks after the loop read
  // again.
  int year = 2030;
  for (const auto& c : cases) {
    ++year;
    for (size_t m = 0; m < c.months.size(); ++m) {
      // A skipped month has no row, which differs from a month recorded with zeros: the first
      // counts as missing, the second does not.
      if (c.months[m].Source.empty()) continue;
      ASSERT_TRUE(put(year, static_cast<int>(m) + 1, c.months[m])) << c.name;
    }
    auto s = rer_->GetAnnualLimits(ctx_, company_id_, std::to_string(year) + "03");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Level, c.level) << c.name;
    EXPECT_EQ(s->Reasons, c.reasons) << c.name;
    EXPECT_EQ(s->SalesCents, c.sales) << c.name;
    EXPECT_EQ(s->FixedAssetsCents, c.fixed_assets) << c.name;
    // With no reasons the key is absent, not an empty list.
    EXPECT_EQ(s->ToJSON().contains("reasons"), !c.reasons.empty()) << c.name;
  }

  // The first case in full, as the page reads it.
  const base::Json j = rer_->GetAnnualLimits(ctx_, company_id_, "203103")->ToJSON();
  EXPECT_EQ(j["missing_months"], base::Json::parse("[2,3]"));
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["months_recorded"], 1);
  EXPECT_EQ(j["through_month"], 3);
  // March has no row of its own in this year.
  EXPECT_FALSE(j.contains("current_month"));
  // The same single row is complete when the range ends in January, since one month of one is
  // recorded.
  const base::Json jan = rer_->GetAnnualLimits(ctx_, company_id_, "203101")->ToJSON();
  EXPECT_EQ(jan["missing_months"], base::Json::array());
  EXPECT_EQ(jan["current_month"]["period"], "203101");
  EXPECT_EQ(jan["current_month"]["source"], "x");
  EXPECT_EQ(jan["level"], "NORMAL");

  // An excluded activity in February only: January's summary is clean.
  ASSERT_TRUE(put(2050, 1, {}));
  ASSERT_TRUE(put(2050, 2, {.ExcludedActivity = true}));
  EXPECT_EQ(rer_->GetAnnualLimits(ctx_, company_id_, "205001")->Level, "NORMAL");
  EXPECT_EQ(rer_->GetAnnualLimits(ctx_, company_id_, "205002")->Level, "FUERA_DEL_RER");
  // Ten months are missing through December, yet being outside outranks being incomplete.
  EXPECT_EQ(rer_->GetAnnualLimits(ctx_, company_id_, "205012")->Level, "FUERA_DEL_RER");
}

// Follows one year through several writes, counting events and versions to tell which closures
// each write reached.
TEST_F(RerLimitsTest, AWriteRewritesTheVerdictOfItsMonthAndEveryLaterOpenOne) {
  // April gets no closure, so the writes also have to pass over a month that has none.
  for (const char* p : {"202602", "202603", "202605"}) ensure(p);
  ASSERT_TRUE(put(2026, 1, {}));
  // Only January is recorded, so March lacks two of its three months.
  Obligation march = obligation("202603", kLimitesRer);
  EXPECT_EQ(march.Status, "PENDIENTE");
  EXPECT_TRUE(march.Notes.starts_with("Control anual incompleto: faltan 2 meses")) << march.Notes;

  // Completing February and March verifies March and May (still short of April and May).
  ASSERT_TRUE(put(2026, 2, {}));
  // Read after the February write, so the rise by one checked below comes from the March write
  // alone.
  const std::int64_t may_before = version("202605");
  // The blanks around the source test that it is trimmed before it is stored.
  auto s = put(2026, 3, {.SalesCents = 100, .Source = " SIRE ", .Reference = " ref "});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Level, "NORMAL");
  EXPECT_EQ(s->CurrentMonth->Source, "SIRE");
  march = obligation("202603", kLimitesRer);
  EXPECT_EQ(march.Status, "COMPLETADO");
  EXPECT_EQ(march.Notes, "Permanencia RER verificada");
  EXPECT_EQ(march.Reference, "2026-03");
  EXPECT_EQ(march.Source, "CONTROL_LIMITES_RER");
  EXPECT_TRUE(march.CompletedAt);
  EXPECT_EQ(obligation("202603", kExpediente).Notes, "Límites actualizados: regenere el expediente");
  // The limits are verified, but the rest of the checklist is still open.
  EXPECT_EQ(rer_->Get(ctx_, company_id_, "202603")->Status, "EN_PROCESO");
  EXPECT_EQ(version("202605"), may_before + 1);
  EXPECT_EQ(obligation("202605", kLimitesRer).Reference, "2026-05");
  // Rows exist for January to March, so two of May's five months are missing.
  EXPECT_TRUE(obligation("202605", kLimitesRer).Notes.starts_with("Control anual incompleto: faltan 2 meses"));
  // February, an earlier month, was not touched by the March write.
  EXPECT_EQ(Count(db(),
                  "SELECT count(*) FROM rer_events e JOIN rer_closures c ON c.id = e.closure_id "
                  "WHERE c.period = '202602' AND e.kind = 'LIMITES_RECALCULADOS'"),
            2);
  // One event for each of the January, February and March writes; the February closure has only
  // the first two.
  EXPECT_EQ(Count(db(),
                  "SELECT count(*) FROM rer_events e JOIN rer_closures c ON c.id = e.closure_id "
                  "WHERE c.period = '202605' AND e.kind = 'LIMITES_RECALCULADOS'"),
            3);

  // The same month again replaces its row.
  ASSERT_TRUE(put(2026, 3, {.SalesCents = 7}));
  // The second write gave no source, so the earlier "SIRE" is gone: the row is replaced, not
  // merged.
  EXPECT_EQ(Column(db(), "SELECT sales_cents || '/' || source FROM rer_annual_accumulators WHERE month = 3"),
            std::vector<std::string>{"7/"});

  // A closed month freezes itself and the earlier months of its year.
  company::testing::Exec(db(), "UPDATE rer_closures SET status = 'CERRADO' WHERE period = '202605'");
  // Taken before the refused write, to show that the refusal leaves the closure alone.
  const std::int64_t march_version = version("202603");
  // May is closed and its summary includes March, so March can no longer change.
  auto frozen = put(2026, 3, {.SalesCents = 9});
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(), "el acumulado afecta un expediente cerrado; requiere rectificación controlada");
  EXPECT_EQ(version("202603"), march_version);
  EXPECT_EQ(Column(db(), "SELECT sales_cents FROM rer_annual_accumulators WHERE month = 3"),
            std::vector<std::string>{"7"});
  // Now the closed month lies before the written one. February's summary does not include March,
  // so the write goes through and February's version stays.
  company::testing::Exec(db(), "UPDATE rer_closures SET status = 'EN_PROCESO' WHERE period = '202605'");
  company::testing::Exec(db(), "UPDATE rer_closures SET status = 'CERRADO' WHERE period = '202602'");
  const std::int64_t feb_version = version("202602");
  ASSERT_TRUE(put(2026, 3, {.SalesCents = 9}));
  EXPECT_EQ(version("202602"), feb_version);

  // Inputs that must be refused before anything is stored. The period is read first, so a badly
  // written one gives its own message and the others reach the check of the figures.
  struct Bad {
    MonthlyLimits f;
    const char* want;
  } bad[] = {
      {{.CompanyID = company_id_, .Period = "2026-04"}, "el periodo debe tener formato AAAAMM"},
      {{.CompanyID = 0, .Period = "202604"}, "datos de límites RER inválidos"},
      {{.CompanyID = company_id_, .Period = "202604", .WorkersPerShift = -1}, "datos de límites RER inválidos"},
      {{.CompanyID = company_id_, .Period = "202604", .SalesCents = -1}, "datos de límites RER inválidos"},
  };
  for (const auto& b : bad) {
    auto r = rer_->UpsertMonthlyLimits(ctx_, b.f);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(r.error().message(), b.want);
  }
  // None of the refused inputs left a row for April.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_annual_accumulators WHERE month = 4"), 0);
}

// Starts each test with a March dossier that is ready to close.
class RerCloseTest : public RerFixture {
 protected:
  void SetUp() override {
    RerFixture::SetUp();
    ensure();
    // Must come before completeChecklist: each write of figures sets EXPEDIENTE back to pending,
    // so the other order would leave the dossier unfinished. Three months make the summary through
    // March complete, which resolves LIMITES_RER.
    recordMonths(3);
    completeChecklist();
  }
};

// The attempts below reuse the version v, so the final success also proves that no refusal raised
// it. Each obstacle is removed before the next one is set up, so that each refusal has a single
// cause.
TEST_F(RerCloseTest, ClosingReChecksEverythingAndLeavesTheDossierAsItWasOnFailure) {
  const Closure ready = rer_->Get(ctx_, company_id_, kPeriod).value();
  ASSERT_EQ(ready.Status, "LISTO_PARA_CERRAR");
  const std::int64_t v = ready.Version;

  EXPECT_TRUE(rer_->Close(ctx_, company_id_, kPeriod, v - 1).error().Is(ErrConflict()));
  // April has no closure in this database.
  EXPECT_TRUE(rer_->Close(ctx_, company_id_, "202604", v).error().Is(ErrNotFound()));

  // Evidence that vanished since it was recorded.
  const std::string rce = ready.Obligations[0].EvidencePath;
  const std::string kept = rce + ".guardado";
  // Moves the file without telling the store, whose records still name the old path.
  std::filesystem::rename(rce, kept);
  auto gone = rer_->Close(ctx_, company_id_, kPeriod, v);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "RCE: evidencia inaccesible: No such file or directory");
  std::filesystem::rename(kept, rce);

  // A month of figures missing.
  company::testing::Exec(db(), "DELETE FROM rer_annual_accumulators WHERE month = 2");
  // The deletion bypassed the sync, so the closure still says it is ready. Close can notice the
  // gap only by computing the summary again.
  auto limits = rer_->Close(ctx_, company_id_, kPeriod, v);
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().message(), "permanencia RER pendiente o incumplida");
  // February goes back by SQL because UpsertMonthlyLimits would raise the version and reopen
  // EXPEDIENTE.
  company::testing::Exec(db(), "INSERT INTO rer_annual_accumulators (company_id, year, month, updated_at) VALUES (" +
                                   std::to_string(company_id_) + ", 2026, 2, 'x')");
  // The checklist itself is re-read, not trusted from the status.
  company::testing::Exec(db(), "UPDATE rer_obligations SET status = 'PENDIENTE' WHERE code = 'PAGO'");
  EXPECT_TRUE(rer_->Close(ctx_, company_id_, kPeriod, v).error().Is(ErrIncomplete()));
  company::testing::Exec(db(), "UPDATE rer_obligations SET status = 'COMPLETADO' WHERE code = 'PAGO'");

  auto unchanged = rer_->Get(ctx_, company_id_, kPeriod);
  // Compares the whole dossier, version included, after the refusals and the repairs.
  EXPECT_EQ(unchanged->ToJSON(), ready.ToJSON());

  auto closed = rer_->Close(ctx_, company_id_, kPeriod, v);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Status, "CERRADO");
  EXPECT_EQ(closed->Version, v + 1);
  ASSERT_TRUE(closed->ClosedAt);
  // Closing stamps both fields with the same time.
  EXPECT_EQ(*closed->ClosedAt, closed->UpdatedAt);
  auto events = rer_->Events(ctx_, company_id_, kPeriod);
  const base::Json last = base::ParseJSON(base::EncodeJSON(events->back().ToJSON())).value();
  EXPECT_EQ(last["kind"], "EXPEDIENTE_CERRADO");
  // The payload keeps the dossier as it was just before closing: still ready, and at version v,
  // not v + 1.
  EXPECT_EQ(last["payload"]["status"], "LISTO_PARA_CERRAR");
  EXPECT_EQ(last["payload"]["version"], v);
  EXPECT_EQ(last["payload"]["obligations"][0]["evidence_path"], rce);

  // Final: no second close, no change, no limits write.
  EXPECT_TRUE(rer_->Close(ctx_, company_id_, kPeriod, v).error().Is(ErrConflict()));
  // With the current version the call passes the version check and is refused because a closed
  // dossier is not ready. The stale v above fails earlier, as a conflict.
  EXPECT_TRUE(rer_->Close(ctx_, company_id_, kPeriod, v + 1).error().Is(ErrIncomplete()));
  EXPECT_EQ(update({.Code = "RCE", .Status = "PENDIENTE"}), "el expediente está cerrado");
  // January comes before the closed March, so its figures are frozen as well.
  EXPECT_FALSE(rer_->UpsertMonthlyLimits(ctx_, {.CompanyID = company_id_, .Period = "202601"}));
}

TEST_F(RerCloseTest, OnlyAReadyDossierInsideTheRegimeCloses) {
  // Outside the regime: the sync leaves LIMITES_RER pending and the month in progress.
  ASSERT_TRUE(rer_->UpsertMonthlyLimits(ctx_, {.CompanyID = company_id_, .Period = "202603", .WorkersPerShift = 11}));
  // Read again because the write of figures raised the version.
  const Closure c = rer_->Get(ctx_, company_id_, kPeriod).value();
  EXPECT_EQ(c.Status, "EN_PROCESO");
  // The version is current, so the refusal comes from the state of the dossier.
  EXPECT_TRUE(rer_->Close(ctx_, company_id_, kPeriod, c.Version).error().Is(ErrIncomplete()));
  // Forced ready by hand, the limits are still checked.
  company::testing::Exec(db(), "UPDATE rer_closures SET status = 'LISTO_PARA_CERRAR'");
  // These are the two obligations that the sync left pending; SetUp had resolved the others. SQL
  // does not raise the version, so c.Version still matches below.
  company::testing::Exec(
      db(), "UPDATE rer_obligations SET status = 'COMPLETADO' WHERE code IN ('LIMITES_RER', 'EXPEDIENTE')");
  auto r = rer_->Close(ctx_, company_id_, kPeriod, c.Version);
  ASSERT_FALSE(r);
  // The stored statuses now say ready, but the recorded 11 workers still exceed the limit of 10.
  EXPECT_EQ(r.error().message(), "permanencia RER pendiente o incumplida");
}

}  // namespace
}  // namespace qv::rer
