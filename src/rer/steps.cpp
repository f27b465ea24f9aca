/*
 * Holds the rules that turn flow results and manual edits into checklist statuses, without
 * touching the database. A manual edit passes CheckManualChange before the closure is read and
 * PrepareManualReview after it, which fills in the update. The two closing checks are independent:
 * one looks at the obligations, the other at the annual figures.
 */
#include "rer/steps.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"
#include "records/records.h"

namespace qv::rer {

namespace {

// The obligations only their own verified flows may complete.
constexpr std::array<std::string_view, 6> kFlowCodes = {records::kBookRCE, records::kBookRVIE, "FV621", "PAGO",
                                                        "LIMITES_RER",     "EXPEDIENTE"};

}  // namespace

// The switch has no default, so a compiler can warn when a new step is not listed. A step outside
// the first group ends as in process, never as completed.
std::string StatusAfter(FlowStep step) {
  switch (step) {
    case FlowStep::kProposalAccepted:
    case FlowStep::kPeriodGenerated:
    case FlowStep::kDossierVerified:
      return std::string(kCompletado);
    case FlowStep::kEvidenceFiled:
    case FlowStep::kPreliminaryRegistered:
    case FlowStep::kReplacementSent:
    case FlowStep::kPeriodNotGenerated:
      break;
  }
  return std::string(kEnProceso);
}

bool IsClosed(const Closure& c) { return c.Status == kCerrado; }

bool ChecklistReadyForDossier(const std::vector<Obligation>& obligations) {
  // The dossier counts as done: the export is the step that completes it.
  ObligationUpdate dossier;
  dossier.Code = std::string(kExpediente);
  dossier.Status = std::string(kCompletado);
  return AllBlockingObligationsResolved(obligations, &dossier);
}

bool LimitsAllowClosing(const AnnualLimits& limits) { return limits.Complete && limits.Level != kLevelFuera; }

base::Status CheckManualChange(const ObligationUpdate& u) {
  // Only completion is refused: moving PAGO back to in process by hand passes, setting it to
  // completed does not.
  if (u.Status == kCompletado && std::ranges::find(kFlowCodes, u.Code) != kFlowCodes.end())
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "Esta obligación se completa desde su flujo verificado, no desde el checklist");
  return base::Ok();
}

base::Status PrepareManualReview(const Closure& closure, ObligationUpdate& u) {
  u.Source = "REVISION_MANUAL";
  u.EvidencePath.clear();
  u.EvidenceHash.clear();
  // Whatever evidence the caller put in u has been cleared above, so the closure is the one source
  // for it. A code the closure does not have leaves both fields empty.
  for (const auto& o : closure.Obligations) {
    if (o.Code != u.Code) continue;
    u.EvidencePath = o.EvidencePath;
    u.EvidenceHash = o.EvidenceHash;
    break;
  }
  // Notes made only of blanks count as no reason. The other statuses need none.
  if ((u.Status == kCompletado || u.Status == kNoAplica) && base::TrimSpace(u.Notes).empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "Documente el motivo de la revisión o de la no aplicabilidad");
  return base::Ok();
}

}  // namespace qv::rer
