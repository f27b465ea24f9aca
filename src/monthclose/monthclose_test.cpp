/*
 * Checks when a month may close and when it counts as closed. MayClose is tried on a month built
 * in memory by Fixture: each row of a table changes it with one function, and a refusal must carry
 * the text and kind of the first fault. The evidence files are really written, in a temporary
 * directory, because the tax side reads them. IsClosed runs against the store's database instead,
 * with an absent, an open and a closed dossier.
 */
#include "monthclose/monthclose.h"

#include <gtest/gtest.h>

#include <functional>

#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/rer_test_util.h"
#include "rer/store.h"
#include "support/company_test_util.h"
#include "taxes/closing_test_util.h"
#include "taxes/store.h"

namespace qv::monthclose {
namespace {

constexpr const char* kRUC = "20100000001";
constexpr const char* kPeriod = "202601";

// A month that may close once its dossier is done: every obligation but
// EXPEDIENTE resolved, an approved liquidation with the declaration and the
// payments that settle it (their files in the month's dossier), and the
// year's figures complete and within the regime.
struct Fixture {
  explicit Fixture(const company::testing::TempDir& dir) : files(filemanager::FileManager::New(dir.File("d"))) {
    closure.RUC = kRUC;
    closure.Period = kPeriod;
    closure.Status = std::string(rer::kEnProceso);
    // Taken from the default list, so an obligation added there becomes part of the month at once.
    // A conditional one counts as resolved by being ruled out: Applicable false and the status
    // kNoAplica.
    for (const auto& t : rer::DefaultObligations()) {
      rer::Obligation o;
      o.Code = std::string(t.Code);
      o.Required = t.Required;
      o.Conditional = t.Conditional;
      o.Status = std::string(rer::kCompletado);
      if (t.Conditional) {
        o.Applicable = false;
        o.Status = std::string(rer::kNoAplica);
      }
      // Set after the general status, which it overrides: the dossier's own obligation is the one
      // that may stay pending.
      if (t.Code == rer::kExpediente) o.Status = std::string(rer::kPendiente);
      closure.Obligations.push_back(o);
    }

    // Each record gets the path and hash of a file archived through files, which must therefore be
    // initialised before this body runs.
    recs = taxes::testing::ClosableRecords(kRUC, kPeriod, [this](const std::string& category, const std::string& name) {
      auto a = archive(category, name);
      return std::pair{a.Path, a.Sha256};
    });

    limits.Complete = true;
    limits.Level = std::string(rer::kLevelNormal);
  }

  rer::ArchivedEvidence archive(const std::string& category, const std::string& name) {
    auto a = rer::ArchiveTaxEvidence(files.get(), kRUC, kPeriod, category, name, "%PDF " + name);
    // ASSERT_ macros need a function returning void, so a failure is only recorded here and empty
    // evidence lets the fixture finish.
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(rer::ArchivedEvidence{});
  }

  rer::Obligation& obligation(std::string_view code) {
    for (auto& o : closure.Obligations)
      if (o.Code == code) return o;
    // A mistyped code in a case fails the test instead of leaving the month untouched and the case
    // proving nothing.
    throw std::logic_error("no such obligation");
  }

  std::shared_ptr<filemanager::FileManager> files;
  rer::Closure closure;
  taxes::PeriodRecords recs;
  rer::AnnualLimits limits;
};

// The export calls a dossier complete exactly when the closing would let the
// month through: both read this one answer. Each fault gives its own
// refusal, the tax records first, then the checklist, then the limits.
TEST(MayCloseTest, FirstFaultDecides) {
  constexpr const char* kNoTax = "Falta una liquidación aprobada y su declaración presentada";
  constexpr const char* kNoMatch = "La declaración presentada no coincide con la última liquidación aprobada";
  constexpr const char* kUnsettled = "La declaración y los pagos persistidos no están conciliados";
  constexpr const char* kPending = "el expediente tiene obligaciones pendientes";
  constexpr const char* kLimits = "permanencia RER pendiente o incumplida";
  using K = base::ErrorKind;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fault;
    std::string error;  // empty: may close
    // Tax faults are conflicts, so only the checklist and limits rows name their kind.
    K kind = K::kConflict;
  } cases[] = {
      {"ready, dossier still to export", [](Fixture&) {}, ""},
      {"ready, dossier exported", [](Fixture& f) { f.obligation("EXPEDIENTE").Status = "COMPLETADO"; }, ""},
      {"limits near the edge", [](Fixture& f) { f.limits.Level = std::string(rer::kLevelAlerta); }, ""},
      {"liquidation not approved", [](Fixture& f) { f.recs.Versions.front().Approved = false; }, kNoTax},
      {"no declaration", [](Fixture& f) { f.recs.CurrentDeclaration.reset(); }, kNoTax},
      {"declaration off the approved figure", [](Fixture& f) { f.recs.CurrentDeclaration->Casillas["188"] = 181; },
       kNoMatch},
      {"payments short", [](Fixture& f) { f.recs.Payments.front().AmountCents = 17900; }, kUnsettled},
      // The tax side speaks before an open checklist and the limits.
      {"tax and checklist both open",
       [](Fixture& f) {
         // All three parts fail at once, so an answer other than the tax one means the order of
         // the checks has changed.
         f.recs.Versions.front().Approved = false;
         f.obligation("RCE").Status = "PENDIENTE";
         f.limits.Complete = false;
       },
       kNoTax},
      {"a book pending", [](Fixture& f) { f.obligation("RCE").Status = "EN_PROCESO"; }, kPending, K::kInvalidInput},
      {"a conditional obligation undecided",
       [](Fixture& f) {
         // Undecided is a third state beside yes and no: the fixture's false resolves the
         // obligation, an empty Applicable leaves it open.
         auto& o = f.obligation("PLANILLA");
         o.Applicable.reset();
         o.Status = "PENDIENTE";
       },
       kPending, K::kInvalidInput},
      {"checklist before limits",
       [](Fixture& f) {
         f.obligation("FV621").Status = "PENDIENTE";
         f.limits.Level = std::string(rer::kLevelFuera);
       },
       kPending, K::kInvalidInput},
      {"a month of the year unrecorded", [](Fixture& f) { f.limits.Complete = false; }, kLimits, K::kInvalidInput},
      {"outside the regime", [](Fixture& f) { f.limits.Level = std::string(rer::kLevelFuera); }, kLimits,
       K::kInvalidInput},
  };
  for (const auto& c : cases) {
    // Declared before the fixture, so the directory outlives the file manager working in it. A new
    // pair for each case keeps one fault from reaching the next.
    company::testing::TempDir dir;
    Fixture f(dir);
    c.fault(f);
    auto st = MayClose({kRUC, kPeriod, f.closure, f.recs, f.limits});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name;
  }
}

// Only a closed dossier closes the month: none, or one still open, leaves
// its figures editable.
class IsClosedTest : public rer::testing::RerFixture {};

TEST_F(IsClosedTest, OnlyAClosedDossierClosesTheMonth) {
  ensure("202602");
  // Written straight into the table, as the store's own closing would first check the checklist
  // and its evidence.
  company::testing::Exec(db(),
                         "INSERT INTO rer_closures (company_id, ruc, period, status, created_at, updated_at) "
                         "VALUES (" +
                             std::to_string(company_id_) + ", '" + rer::testing::kRuc +
                             "', '202601', 'CERRADO', 'x', 'x')");
  const struct {
    const char* period;
    bool closed;
  } cases[] = {{"202512", false}, {"202602", false}, {"202601", true}};
  for (const auto& c : cases) {
    auto closed = IsClosed(ctx_, *rer_, company_id_, c.period);
    // A month without a dossier must answer false, not fail: IsClosed turns not found into an
    // answer and passes other errors on.
    ASSERT_TRUE(closed) << c.period << ": " << closed.error().message();
    EXPECT_EQ(*closed, c.closed) << c.period;
  }
}

}  // namespace
}  // namespace qv::monthclose
