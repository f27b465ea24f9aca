/*
 * Puts an obligation update on the closure version just read and writes it, going round once more,
 * with a new read, when the store reports a conflict; other errors return at once.
 */
#include "sire/http/checklist.h"

namespace qv::sire {

using api::companySession;

base::Result<rer::Closure> updateObligationWithFreshVersion(rer::Store& store, const base::Context& ctx,
                                                            const companySession& snapshot, std::string_view period,
                                                            rer::ObligationUpdate u) {
  base::Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto closure = store.Get(ctx, snapshot.CompanyID, period);
    if (!closure) return base::Fail(closure.error());
    u.Version = closure->Version;
    auto updated = store.UpdateObligation(ctx, snapshot.CompanyID, period, u);
    if (updated || !updated.error().Is(rer::ErrConflict())) return updated;
    last = updated.error();
  }
  // Reached only after two conflicts; last holds the second.
  return base::Fail(last);
}

}  // namespace qv::sire
