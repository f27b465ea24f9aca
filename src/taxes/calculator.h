#pragma once
// The PDT 0621 boxes of a month from the register rows SUNAT proposed: every
// box accumulated in cents, then rounded to whole soles once.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "company/store.h"
#include "sire/row/proposal_item.h"
#include "taxes/model.h"

namespace qv::taxes {

// A new, recalculated liquidation of the company for period (its first six
// digits) from the sales (RVIE) and purchases (RCE) rows. An amount that
// does not read counts 0 here: callers check the rows first with
// ValidateProposalAmounts. A voucher in another currency is converted to
// soles at its own exchange rate; one without a usable rate is left out and
// named in MonedaAdvertencia, which blocks approval. CompanyID and
// ContextVersion stay 0.
// Fails with ValidateProposalAmounts's error when a row's amount does not
// read: never a liquidation with that amount as 0.
base::Result<PreliminarImpuestos> CalculateFromProposals(const std::vector<sirerow::ProposalItem>& sales,
                                                         const std::vector<sirerow::ProposalItem>& purchases,
                                                         std::string_view period, const company::Company& company);

// The first row whose amounts do not read: "fila %d (%s): %w", the cause
// naming the field by its JSON key.
base::Status ValidateProposalAmounts(const std::vector<sirerow::ProposalItem>& rows);

}  // namespace qv::taxes
