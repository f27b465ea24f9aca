#include "monthclose/monthclose.h"

#include "rer/steps.h"
#include "rer/store.h"
#include "taxes/closing.h"
#include "taxes/store.h"

namespace qv::monthclose {

namespace {

constexpr std::string_view kLimitsPending = "permanencia RER pendiente o incumplida";

// The dossier's part, once the tax records allow the month.
base::Status dossierAllows(const rer::Closure& closure, const rer::AnnualLimits& limits) {
  if (!rer::ChecklistReadyForDossier(closure.Obligations)) return base::Fail(rer::ErrIncomplete());
  if (!rer::LimitsAllowClosing(limits)) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kLimitsPending));
  return base::Ok();
}

}  // namespace

base::Status MayClose(const Month& m) {
  if (auto st = taxes::TaxRecordsAllowClosing(m.RUC, m.Period, m.Taxes); !st) return st;
  return dossierAllows(m.Closure, m.Limits);
}

base::Result<bool> IsClosed(const base::Context& ctx, rer::Store& dossiers, std::int64_t company_id,
                            std::string_view period) {
  auto closure = dossiers.Get(ctx, company_id, period);
  if (!closure) {
    if (closure.error().Is(rer::ErrNotFound())) return false;
    return base::Fail(closure.error());
  }
  return rer::IsClosed(*closure);
}

base::Result<rer::Closure> Close(const base::Context& ctx, rer::Store& dossiers, taxes::Store& taxRecords,
                                 std::int64_t company_id, std::string_view ruc, std::string_view period,
                                 std::int64_t version) {
  auto recs = taxRecords.Records(ctx, company_id, ruc, period);
  if (!recs) return base::Fail(recs.error());
  // The tax records speak first, whether or not the month has a dossier.
  if (auto st = taxes::TaxRecordsAllowClosing(ruc, period, *recs); !st) return base::Fail(st.error());
  auto closure = dossiers.Get(ctx, company_id, period);
  if (!closure) return base::Fail(closure.error());
  auto limits = dossiers.GetAnnualLimits(ctx, company_id, period);
  if (!limits) return base::Fail(limits.error());
  // A stale page hears of the conflict before anything about the dossier
  // it no longer shows.
  if (closure->Version != version) return base::Fail(rer::ErrConflict());
  if (auto st = dossierAllows(*closure, *limits); !st) return base::Fail(st.error());
  return dossiers.Close(ctx, company_id, period, version);
}

}  // namespace qv::monthclose
