// The active company of a Server and the operations that change it: the
// one company switch behind select, company token and SUNAT sign-in, the
// reset of the per-company state, the remembered SIRE proposals and the
// token warm-up after a select.

#include "api/server.h"
#include "api/workspace_ops.h"
#include "base/log.h"
#include "base/ruc.h"
#include "base/strings.h"

namespace qv::api {

// ---------------------------------------------------------------------------
// The active company

void Server::clearActiveCompanySession() {
  ws_.ClearActiveCompany();
  svc_.ops->ClearCompanyToken(svc_);
}

base::Status Server::resetCompanySession(bool keepBatchSummary) {
  QV_TRY(svc_.ops->ResetCompanyClients(svc_, keepBatchSummary));
  ws_.ForgetProposals();
  return base::Ok();
}

Server::ResolvedRUC Server::resolveRequestRUC(std::string_view explicit_ruc) const {
  auto [snap, active] = ws_.activeCompanySession();
  const auto activeRUC = base::Ruc::Parse(snap.RUC);
  if (const auto given = base::Ruc::Parse(explicit_ruc)) {
    ResolvedRUC out{given->str(), "", true};
    if (active && activeRUC == given) out.BusinessName = snap.BusinessName;
    return out;
  }
  if (active && activeRUC) return ResolvedRUC{activeRUC->str(), snap.BusinessName, true};
  return {};
}

base::Result<std::uint64_t> Server::SwitchCompany(const base::Context& ctx, const CompanySwitch& sw) {
  bool changed = !sw.PreviousRUC.empty() && sw.PreviousRUC != sw.RUC;
  if (sw.FollowActive && !changed) {
    auto [snap, active] = ws_.activeCompanySession();
    changed = active && (snap.CompanyID != sw.ID || base::TrimSpace(snap.RUC) != sw.RUC);
  }
  if (changed) {
    if (auto st = resetCompanySession(); !st) {
      clearActiveCompanySession();
      return base::Fail(base::ErrorKind::kConflict, st.error().message());
    }
  }
  if (auto st = svc_.ops->SelectCompany(svc_, ctx, sw.ID); !st) {
    clearActiveCompanySession();
    return base::Refuse(
        base::Error::New(base::ErrorKind::kInternal, "guardando la selección de la empresa: " + st.error().message()),
        sw.SaveFailure);
  }
  if (!sw.AlwaysNewVersion) {
    auto [snap, active] = ws_.activeCompanySession();
    if (active && snap.CompanyID == sw.ID && base::TrimSpace(snap.RUC) == sw.RUC) return snap.Version;
  }
  return ws_.activateCompanySession(sw.ID, sw.RUC, sw.BusinessName).Version;
}

void Server::StartTokenWarmup(const base::Context& parent) {
  // Its own limit, independent of the request that started it: the answer
  // has been written long before SUNAT answers.
  auto [ctx, cancel] = parent.WithoutCancel().WithTimeout(companyOpts_.warmupTimeout);
  const bool started = background_->Start([svc = svc_, ctx = ctx, cancel = cancel](std::stop_token st) {
    std::stop_callback onStop(st, [&cancel] { cancel(); });
    // Only an early start: the first request that needs the token asks
    // again and reports a failure itself.
    svc.ops->WarmToken(svc, ctx);
    cancel();
  });
  if (!started) {
    cancel();
    base::Log("No se pudo iniciar la conexión con SUNAT en segundo plano");
  }
}

}  // namespace qv::api
