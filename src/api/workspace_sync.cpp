// Scheduling of the workspace exchange with the central server: the
// debounced push per account, the pull and merge, the snapshot a module
// stores after a computation, and the flush at sign-out.

#include "api/workspace_sync.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/helpers.h"
#include "api/server.h"
#include "api/workspace_ops.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"

namespace qv::api {

using namespace std::chrono_literals;

namespace {

constexpr auto kBootSyncTimeout = 8s;
constexpr auto kBootPushDelay = 150ms;

std::string lowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Accounts whose workspace stays on this machine.
bool neverSynced(std::string_view name) {
  return name.empty() || name == "admin" || name == "default" || isGuestAccountName(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exchanges

std::shared_ptr<workspace::WorkspacePushScheduler> Server::SyncScheduler() {
  return ws_.PushScheduler([this] {
    return std::make_shared<workspace::WorkspacePushScheduler>(
        background_, [ops = svc_.ops](const base::Error& err) { return ops->IsSyncNotConfigured(err); });
  });
}

workspace::PushWait Server::syncAccountWorkspaceWithDelay(std::string_view account, std::chrono::milliseconds delay) {
  if (!svc_.ops->HasCompanyStore(svc_) || !svc_.ops->CurrentAccount(svc_)) return {};
  std::string acct = lowerTrim(account);
  if (acct.empty()) acct = lowerTrim(currentAccountUsername());
  if (neverSynced(acct)) return {};
  auto sched = SyncScheduler();
  sched->Arm(acct, delay, svc_.ops->PreparePush(svc_, acct, sched, ForgetWhenRemoved(*this)));
  return workspace::PushWait{true, sched->Status(acct).Failures > 0};
}

void TellPushWait(base::Json& out, const workspace::PushWait& wait) {
  if (!wait.Scheduled) return;  // nothing of it leaves this desktop
  out["sync_pending"] = true;
  if (wait.CentralDown) out["sync_message"] = std::string(kChangeWaitsText);
}

base::Status Server::pullAccountWorkspaceFromVPS(const base::Context& ctx, std::string_view account) {
  const auto signedIn = svc_.ops->CurrentAccount(svc_);
  if (!svc_.ops->HasCompanyStore(svc_) || !signedIn) return base::Ok();
  std::string acct = lowerTrim(account);
  if (acct.empty()) acct = lowerTrim(currentAccountUsername());
  if (neverSynced(acct)) return base::Ok();
  // Only the signed-in account's token may fetch its workspace.
  if (lowerTrim(signedIn->username) != acct) return base::Ok();
  return svc_.ops->PullWorkspace(svc_, ctx, acct, SyncScheduler(), ForgetWhenRemoved(*this));
}

CompanyRemoved ForgetWhenRemoved(Server& s) {
  return [&s](std::string_view ruc) {
    auto [active, ok] = s.Workspace().activeCompanySession();
    if (!ok || base::OnlyDigits(active.RUC) != base::OnlyDigits(ruc)) return;
    // A reset the engine refuses (a batch of the company still running)
    // leaves the company cleared all the same. A batch that ended before
    // the removal keeps its final summary on the page.
    (void)s.resetCompanySession(true);
    s.clearActiveCompanySession();
  };
}

void Server::saveAccountSnapshot(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                                 std::string_view module_key, const base::Json& payload) {
  if (!svc_.ops->HasCompanyStore(svc_)) return;
  SaveAccountSnapshotEncoded(r, ruc, period, module_key, base::EncodeJSON(payload));
}

void Server::SaveAccountSnapshotEncoded(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                                        std::string_view module_key, base::TextPieces encoded) {
  if (!svc_.ops->HasCompanyStore(svc_)) return;
  std::string use_ruc(ruc);
  if (base::TrimSpace(use_ruc).empty()) {
    auto [active, ok] = ws_.activeCompanySession();
    if (ok && !active.RUC.empty()) use_ruc = active.RUC;
  }
  const char* device = isLocalDesktopRequest(r) ? "desktop" : "web";
  const base::Context ctx = r != nullptr ? r->ctx : base::Context::Background();
  // A copy beside the answer, which the caller has already: it is only
  // missing from the workspace until the module runs again.
  base::LogIfFailed(svc_.ops->SaveModuleSnapshot(svc_, ctx, currentAccountUsername(), use_ruc, period, module_key,
                                                 device, std::move(encoded)),
                    "Guardando resultado del módulo");
  (void)syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
}

void Server::ensureDesktopBootSync(const base::Context& ctx, std::string_view username) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(username));
  if (neverSynced(key) || !svc_.ops->HasCompanyStore(svc_)) return;
  // The account opens either way; what stays behind is adopted next time.
  svc_.ops->AdoptLocalWorkspace(svc_, ctx, key);

  // Not tied to the request: the page does not wait for the central server.
  ws_.StartBootSync(key, [this, key](std::stop_token st) {
    auto [bctx, cancel] = base::Context::Background().WithTimeout(kBootSyncTimeout);
    std::stop_callback onStop(st, [&cancel] { cancel(); });
    // The local workspace stays usable when the central copy cannot be
    // read, but it is not pushed over that copy.
    auto pulled = pullAccountWorkspaceFromVPS(bctx, key);
    base::LogIfFailed(pulled, "Recuperando espacio de trabajo");
    cancel();
    if (pulled && !st.stop_requested()) (void)syncAccountWorkspaceWithDelay(key, kBootPushDelay);
  });
}

void Server::clearTimersAndBootSync() {
  auto sched = ws_.ForgetBootSyncs();
  // Outside the lock: the flushed pushes start on threads of their own.
  if (sched) sched->FlushAll();
}

void Server::StopBackgroundTasks() {
  ws_.StopSync();
  background_->Stop();
}

}  // namespace qv::api
