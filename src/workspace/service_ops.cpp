#include "workspace/service_ops.h"

#include <random>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "api/workspace_sync.h"
#include "audit/actor.h"
#include "auth/token_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "central/central_client.h"
#include "central/sync_reports.h"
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

using Json = base::Json;

// Everything an exchange needs, captured when it is prepared, so a push can
// still be sent after sign-out has cleared the account state and the keyring.
struct SyncJob {
  std::shared_ptr<company::Store> store;
  std::shared_ptr<accountstate::AccountManager> mgr;
  std::string account;
  std::shared_ptr<const company::BundleKey> key;
  accountstate::SignedInAccount identity;  // Token empty when none was held
  std::string clientIP;
  std::weak_ptr<workspace::WorkspacePushScheduler> scheduler;
  std::shared_ptr<auth::TokenService> Tokens;
  std::shared_ptr<engine::DownloadEngine> Engine;
  api::CompanyRemoved Removed;
};

SyncJob jobFor(const api::ServerServices& svc, const std::string& account,
               std::weak_ptr<workspace::WorkspacePushScheduler> scheduler, api::CompanyRemoved removed) {
  SyncJob job;
  job.store = svc.companyStore;
  job.mgr = svc.accountMgr;
  job.account = account;
  job.key = company::DefaultBundleKeyring().Get(account);
  if (svc.accountMgr && lowerTrim(svc.accountMgr->CurrentUsername()) == account) {
    auto [token, machine] = svc.accountMgr->UpdateIdentity();
    job.identity = accountstate::SignedInAccount{svc.accountMgr->CurrentUsername(), token, machine};
    job.clientIP = svc.accountMgr->ClientIP();
  }
  job.scheduler = std::move(scheduler);
  job.Tokens = svc.tokenService;
  job.Engine = svc.downloadEngine;
  job.Removed = std::move(removed);
  return job;
}

// A deletion of the company whose batch is downloading waits for the batch:
// its files are being written under it.
std::function<bool(std::string_view)> deletionMustWait(const SyncJob& j) {
  return [engine = j.Engine, tokens = j.Tokens](std::string_view ruc) {
    if (!engine || !tokens || !engine->IsRunning()) return false;
    const std::string active = base::OnlyDigits(tokens->GetCredentials().RUC);
    return !active.empty() && active == base::OnlyDigits(ruc);
  };
}

struct Pulled {
  base::Status status = base::Ok();
  bool Merged = false;  // a bundle came and was merged
  std::string Failure;  // in words
  company::ImportReport Report;
  Json Answer;  // the central server's answer, when it came
};

// Pulls the account's bundle and merges it, and records the pull.
Pulled pullAndMerge(const base::Context& ctx, accountstate::AccountManager& sender, const SyncJob& j,
                    const std::shared_ptr<workspace::WorkspacePushScheduler>& sched) {
  Pulled out;
  auto answer = central::PullWorkspaceOnline(ctx, sender, j.account);
  if (!answer) {
    out.status = base::Fail(answer.error());
    out.Failure = central::SyncFailureText(answer.error());
  } else if (auto merged = company::WorkspaceStore(j.store).MergePulledWorkspace(ctx, j.account, *answer, &out.Report,
                                                                                 deletionMustWait(j));
             !merged) {
    out.status = base::Fail(merged.error());
    out.Failure = merged.error().message();
  } else {
    out.Merged = *merged;
    out.Answer = std::move(*answer);
  }
  if (sched) sched->RecordPull(j.account, out.status);
  return out;
}

// The stored credentials of the account's company with this RUC.
std::optional<records::SunatCredentials> storedCredentials(const base::Context& ctx, const SyncJob& j,
                                                           std::string_view ruc) {
  const base::Context actx = company::WithAccount(ctx, j.account);
  auto c = j.store->GetByRUC(actx, ruc);
  if (!c) return std::nullopt;
  auto cc = j.store->Credentials(actx, c->ID);
  if (!cc) return std::nullopt;
  return cc->Credentials;
}

// Credentials that arrived for the active company reach the token service
// as a save's do: the next sign-in uses them, and SUNAT's refusal of the
// old ones no longer holds.
void handOverCredentials(const base::Context& ctx, const SyncJob& j) {
  if (!j.Tokens || !j.store) return;
  const records::SunatCredentials active = j.Tokens->GetCredentials();
  const std::string ruc = base::OnlyDigits(active.RUC);
  if (ruc.empty()) return;
  auto stored = storedCredentials(ctx, j, ruc);
  if (!stored || *stored == active) return;
  j.Tokens->CredentialsReplaced(ruc, [&] { return stored; });
}

Json outcomesJSON(const std::vector<company::CompanyOutcome>& list) {
  Json out = Json::array();
  for (const auto& o : list)
    out.push_back(Json{{"ruc", o.RUC}, {"razon_social", o.BusinessName}, {"reason", o.Reason}});
  return out;
}

// One replaced value for the report: whose it is, what it is (the named
// pairs), the value it had here, the value that replaced it and when.
template <class Replacement>
Json replacementJSON(const Replacement& r, std::initializer_list<std::pair<const char*, std::string>> what) {
  Json o = Json::object();
  o["ruc"] = r.RUC;
  o["razon_social"] = r.BusinessName;
  for (const auto& [key, value] : what) o[key] = value;
  o["replaced_value"] = r.ReplacedValue;
  o["value"] = r.Value;
  o["replaced_at"] = r.ReplacedAt;
  return o;
}

// What a merge changed here, for the person (the lists of api::SyncOutcome).
// A company whose own credentials still open here is marked so: this device
// keeps signing in with them.
std::string reportOf(const base::Context& ctx, const SyncJob& j, const company::ImportReport& rep,
                     const std::vector<company::FieldReplacement>& replaced,
                     const std::vector<company::RecordReplacement>& recordsReplaced) {
  Json out = Json::object();
  Json fields = Json::array();
  for (const auto& r : replaced) fields.push_back(replacementJSON(r, {{"field", r.Field}, {"field_label", r.Label}}));
  out["replaced_fields"] = std::move(fields);
  Json unreadable = Json::array();
  for (const auto& u : rep.unreadable) {
    Json o{{"ruc", u.RUC}, {"razon_social", u.BusinessName}, {"reason", u.Reason}};
    auto own = storedCredentials(ctx, j, u.RUC);
    if (own && (!base::TrimSpace(own->ClaveSOL).empty() || !base::TrimSpace(own->ClientSecret).empty())) {
      o["kept_local"] = true;
    }
    unreadable.push_back(std::move(o));
  }
  out["credentials_unreadable"] = std::move(unreadable);
  out["companies_removed"] = outcomesJSON(rep.removed);
  out["companies_restored"] = outcomesJSON(rep.restored);
  out["deletions_deferred"] = outcomesJSON(rep.deletionsDeferred);
  Json records = Json::array();
  for (const auto& r : recordsReplaced)
    records.push_back(replacementJSON(r, {{"record", r.Record}, {"period", r.Period}}));
  out["records_replaced"] = std::move(records);
  return base::EncodeJSON(out);
}

// True when a report has anything in its lists.
bool hasNews(const std::string& report) {
  auto j = base::ParseJSON(report);
  if (!j || !j->is_object()) return false;
  for (const auto& [key, v] : j->items()) {
    if (v.is_array() && !v.empty()) return true;
  }
  return false;
}

// Keeps a report for the page of the workspace whose scheduler this is.
void keepReport(const std::shared_ptr<workspace::WorkspacePushScheduler>& sched, const std::string& account,
                const std::string& report) {
  if (sched) central::DefaultSyncReports().Keep(sched, account, report);
}

void watchWaitingDeletions(const SyncJob& j, const std::shared_ptr<workspace::WorkspacePushScheduler>& sched);

// The scheduler's timer that looks at deletions waiting for a batch.
std::string deletionWatch(const std::string& account) { return account + "\n#eliminaciones"; }

// What follows every merge: the credentials handed on, a removed company no
// longer active, a deletion that waits watched, and the report.
enum class Told { kAll, kNews };  // kNews: what the person was not told already

std::string afterMerge(const base::Context& ctx, const SyncJob& j,
                       const std::shared_ptr<workspace::WorkspacePushScheduler>& sched,
                       const company::ImportReport& rep, Told told = Told::kNews) {
  handOverCredentials(ctx, j);
  if (j.Removed) {
    for (const auto& r : rep.removed) j.Removed(r.RUC);
  }
  // A deletion already waiting was told when it began to wait.
  const bool watching = sched && sched->Pending(deletionWatch(j.account));
  if (sched && !rep.deletionsDeferred.empty() && !watching) watchWaitingDeletions(j, sched);
  // Edits made here that another device's later edit replaced, by this
  // merge or an earlier one: each is told once.
  company::WorkspaceStore ws(j.store);
  std::vector<company::FieldReplacement> replaced;
  if (auto taken = ws.TakeNewReplacements(ctx, j.account)) replaced = std::move(*taken);
  std::vector<company::RecordReplacement> records;
  if (auto taken = ws.TakeNewRecordReplacements(ctx, j.account)) records = std::move(*taken);
  if (told == Told::kAll) return reportOf(ctx, j, rep, replaced, records);
  // Credentials that do not open stay so from sync to sync: the sign-in's
  // and the person's syncs tell them, a background one does not repeat them.
  company::ImportReport news = rep;
  news.unreadable.clear();
  if (watching) news.deletionsDeferred.clear();
  return reportOf(ctx, j, news, replaced, records);
}

// While the batch runs, looks again every 300 ms; once it has ended (or was
// cancelled) applies the deletions that waited for it and keeps what was
// removed for the page. The look is a timer of the account's scheduler
// beside its push, so it ends with the workspace.
constexpr auto kBatchLook = std::chrono::milliseconds(300);

void lookAtWaitingDeletions(const SyncJob& j) {
  auto sched = j.scheduler.lock();
  if (!sched) return;
  if (j.Engine && j.Engine->IsRunning()) {
    watchWaitingDeletions(j, sched);
    return;
  }
  auto [ctx, cancel] = base::Context::Background().WithTimeout(api::kScheduledSyncBudget);
  base::CancelOnExit done(cancel);
  auto rep = company::WorkspaceStore(j.store).ApplyWaitingDeletions(ctx, j.account, deletionMustWait(j));
  if (!rep) {
    base::LogError("Aplicando eliminaciones en espera", rep.error());
    return;
  }
  // The batch it waited for ended by itself or was stopped: say which.
  const bool stopped =
      j.Engine && j.Engine->GetCurrentStatus().snapshot->status.Estado == engine::BatchState::kDetenido;
  for (auto& r : rep->removed) {
    r.Reason = stopped ? "se eliminó en otro equipo y se quitó al detenerse la descarga que la usaba"
                       : "se eliminó en otro equipo y se quitó al terminar la descarga en curso";
  }
  // A deletion that still waits (another batch of the company started)
  // arms the next look itself.
  company::ImportReport told = std::move(*rep);
  const bool again = !told.deletionsDeferred.empty();
  told.deletionsDeferred.clear();
  std::string report = afterMerge(ctx, j, nullptr, told, Told::kNews);
  if (again) watchWaitingDeletions(j, sched);
  if (hasNews(report)) keepReport(sched, j.account, report);
}

void watchWaitingDeletions(const SyncJob& j, const std::shared_ptr<workspace::WorkspacePushScheduler>& sched) {
  if (!j.Engine) return;
  sched->Arm(deletionWatch(j.account), kBatchLook, [j] { lookAtWaitingDeletions(j); });
}

// The account state that speaks for the account: the live one while the
// account is signed in there, else a copy holding the identity captured at
// arming. Null when the push would go nowhere: no token to present and
// no configured server.
std::shared_ptr<accountstate::AccountManager> senderFor(const SyncJob& j) {
  if (lowerTrim(j.mgr->CurrentUsername()) == j.account) return j.mgr;
  if (base::TrimSpace(j.identity.Token).empty() && !j.mgr->ServerConfigured()) return nullptr;
  auto copy = accountstate::NewAccountManager(j.mgr->ServerURL(), j.mgr->GetMachineID());
  copy->StartSession(j.identity);
  if (!j.clientIP.empty()) copy->SetClientIP(j.clientIP);
  return copy;
}

// What a push carried, and the owed changes it covers (read before the
// export: a change marked later is not in it).
struct Pushed {
  company::AccountWorkspaceBundle Bundle;
  company::OwedPush Owed;
};

// Exports the account's workspace and pushes it; the push is recorded.
base::Result<std::shared_ptr<const Pushed>> pushWorkspace(
    const base::Context& ctx, accountstate::AccountManager& sender, const SyncJob& j,
    const std::shared_ptr<workspace::WorkspacePushScheduler>& sched) {
  company::WorkspaceStore ws(j.store);
  auto out = std::make_shared<Pushed>();
  if (auto owed = ws.PushOwed(ctx, j.account)) out->Owed = *owed;
  auto key = j.key ? j.key : company::DefaultBundleKeyring().Get(j.account);
  auto bundle = ws.ExportAccountWorkspace(ctx, j.account, key.get());
  if (!bundle) return base::Fail(bundle.error());
  auto st = central::PushWorkspaceOnline(ctx, sender, j.account, bundle->ToJSON());
  if (sched) sched->RecordPush(j.account, st);
  if (!st) return base::Fail(st.error());
  out->Bundle = std::move(*bundle);
  return out;
}

// ---- the owed push ----
//
// A change is owed to the central server (stored, so a restart keeps it)
// until a read of the central copy shows it there. The central server keeps
// only the last push it received: a device that pulled before this one
// pushed and pushes after it replaces this one's changes. So a push is read
// back a moment later; what is missing there is merged with what came and
// pushed again, a bounded number of rounds. A push that could not be sent
// (or kept) is tried again, spaced by PushRetryDelay, until it lands.

// Rounds of push and read-back before the push counts as failed and waits
// for its retry.
constexpr int kMaxPushRounds = 5;
// The read-back waits for a push another device may have under way (its
// pull came before this push) to land first.
constexpr auto kReadBackDelay = std::chrono::milliseconds(1500);
constexpr int kReadBackSpreadMs = 500;

std::string readBackKey(const std::string& account) { return account + "\n#lectura"; }

std::chrono::milliseconds readBackDelay() {
  thread_local std::minstd_rand spread{std::random_device{}()};
  return kReadBackDelay + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kReadBackSpreadMs)(spread));
}

void runPush(const SyncJob& j, bool retry, std::stop_token st);

// The next try of an owed push, unless a push of the account is pending
// already (it sends everything) or the workspace has gone.
void scheduleRetry(const SyncJob& j, const std::shared_ptr<workspace::WorkspacePushScheduler>& sched) {
  if (!sched || sched->Pending(j.account)) return;
  const auto delay = workspace::PushRetryDelay(sched->Status(j.account).Failures);
  sched->ArmBackground(j.account, delay, [j](std::stop_token st) { runPush(j, true, st); });
}

void readBack(const SyncJob& j, const std::shared_ptr<const Pushed>& pushed, int round, std::stop_token st);

void scheduleReadBack(const SyncJob& j, const std::shared_ptr<workspace::WorkspacePushScheduler>& sched,
                      std::shared_ptr<const Pushed> pushed, int round) {
  if (!sched) return;
  sched->ArmBackground(readBackKey(j.account), readBackDelay(),
                       [j, pushed, round](std::stop_token st) { readBack(j, pushed, round, st); });
}

void failPush(const SyncJob& j, const std::shared_ptr<workspace::WorkspacePushScheduler>& sched,
              const base::Error& err) {
  if (!sched) return;
  sched->RecordPush(j.account, base::Fail(err));
  scheduleRetry(j, sched);
}

// An exchange's context: its budget, ended early by a stop request.
struct Exchange {
  base::Context ctx;
  base::Context::CancelFunc Cancel;
  std::stop_callback<std::function<void()>> OnStop;
  explicit Exchange(std::stop_token st, std::pair<base::Context, base::Context::CancelFunc> made =
                                            base::Context::Background().WithTimeout(api::kScheduledSyncBudget))
      : ctx(std::move(made.first)), Cancel(std::move(made.second)), OnStop(st, std::function<void()>(Cancel)) {}
  ~Exchange() { Cancel(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// Reads the central copy back; settles the owed push when it holds all the
// push carried, else pushes the merge of both again.
void readBack(const SyncJob& j, const std::shared_ptr<const Pushed>& pushed, int round, std::stop_token st) {
  auto sched = j.scheduler.lock();
  if (!sched || st.stop_requested()) return;  // the workspace has gone or is ending: the push stays owed
  auto sender = senderFor(j);
  if (!sender || !central::SyncConfigured(*sender)) return;
  Exchange ex(st);
  company::WorkspaceStore ws(j.store);
  auto pulled = pullAndMerge(ex.ctx, *sender, j, sched);
  if (!pulled.status) return failPush(j, sched, pulled.status.error());
  std::string report = afterMerge(ex.ctx, j, sched, pulled.Report);
  if (hasNews(report)) keepReport(sched, j.account, report);

  company::AccountWorkspaceBundle central;
  if (auto it = pulled.Answer.find("workspace"); it != pulled.Answer.end() && it->is_object()) {
    auto parsed = company::ParseWorkspaceBundle(*it, j.account);
    if (!parsed) return failPush(j, sched, parsed.error());
    central = std::move(*parsed);
  }
  const auto missing = company::MissingFromCentral(central, pushed->Bundle);
  if (missing.empty()) {
    if (pushed->Owed.Owed) {
      base::LogIfFailed(ws.SettlePush(ex.ctx, j.account, pushed->Owed.Seq), "Registrando envío");
    }
    return;
  }
  base::Log("El servidor central no conserva " + std::to_string(missing.size()) + " cambios de este equipo (" +
            missing.front() + "); se envían de nuevo");
  if (round + 1 >= kMaxPushRounds) {
    return failPush(
        j, sched,
        base::Fail(base::ErrorKind::kConflict, "el servidor central no conservó los cambios de este equipo").error());
  }
  auto again = pushWorkspace(ex.ctx, *sender, j, sched);
  if (!again) return scheduleRetry(j, sched);
  scheduleReadBack(j, sched, std::move(*again), round + 1);
}

// A push never replaces the central copy with a workspace that has not read
// it: another device may have pushed since this one last pulled. So every
// push pulls and merges first, and is not sent when that fails. A retry
// runs only while its workspace does.
void runPush(const SyncJob& j, bool retry, std::stop_token st) {
  auto sched = j.scheduler.lock();
  if (retry && (!sched || st.stop_requested())) return;
  if (retry) {
    // Sent meanwhile (by the person's sync): nothing is owed any more.
    auto owed = company::WorkspaceStore(j.store).PushOwed(base::Context::Background(), j.account);
    if (owed && !owed->Owed) return;
  }
  auto sender = senderFor(j);
  if (!sender || !central::SyncConfigured(*sender)) return;  // sync not configured: nothing to send
  Exchange ex(st);
  auto pulled = pullAndMerge(ex.ctx, *sender, j, sched);
  if (!pulled.status) return failPush(j, sched, pulled.status.error());
  std::string report = afterMerge(ex.ctx, j, sched, pulled.Report);
  if (hasNews(report)) keepReport(sched, j.account, report);
  auto sent = pushWorkspace(ex.ctx, *sender, j, sched);
  if (!sent) return scheduleRetry(j, sched);
  scheduleReadBack(j, sched, std::move(*sent), 0);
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

  base::Status ResetCompanyClients(const api::ServerServices& svc, bool keepSummary) const override {
    using Summary = engine::DownloadEngine::Summary;
    if (svc.downloadEngine) QV_TRY(svc.downloadEngine->ResetSession(keepSummary ? Summary::kKeep : Summary::kForget));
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
                                    std::weak_ptr<workspace::WorkspacePushScheduler> scheduler,
                                    api::CompanyRemoved removed) const override {
    // Owed from now, stored: until the central copy is seen to hold it.
    base::LogIfFailed(company::WorkspaceStore(svc.companyStore).MarkPushOwed(base::Context::Background(), account),
                      "Registrando cambio por enviar");
    return [job = jobFor(svc, account, std::move(scheduler), std::move(removed))] {
      runPush(job, false, std::stop_token{});
    };
  }

  base::Status PullWorkspace(const api::ServerServices& svc, const base::Context& ctx, const std::string& account,
                             const std::shared_ptr<workspace::WorkspacePushScheduler>& sched,
                             api::CompanyRemoved removed) const override {
    const SyncJob job = jobFor(svc, account, sched, std::move(removed));
    auto pulled = pullAndMerge(ctx, *svc.accountMgr, job, sched);
    if (!pulled.status && pulled.status.error().Is(central::ErrSyncNotConfigured())) return base::Ok();
    // A change owed from before (a restart included) is tried again once
    // the central server answers: the sign-in's push follows only a pull
    // that worked.
    if (!pulled.status) {
      if (auto owed = company::WorkspaceStore(svc.companyStore).PushOwed(ctx, account); owed && owed->Owed) {
        failPush(job, sched, pulled.status.error());
      }
    }
    // The sign-in's sync is told even when it changed nothing here.
    auto report =
        base::ParseJSON(pulled.status ? afterMerge(ctx, job, sched, pulled.Report, Told::kAll) : std::string("{}"));
    if (report && report->is_object()) {
      (*report)["sign_in"] = true;
      (*report)["pulled_from_vps"] = pulled.Merged;
      if (!pulled.status) (*report)["vps_error"] = pulled.Failure;
      keepReport(sched, account, base::EncodeJSON(*report));
    }
    return pulled.status;
  }

  api::SyncOutcome SyncNow(const api::ServerServices& svc, const base::Context& ctx, const std::string& account,
                           const std::shared_ptr<workspace::WorkspacePushScheduler>& sched,
                           api::CompanyRemoved removed) const override {
    api::SyncOutcome out;
    const SyncJob job = jobFor(svc, account, sched, std::move(removed));
    // Only the signed-in account speaks for itself; toward a server nobody
    // configured nothing is sent.
    const auto& mgr = svc.accountMgr;
    const bool signedIn = mgr && lowerTrim(mgr->CurrentUsername()) == account;
    out.Configured = signedIn && central::SyncConfigured(*mgr);
    company::ImportReport merged;
    std::shared_ptr<const Pushed> sent;
    if (out.Configured) {
      auto pulled = pullAndMerge(ctx, *mgr, job, sched);
      out.Exchanged = pulled.status.has_value();
      out.Pulled = pulled.Merged;
      out.Failure = std::move(pulled.Failure);
      merged = std::move(pulled.Report);
      // A workspace that could not read the central copy is not pushed over it.
      if (out.Exchanged) {
        auto st = pushWorkspace(ctx, *mgr, job, sched);
        out.Pushed = st.has_value();
        if (!st) out.Failure = central::SyncFailureText(st.error());
        if (st) sent = std::move(*st);
      }
      // Read back like any push; a change still owed is tried again.
      if (out.Pushed) {
        // This push carries everything an owed retry would send.
        if (sched) sched->DisarmBackground(account);
        scheduleReadBack(job, sched, std::move(sent), 0);
      } else if (auto owed = company::WorkspaceStore(svc.companyStore).PushOwed(ctx, account); owed && owed->Owed) {
        scheduleRetry(job, sched);
      }
    }
    out.Report = afterMerge(ctx, job, sched, merged, Told::kAll);
    return out;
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
