#pragma once
// The workspace server: it owns the state of one workspace
// (workspace/state/state.h) and the operations that change it together with
// the services below (company switch, sign-in guard, the exchange with the
// central server). Route groups are handed the services they use when they
// are composed (route_group.h); nothing here names them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/shared_services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text_pieces.h"
#include "net/server.h"
#include "workspace/state/state.h"

namespace qv::auth {
class TokenService;
}
namespace qv::sunat {
class SunatClient;
class ProposalClient;
}  // namespace qv::sunat
namespace qv::company {
class Store;
}
namespace qv::accountstate {
class AccountManager;
}
namespace qv::session {
class Manager;
}
namespace qv::engine {
class DownloadEngine;
}
namespace qv::filemanager {
class FileManager;
}
namespace qv::central {
class TelemetryUploader;
}
namespace qv::api {

class WorkspaceOps;  // workspace_ops.h
struct RouteGroup;   // route_group.h

struct BuildInfo {
  std::string version;
  std::string built_at;
  std::string company;
  std::string author;
  base::Json ToJSON() const;
};

using workspace::companySession;
using workspace::proposalBinding;

// Time limits and clock of the company endpoints. The defaults are the
// production values; tests shorten the limits. The declaration
// verification's one-company clients talk to the addresses of the
// workspace's own token service and SIRE client.
struct CompanyEndpointOptions {
  std::chrono::milliseconds switchTimeout{35000};  // company select and company token
  std::chrono::milliseconds signInTimeout{30000};  // SUNAT sign-in with posted credentials
  std::chrono::milliseconds warmupTimeout{15000};  // detached token warm-up after a select
  std::chrono::milliseconds verifyBudget{90000};   // a whole declaration verification
  std::chrono::milliseconds verifyTokenTimeout{20000};
  std::chrono::milliseconds verifySireTimeout{25000};
  // "Today" of periods, due-date states and manual marks, and the waits of
  // the verification clients; null: the system clock.
  std::shared_ptr<base::Clock> clock;
};

// The services a Server is built from, all present unless a member says
// otherwise. The Server reaches them only through ops; route groups take
// the ones they use when they are composed.
struct ServerServices {
  std::shared_ptr<auth::TokenService> tokenService;
  std::shared_ptr<sunat::SunatClient> sunatClient;  // the voucher query client of the workspace
  std::shared_ptr<engine::DownloadEngine> downloadEngine;
  std::shared_ptr<filemanager::FileManager> fileManager;
  std::shared_ptr<accountstate::AccountManager> accountMgr;
  std::shared_ptr<sunat::ProposalClient> proposalClient;
  std::shared_ptr<company::Store> companyStore;
  std::shared_ptr<session::Manager> sessionMgr;
  // The services of the process, the same for every Server.
  SharedServices Shared;
  // Optional, not owned: the process's usage-event uploader. The
  // composition root owns it, keeps it past every Server and stops it
  // before the services end; null sends no usage events.
  central::TelemetryUploader* telemetry = nullptr;
  // Required: the Server's calls onto the services above, given by the
  // composition root.
  std::shared_ptr<const WorkspaceOps> ops;
};

// How a company becomes the active one: after the caller has checked the
// company and its SUNAT access, the per-company state of the previous one is
// reset when the company changes, the selection is stored and the active
// company is set (a new context version when it changed).
struct CompanySwitch {
  std::int64_t ID = 0;
  std::string RUC;  // the company's RUC, trimmed
  std::string BusinessName;
  std::string PreviousRUC;        // the token service's RUC before the switch
  bool FollowActive = false;      // a different active company is a change too
  bool AlwaysNewVersion = false;  // a new context version even for the same company
  std::string SaveFailure;        // the answer when the selection cannot be stored
};

class Server {
 public:
  Server(ServerServices services, BuildInfo info);
  // Stops and joins the background tasks before the services go.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Desktop hooks: the bound port and the open-in-browser function (absent
  // with no-browser).
  void SetDesktopPlatformHooks(int port, std::function<base::Status(const std::string&)> open_browser);

  void SetCompanyEndpointOptions(CompanyEndpointOptions o) { companyOpts_ = std::move(o); }

  // The guest account name of a server-mode guest tenant ("guest:<device>").
  void SetGuestAccountOverride(std::string name) { guestAccountOverride_ = std::move(name); }

  // A tenant built from a template runs its background work in the
  // template's task group, so work a tenant started (a flushed push) ends
  // with the process, not with the tenant.
  void ShareBackgroundTasks(const Server& owner) { background_ = owner.background_; }

  const BuildInfo& buildInfo() const { return buildInfo_; }
  const CompanyEndpointOptions& CompanyOptions() const { return companyOpts_; }

  // Opens a link in the desktop's browser; false when this process has none.
  bool CanOpenBrowser() const { return static_cast<bool>(openBrowserFn_); }
  base::Status OpenInBrowser(const std::string& url) const;

  // The session guard of protected routes.
  net::Handler RequireSession(net::Handler next);

  // The request's account scope: the signed-in account, else the guest.
  std::string currentAccountUsername() const;

  // The workspace's state: its locks, active company, remembered proposals.
  workspace::State& Workspace() { return ws_; }
  const workspace::State& Workspace() const { return ws_; }

  // No active company, and the company token of the identity forgotten.
  void clearActiveCompanySession();
  // Ends the per-company state of the previous company: its clients and
  // the remembered proposals.
  base::Status resetCompanySession(bool keepBatchSummary = false);
  // Makes a company the active one (see CompanySwitch); the context version
  // on success. On failure the workspace has no active company.
  base::Result<std::uint64_t> SwitchCompany(const base::Context& ctx, const CompanySwitch& sw);
  // RUC and business name a file generator works for; found flag.
  struct ResolvedRUC {
    std::string RUC;
    std::string BusinessName;
    bool Found = false;
  };
  ResolvedRUC resolveRequestRUC(std::string_view explicit_ruc) const;
  // The business name of the request account's company with this RUC;
  // nullopt when the account holds none.
  std::optional<std::string> OwnedCompanyName(const base::Context& ctx, const std::string& ruc) const;

  // Asks the token service for a valid token on a background task of its
  // own, limited by the warm-up timeout.
  void StartTokenWarmup(const base::Context& parent);

  // Adopts the leftover guest and legacy data into the account and starts
  // its boot sync, once per account and Server: a pull, then a push when
  // the pull worked.
  void ensureDesktopBootSync(const base::Context& ctx, std::string_view username);
  // Sends every pending workspace push now and forgets the boot-synced
  // accounts (sign-out, tenant eviction).
  void clearTimersAndBootSync();
  // Process end, before the database closes: drops the pending pushes,
  // cancels the boot syncs and background tasks and waits for them, since
  // they read and write the database. Nothing is started afterwards.
  void StopBackgroundTasks();

  // Arms (or re-arms) the account's debounced push: 150 ms after a company
  // change or a boot sync, 2.5 s after other workspace changes. An empty
  // name means the current account; guests, "admin" and "default" are
  // never pushed. After a pull that failed (or while one runs) the push
  // pulls first, and is not sent when that pull fails too. Says whether a
  // push was armed and whether it waits for the central server.
  workspace::PushWait syncAccountWorkspaceWithDelay(std::string_view account, std::chrono::milliseconds delay);
  // Pulls the account's bundle from the central server, validates it and
  // merges it (same skip rule). Errors are for callers that report state.
  base::Status pullAccountWorkspaceFromVPS(const base::Context& ctx, std::string_view account);
  // Stores a module's result as a snapshot of the current account (RUC:
  // the given one, else the active company's) and re-arms the push.
  void saveAccountSnapshot(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                           std::string_view module_key, const base::Json& payload);
  // The same with the payload already encoded as JSON.
  void SaveAccountSnapshotEncoded(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                                  std::string_view module_key, base::TextPieces encoded);
  // The pending-push timers (workspace_sync.h), created on first use.
  std::shared_ptr<workspace::WorkspacePushScheduler> SyncScheduler();

 private:
  // Composing hands each route group the services it uses.
  friend base::Status ComposeRoutes(Server& server, std::span<const RouteGroup> groups, net::Mux& mux);

  ServerServices svc_;
  BuildInfo buildInfo_;

  CompanyEndpointOptions companyOpts_;
  std::string guestAccountOverride_;
  int localPort_ = 0;
  std::function<base::Status(const std::string&)> openBrowserFn_;

  // Token warm-ups and workspace pushes: stopped and joined (Stop) before
  // anything they use.
  std::shared_ptr<base::TaskGroup> background_ = std::make_shared<base::TaskGroup>();
  // Declared last: its boot syncs are joined first.
  workspace::State ws_;
};

}  // namespace qv::api
