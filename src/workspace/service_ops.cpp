#include "workspace/service_ops.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "api/workspace_sync.h"
#include "audit/actor.h"
#include "auth/token_service.h"
#include "base/log.h"
#include "base/strings.h"
#include "central/central_client.h"
#include "company/account.h"
#include "company/store.h"
#include "company/workspace_adoption.h"
#include "company/workspace_snapshots.h"
#include "engine/download_engine.h"
#include "sunat/sire_client.h"
#include "workspace/state/push_scheduler.h"

namespace qv::workspace {

namespace {

std::string lowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Pulls the account's bundle and merges it, and records the pull: one that
// failed, or whose bundle was refused, leaves a pull owed.
base::Status pullAndMerge(const base::Context& ctx, accountstate::AccountManager& mgr,
                          const std::shared_ptr<company::Store>& store, const std::string& account,
                          workspace::WorkspacePushScheduler& sched) {
  sched.PullStarted(account);
  auto answer = central::PullWorkspaceOnline(ctx, mgr, account);
  base::Status st = base::Ok();
  if (!answer) {
    st = base::Fail(answer.error());
  } else if (auto merged = company::WorkspaceStore(store).MergePulledWorkspace(ctx, account, *answer); !merged) {
    st = base::Fail(merged.error());
  }
  sched.RecordPull(account, st);
  return st;
}

// Everything a push needs, captured when it is armed, so it can still be
// sent after sign-out has cleared the account state and the keyring.
struct PushJob {
  std::shared_ptr<company::Store> store;
  std::shared_ptr<accountstate::AccountManager> mgr;
  std::string account;
  std::shared_ptr<const company::BundleKey> key;
  accountstate::SignedInAccount identity;  // Token empty when none was held
  std::string clientIP;
  std::weak_ptr<workspace::WorkspacePushScheduler> scheduler;
};

// The account state that speaks for the account: the live one while the
// account is signed in there, else a copy holding the identity captured at
// arming. Null when the push would go nowhere: no token to present and
// no configured server.
std::shared_ptr<accountstate::AccountManager> senderFor(const PushJob& j) {
  if (lowerTrim(j.mgr->CurrentUsername()) == j.account) return j.mgr;
  if (base::TrimSpace(j.identity.Token).empty() && !j.mgr->ServerConfigured()) return nullptr;
  auto copy = accountstate::NewAccountManager(j.mgr->ServerURL(), j.mgr->GetMachineID());
  copy->StartSession(j.identity);
  if (!j.clientIP.empty()) copy->SetClientIP(j.clientIP);
  return copy;
}

void runPush(const PushJob& j) {
  auto sender = senderFor(j);
  if (!sender || !central::SyncConfigured(*sender)) return;  // sync not configured: nothing to send
  auto [ctx, cancel] = base::Context::Background().WithTimeout(api::kScheduledSyncBudget);
  base::CancelOnExit done(cancel);
  // The central copy is read before it is replaced.
  if (auto s = j.scheduler.lock(); s && s->PullOwed(j.account)) {
    if (!pullAndMerge(ctx, *sender, j.store, j.account, *s)) return;
  }
  company::WorkspaceStore ws(j.store);
  auto key = j.key ? j.key : company::DefaultBundleKeyring().Get(j.account);
  auto bundle = ws.ExportAccountWorkspace(ctx, j.account, key.get());
  if (bundle) {
    auto st = central::PushWorkspaceOnline(ctx, *sender, j.account, bundle->ToJSON());
    if (auto s = j.scheduler.lock()) s->RecordPush(j.account, st);
  }
}

class ServiceOps final : public api::WorkspaceOps {
 public:
  std::optional<Account> CurrentAccount(const api::ServerServices& svc) const override {
    const auto& am = svc.accountMgr;
    if (!am) return std::nullopt;
    Account a;
    a.username = am->CurrentUsername();
    a.guest = am->IsGuest();
    return a;
  }

  base::Context ActingAs(const base::Context& ctx, std::string_view actor, std::string_view account) const override {
    return company::WithAccount(audit::WithActor(ctx, actor), account);
  }

  void ClearCompanyToken(const api::ServerServices& svc) const override {
    if (svc.tokenService) svc.tokenService->ClearActiveCompany();
  }

  base::Status ResetCompanyClients(const api::ServerServices& svc) const override {
    if (svc.downloadEngine) QV_TRY(svc.downloadEngine->ResetSession());
    if (svc.proposalClient) svc.proposalClient->ResetTransport();
    return base::Ok();
  }

  base::Status SelectCompany(const api::ServerServices& svc, const base::Context& ctx, std::int64_t id) const override {
    return svc.companyStore->Select(ctx, id);
  }

  // Opening a company is not a try: credentials SUNAT refused are not sent
  // again from here. The first request that needs the token reports a
  // failure itself.
  void WarmToken(const api::ServerServices& svc, const base::Context& ctx) const override {
    (void)svc.tokenService->GetValidToken(ctx);
  }

  std::optional<std::string> OwnedCompanyName(const api::ServerServices& svc, const base::Context& ctx,
                                              const std::string& ruc) const override {
    if (!svc.companyStore) return std::nullopt;
    auto c = svc.companyStore->GetByRUC(ctx, ruc);
    if (!c) return std::nullopt;
    return c->BusinessName;
  }

  bool HasCompanyStore(const api::ServerServices& svc) const override { return svc.companyStore != nullptr; }

  std::function<void()> PreparePush(const api::ServerServices& svc, const std::string& account,
                                    std::weak_ptr<workspace::WorkspacePushScheduler> scheduler) const override {
    PushJob job;
    job.store = svc.companyStore;
    job.mgr = svc.accountMgr;
    job.account = account;
    job.key = company::DefaultBundleKeyring().Get(account);
    if (lowerTrim(svc.accountMgr->CurrentUsername()) == account) {
      auto [token, machine] = svc.accountMgr->UpdateIdentity();
      job.identity = accountstate::SignedInAccount{svc.accountMgr->CurrentUsername(), token, machine};
      job.clientIP = svc.accountMgr->ClientIP();
    }
    job.scheduler = std::move(scheduler);
    return [job = std::move(job)] { runPush(job); };
  }

  base::Status PullWorkspace(const api::ServerServices& svc, const base::Context& ctx, const std::string& account,
                             workspace::WorkspacePushScheduler& sched) const override {
    auto st = pullAndMerge(ctx, *svc.accountMgr, svc.companyStore, account, sched);
    if (!st && st.error().Is(central::ErrSyncNotConfigured())) return base::Ok();
    return st;
  }

  base::Status SaveModuleSnapshot(const api::ServerServices& svc, const base::Context& ctx, const std::string& account,
                                  std::string_view ruc, std::string_view period, std::string_view module_key,
                                  std::string_view device, base::TextPieces encoded) const override {
    company::WorkspaceStore ws(svc.companyStore);
    return ws.SaveModuleSnapshotEncoded(ctx, account, ruc, period, module_key, device, std::move(encoded));
  }

  void AdoptLocalWorkspace(const api::ServerServices& svc, const base::Context& ctx,
                           const std::string& account) const override {
    company::Store& store = *svc.companyStore;
    base::LogIfFailed(company::AdoptGuestWorkspace(ctx, store, "guest", account), "Adoptando espacio de invitado");
    base::LogIfFailed(company::AdoptLegacyAdminCompanies(ctx, store, account), "Adoptando empresas locales");
  }

  bool IsSyncNotConfigured(const base::Error& err) const override { return err.Is(central::ErrSyncNotConfigured()); }
};

}  // namespace

std::shared_ptr<const api::WorkspaceOps> NewServiceOps() { return std::make_shared<const ServiceOps>(); }

api::ServerServices WithOps(api::ServerServices svc) {
  svc.ops = NewServiceOps();
  return svc;
}

}  // namespace qv::workspace
