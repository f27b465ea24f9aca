#pragma once
// What the flows' steps mean for a month's checklist, and the checklist's
// own part in closing: the flows report what they did, this package decides
// which status that leaves and whether the month may close.

#include <string>
#include <vector>

#include "base/error.h"
#include "rer/store.h"

namespace qv::rer {

// A step a flow carried out for one obligation of the checklist.
enum class FlowStep {
  kEvidenceFiled,          // a file for a conditional obligation, not yet reviewed
  kProposalAccepted,       // SUNAT accepted the book's proposal
  kPreliminaryRegistered,  // SUNAT registered the book's preliminary
  kReplacementSent,        // a replacement register was uploaded to SUNAT
  kPeriodGenerated,        // SUNAT confirms the book's period generated
  kPeriodNotGenerated,     // SUNAT confirms the period, not generated yet
  kDossierVerified,        // the dossier ZIP was built, verified and archived
};

// The obligation status the step leaves.
std::string StatusAfter(FlowStep step);

// The closure is closed: nothing on it changes any more.
bool IsClosed(const Closure& c);

// Every obligation but the dossier itself resolved: what an export needs to
// complete the dossier.
bool ChecklistReadyForDossier(const std::vector<Obligation>& obligations);

// The year's figures let the month close: every month recorded and the
// company still within the regime.
bool LimitsAllowClosing(const AnnualLimits& limits);

// A checklist change by hand, checked before the closure is read: the
// obligations only their own verified flows complete refuse it (invalid
// input, "Esta obligación se completa desde su flujo verificado, no desde el
// checklist").
base::Status CheckManualChange(const ObligationUpdate& u);

// Makes u a manual review of the closure's obligation: it brings no
// evidence of its own and keeps what the obligation's flow archived before.
// A review that completes or rules out an obligation needs its reason
// (invalid input, "Documente el motivo de la revisión o de la no
// aplicabilidad").
base::Status PrepareManualReview(const Closure& closure, ObligationUpdate& u);

}  // namespace qv::rer
