/*
 * Checks the checklist rules on obligations built in memory, with no database. The checklist
 * helper derives its entries from DefaultObligations, so a change to those templates flows into
 * the cases here, and the tests then alter single entries through find to show which one blocks.
 */
#include "rer/steps.h"

#include <gtest/gtest.h>

namespace qv::rer {
namespace {

// A checklist as a new closure has it, each entry set by set.
std::vector<Obligation> checklist(std::string_view status, std::optional<bool> applicable = std::nullopt) {
  std::vector<Obligation> out;
  for (const auto& t : DefaultObligations()) {
    Obligation o;
    o.Code = t.Code;
    o.Required = t.Required;
    o.Conditional = t.Conditional;
    // With applicable false the conditional entries get the only status that resolves them, and
    // the required ones keep the status asked for.
    o.Status = t.Conditional && applicable == false ? std::string(kNoAplica) : std::string(status);
    o.Applicable = t.Conditional ? applicable : std::nullopt;
    out.push_back(o);
  }
  return out;
}

// Returns a reference into the list so a test can edit the entry in place. An unknown code records
// a failure and falls back to the first entry, which needs a list that is not empty.
Obligation& find(std::vector<Obligation>& list, std::string_view code) {
  for (auto& o : list)
    if (o.Code == code) return o;
  ADD_FAILURE() << code;
  return list.front();
}

TEST(Steps, StatusEachStepLeaves) {
  struct Case {
    FlowStep step;
    std::string_view status;
  } cases[] = {
      {FlowStep::kEvidenceFiled, kEnProceso},         {FlowStep::kProposalAccepted, kCompletado},
      {FlowStep::kPreliminaryRegistered, kEnProceso}, {FlowStep::kReplacementSent, kEnProceso},
      {FlowStep::kPeriodGenerated, kCompletado},      {FlowStep::kPeriodNotGenerated, kEnProceso},
      {FlowStep::kDossierVerified, kCompletado},
  };
  // The number of the step is printed on failure, since the enum has no text form here.
  for (const auto& c : cases) EXPECT_EQ(StatusAfter(c.step), c.status) << static_cast<int>(c.step);
}

// The export completes the dossier when everything else is resolved,
// whatever the dossier's own entry says; one open entry keeps it open.
TEST(Steps, ChecklistReadyForDossier) {
  auto done = checklist(kCompletado, false);
  find(done, kExpediente).Status = std::string(kPendiente);
  EXPECT_TRUE(ChecklistReadyForDossier(done));
  // The same list fails the plain check because EXPEDIENTE is still pending, which shows that the
  // export's assumption makes the difference.
  EXPECT_FALSE(AllBlockingObligationsResolved(done));

  EXPECT_TRUE(ChecklistReadyForDossier(checklist(kCompletado, true)));
  EXPECT_FALSE(ChecklistReadyForDossier(checklist(kCompletado)));  // conditionals undecided

  auto open = done;
  find(open, "PAGO").Status = std::string(kEnProceso);
  EXPECT_FALSE(ChecklistReadyForDossier(open));
  auto applicableButOpen = checklist(kCompletado, true);
  // A conditional entry that applies blocks just as a required one does.
  find(applicableButOpen, "PLANILLA").Status = std::string(kEnProceso);
  EXPECT_FALSE(ChecklistReadyForDossier(applicableButOpen));
}

TEST(Steps, LimitsAllowClosing) {
  AnnualLimits l;
  l.Complete = true;
  // An alert level still permits closing; only the level outside the regime refuses it.
  l.Level = std::string(kLevelAlerta);
  EXPECT_TRUE(LimitsAllowClosing(l));
  l.Level = std::string(kLevelFuera);
  EXPECT_FALSE(LimitsAllowClosing(l));
  l.Level = std::string(kLevelNormal);
  // A normal level does not make up for an incomplete year.
  l.Complete = false;
  EXPECT_FALSE(LimitsAllowClosing(l));
}

}  // namespace
}  // namespace qv::rer
