#pragma once
// The RER checklist after a SIRE operation SUNAT has already carried out.

#include <string_view>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "rer/store.h"

namespace qv::sire {

// Applies u with the closure's version read now (u.Version is replaced), so
// a checklist change made while the operation waited or ran does not turn a
// done operation into a conflict; a writer that gets in between this read
// and the update gets one more try. The store's error otherwise.
base::Result<rer::Closure> updateObligationWithFreshVersion(rer::Store& store, const base::Context& ctx,
                                                            const api::companySession& snapshot,
                                                            std::string_view period, rer::ObligationUpdate u);

}  // namespace qv::sire
