// Closing a month's dossier: the one way into CERRADO, after re-checking at
// that moment everything the checklist claims.

#include <nlohmann/json.hpp>

#include "rer/evidence.h"
#include "rer/internal.h"
#include "rer/steps.h"
#include "rer/store.h"

namespace qv::rer {

base::Result<Closure> Store::Close(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                   std::int64_t expected_version) {
  auto closure = Get(ctx, company_id, period);
  if (!closure) return base::Fail(closure.error());
  // The version first: a stale page gets the conflict whatever the status.
  if (closure->Version != expected_version) return base::Fail(ErrConflict());
  if (closure->Status != kListoParaCerrar) return base::Fail(ErrIncomplete());
  if (!AllBlockingObligationsResolved(closure->Obligations)) return base::Fail(ErrIncomplete());
  // Evidence may have changed or vanished since it was recorded.
  for (const auto& o : closure->Obligations) {
    if (o.Status != kCompletado || o.Code == kLimitesRer) continue;
    // The month cannot close on it: refused as the request's, not as a fault.
    if (auto st = VerifyEvidence(closure->RUC, closure->Period, o.EvidencePath, o.EvidenceHash,
                                 base::ErrorKind::kInvalidInput);
        !st) {
      return base::Fail(base::Wrap(st.error(), o.Code));
    }
  }
  auto limits = GetAnnualLimits(ctx, company_id, period);
  if (!limits) return base::Fail(limits.error());
  if (!LimitsAllowClosing(*limits))
    return base::Fail(base::ErrorKind::kInvalidInput, "permanencia RER pendiente o incumplida");

  const std::string t = now();
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  {
    auto tx = lease->Begin();
    if (!tx) return base::Fail(tx.error());
    auto n = tx->Exec(
        "UPDATE rer_closures SET status = 'CERRADO', version = version + 1, updated_at = ?, closed_at = ? "
        "WHERE id = ? AND version = ?",
        t, t, closure->ID, expected_version);
    if (!n) return base::Fail(base::Wrap(n.error(), "cerrando expediente RER"));
    if (*n == 0) return base::Fail(ErrConflict());
    if (auto st = AppendEvent(ctx, tx->lease(), closure->ID, "EXPEDIENTE_CERRADO", closure->ToJSON(), t); !st) {
      return base::Fail(st.error());
    }
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  }
  return internal::LoadClosure(*lease, company_id, period);
}

}  // namespace qv::rer
