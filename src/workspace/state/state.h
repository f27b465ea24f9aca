#pragma once
// The state of one workspace: the identity lock that serialises its whole
// SUNAT operations, the tax lock, the active company and its version, the
// last SIRE proposal per book, and the bookkeeping of its exchange with the
// central server (pending pushes, boot syncs started, the guest's one-time
// preparation). The workspace server owns one and changes it through the
// operations that also reach the services; route groups read and lock it.
//
// Lock order: the identity lock is always the outermost. The company,
// proposal and sync mutexes are held briefly, each alone, never across a
// network call or a database statement.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/task_group.h"

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sire/row/proposal_item.h"
#include "workspace/state/push_scheduler.h"

namespace qv::workspace {

// The active company of one workspace.
struct companySession {
  std::int64_t CompanyID = 0;
  std::string RUC;
  std::string BusinessName;
  std::uint64_t Version = 0;
};

// What the workspace remembers of the last SIRE proposal of one book.
using proposalBinding = sirerow::ProposalBinding;

class State {
 public:
  State() = default;
  // Joins the boot syncs, then drops the pending pushes.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A hold on the identity or the tax lock, movable to whatever finishes
  // the operation (an answer streamed after its handler returned).
  using OperationLock = std::unique_lock<std::mutex>;

  // The identity lock: serialises whole SUNAT operations of the workspace
  // (company switches, sign-in, verification); always outermost.
  [[nodiscard]] OperationLock LockIdentity() { return OperationLock(identityMu_); }
  // The identity lock when it is free now; an unowned lock otherwise.
  [[nodiscard]] OperationLock TryLockIdentity() { return std::unique_lock(identityMu_, std::try_to_lock); }
  // The identity lock, tried every 25 ms until ctx ends; then ctx's own error
  // (deadline or cancelled) and no lock. A context that has already ended
  // fails at once, even with the lock free. The wait keeps no place in a
  // queue: it is bounded only by the caller's limit.
  base::Result<OperationLock> LockIdentityWithin(const base::Context& ctx);
  // Serialises the tax computations of the workspace.
  [[nodiscard]] OperationLock LockTaxes() { return OperationLock(taxMu_); }

  // The active company and whether there is one.
  std::pair<companySession, bool> activeCompanySession() const;
  // Sets the active company under a new version.
  companySession activateCompanySession(std::int64_t id, std::string_view ruc, std::string_view business_name);
  // No active company, under a new version.
  void ClearActiveCompany();

  // The last SIRE proposal per book ("RCE", "RVIE").
  void BindProposal(const std::string& book, proposalBinding binding);
  // The same record shared with a caller that reads on (a long answer).
  void BindProposal(const std::string& book, std::shared_ptr<const proposalBinding> binding);
  std::optional<proposalBinding> Proposal(std::string_view book) const;
  void ForgetProposals();

  // The pending pushes, made by make on first use.
  std::shared_ptr<WorkspacePushScheduler> PushScheduler(
      const std::function<std::shared_ptr<WorkspacePushScheduler>()>& make);
  // Starts the account's boot sync on a thread of its own, once per account
  // until ForgetBootSyncs; false when it had started already.
  bool StartBootSync(const std::string& account, std::function<void(std::stop_token)> task);
  // The accounts whose boot sync started here.
  std::vector<std::string> BootSyncedAccounts() const;
  // True only for the first caller: the desktop guest's one-time preparation.
  bool ClaimGuestBootSeed();
  // Forgets the boot-synced accounts; the pending pushes (null when none),
  // for the caller to flush outside the lock.
  std::shared_ptr<WorkspacePushScheduler> ForgetBootSyncs();
  // Process end: stops and joins the boot syncs and drops the pending
  // pushes. A push or boot sync asked for afterwards starts anew.
  void StopSync();

 private:
  // These two guard no member: they serialise whole operations against
  // SUNAT and the tax computations. They stay std::mutex, outside the
  // analysis, because an OperationLock moves between owners and outlives
  // the call that took it, which the analysis cannot follow.
  std::mutex identityMu_;
  std::mutex taxMu_;
  mutable base::SharedMutex companyMu_;
  companySession company_ QV_GUARDED_BY(companyMu_);
  mutable base::SharedMutex proposalMu_;
  std::map<std::string, std::shared_ptr<const proposalBinding>, std::less<>> proposals_
      QV_GUARDED_BY(proposalMu_);  // by book

  mutable base::Mutex syncMu_;
  std::map<std::string, bool, std::less<>> bootSynced_ QV_GUARDED_BY(syncMu_);
  bool guestBootSeeded_ QV_GUARDED_BY(syncMu_) = false;
  std::shared_ptr<WorkspacePushScheduler> pushes_ QV_GUARDED_BY(syncMu_);
  // Declared last: joined before anything they use.
  base::TaskGroup bootSyncTasks_;
};

}  // namespace qv::workspace
