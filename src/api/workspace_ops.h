#pragma once
// What a workspace Server asks of the services below it: who is signed in,
// the acting user of a request, the company clients a switch resets, and
// the exchange of the workspace with the central server. The composition
// root provides it (ServerServices::ops); the Server keeps its own state and
// locks and calls through here with its own services, which the calls do
// not keep.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text_pieces.h"

namespace qv::workspace {
class WorkspacePushScheduler;  // workspace/state/push_scheduler.h
}

namespace qv::api {

struct ServerServices;  // server.h

// What the Server does when a merge removed a company: it stops being the
// active one.
using CompanyRemoved = std::function<void(std::string_view ruc)>;

// What one exchange with the central server achieved.
struct SyncOutcome {
  bool Configured = false;  // a central server and the account's token: the exchange was tried
  bool Pulled = false;      // a bundle came and was merged
  bool Pushed = false;      // the push was accepted
  bool Exchanged = false;   // the central copy was read (none counts)
  std::string Failure;      // what failed, in words; empty when nothing did
  // What the merge changed here, for the person: a JSON object of lists
  // ("replaced_fields", "credentials_unreadable", "companies_removed",
  // "companies_restored", "deletions_deferred", "records_replaced").
  std::string Report;
};

class WorkspaceOps {
 public:
  virtual ~WorkspaceOps() = default;

  // The account state of the workspace, read at once: the signed-in name
  // as stored ("" when none) and whether the workspace is a guest's.
  struct Account {
    std::string username;
    bool guest = false;
  };
  // nullopt when the workspace keeps no account state.
  virtual std::optional<Account> CurrentAccount(const ServerServices& svc) const = 0;
  // ctx carrying the acting user and the owning account of a request.
  virtual base::Context ActingAs(const base::Context& ctx, std::string_view actor, std::string_view account) const = 0;

  // The company clients. ResetCompanyClients ends the previous company's
  // download session (refused while a batch runs) and its SIRE transport.
  virtual void ClearCompanyToken(const ServerServices& svc) const = 0;
  // keepSummary: the ended batch's final summary stays served (the company
  // was removed after its batch, no other takes over).
  virtual base::Status ResetCompanyClients(const ServerServices& svc, bool keepSummary) const = 0;
  virtual base::Status SelectCompany(const ServerServices& svc, const base::Context& ctx, std::int64_t id) const = 0;
  // Asks for a valid token; only an early start, the result is not needed.
  virtual void WarmToken(const ServerServices& svc, const base::Context& ctx) const = 0;
  // The business name of the context account's company with this RUC;
  // nullopt when it holds none (or there is no company store).
  virtual std::optional<std::string> OwnedCompanyName(const ServerServices& svc, const base::Context& ctx,
                                                      const std::string& ruc) const = 0;

  // The workspace exchange: each call needs the company store, PreparePush
  // and PullWorkspace the account state too.
  virtual bool HasCompanyStore(const ServerServices& svc) const = 0;
  // The push of the account's workspace, with everything it needs captured
  // now, so it can still be sent after sign-out; it records its result in
  // the scheduler while that lives.
  // A push always reads and merges the central copy first (and is not sent
  // when that fails); what the merge changed here is kept for the page
  // (central/sync_reports.h).
  virtual std::function<void()> PreparePush(const ServerServices& svc, const std::string& account,
                                            std::weak_ptr<workspace::WorkspacePushScheduler> scheduler,
                                            CompanyRemoved removed) const = 0;
  // Pulls the account's bundle, validates and merges it, and records the
  // pull in the scheduler, with its report kept for the page (the sign-in's
  // sync); a pull skipped for want of a token is no error.
  virtual base::Status PullWorkspace(const ServerServices& svc, const base::Context& ctx, const std::string& account,
                                     const std::shared_ptr<workspace::WorkspacePushScheduler>& scheduler,
                                     CompanyRemoved removed) const = 0;
  // The person's sync: pull and merge, then push; the report is answered,
  // not kept.
  virtual SyncOutcome SyncNow(const ServerServices& svc, const base::Context& ctx, const std::string& account,
                              const std::shared_ptr<workspace::WorkspacePushScheduler>& scheduler,
                              CompanyRemoved removed) const = 0;
  virtual base::Status SaveModuleSnapshot(const ServerServices& svc, const base::Context& ctx,
                                          const std::string& account, std::string_view ruc, std::string_view period,
                                          std::string_view module_key, std::string_view device,
                                          base::TextPieces encoded) const = 0;
  // Adopts the leftover guest and legacy data of this machine into the
  // account; failures are logged (what stays behind is adopted next time).
  virtual void AdoptLocalWorkspace(const ServerServices& svc, const base::Context& ctx,
                                   const std::string& account) const = 0;
  // True for a failure that only says sync is not configured (nothing was
  // sent): it is not shown as the last sync error.
  virtual bool IsSyncNotConfigured(const base::Error& err) const = 0;
};

}  // namespace qv::api
