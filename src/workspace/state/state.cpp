/*
 * Keeps the in-memory state of a workspace behind separate mutexes, handing out copies or shared
 * pointers so that callers read on without a lock. Company changes raise a version, proposals are
 * replaced whole, and the sync part creates the push scheduler on demand and remembers which boot
 * syncs were started. StopSync ends both kinds of background work and also runs from the
 * destructor.
 */
#include "workspace/state/state.h"

#include <chrono>

#include "base/strings.h"

namespace qv::workspace {

State::~State() { StopSync(); }

base::Result<State::OperationLock> State::LockIdentityWithin(const base::Context& ctx) {
  constexpr std::chrono::milliseconds kPollInterval{25};
  // Polls because a std::mutex wait cannot be interrupted when ctx ends.
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto lock = TryLockIdentity(); lock.owns_lock()) return lock;
    if (!ctx.SleepFor(kPollInterval)) return base::Fail(ctx.Err());
  }
}

std::pair<companySession, bool> State::activeCompanySession() const {
  base::ReaderLock lk(companyMu_);
  companySession s = company_;
  // Both parts are needed: id 7 with a blank RUC, trimmed to empty on activation, is not active.
  const bool active = s.CompanyID > 0 && !s.RUC.empty();
  return {std::move(s), active};
}

companySession State::activateCompanySession(std::int64_t id, std::string_view ruc, std::string_view business_name) {
  base::WriterLock lk(companyMu_);
  // Raised even when the same company is set again, so an unchanged Version means no switch or
  // clear came between.
  ++company_.Version;
  company_.CompanyID = id;
  company_.RUC = std::string(base::TrimSpace(ruc));
  company_.BusinessName = std::string(base::TrimSpace(business_name));
  return company_;
}

void State::ClearActiveCompany() {
  base::WriterLock lk(companyMu_);
  ++company_.Version;
  company_.CompanyID = 0;
  company_.RUC.clear();
  company_.BusinessName.clear();
}

void State::BindProposal(const std::string& book, proposalBinding binding) {
  BindProposal(book, std::make_shared<const proposalBinding>(std::move(binding)));
}

void State::BindProposal(const std::string& book, std::shared_ptr<const proposalBinding> binding) {
  base::WriterLock lk(proposalMu_);
  // binding must not be null, as Proposal dereferences what it finds here.
  proposals_[book] = std::move(binding);
}

std::optional<proposalBinding> State::Proposal(std::string_view book) const {
  std::shared_ptr<const proposalBinding> p;
  {
    base::ReaderLock lk(proposalMu_);
    auto it = proposals_.find(book);
    if (it == proposals_.end()) return std::nullopt;
    // Only the pointer is copied under the lock; it keeps the record alive for the full copy
    // below, even if the book is bound again.
    p = it->second;
  }
  return *p;
}

void State::ForgetProposals() {
  std::map<std::string, std::shared_ptr<const proposalBinding>, std::less<>> old;
  {
    base::WriterLock lk(proposalMu_);
    old.swap(proposals_);
  }
  // The records (a proposal's rows can be large) go outside the lock.
}

std::shared_ptr<WorkspacePushScheduler> State::PushScheduler(
    const std::function<std::shared_ptr<WorkspacePushScheduler>()>& make) {
  base::MutexLock lk(syncMu_);
  // make runs with syncMu_ held, so it must not call back into the sync methods here.
  if (!pushes_) pushes_ = make();
  return pushes_;
}

bool State::StartBootSync(const std::string& account, std::function<void(std::stop_token)> task) {
  {
    base::MutexLock lk(syncMu_);
    if (bootSynced_.contains(account)) return false;
    // Marked before the start, so of two callers racing for one account only one gets past the
    // check.
    bootSynced_[account] = true;
  }
  // Started with syncMu_ released: the group joins ended syncs as it starts.
  bootSyncTasks_.Start(std::move(task));
  return true;
}

std::vector<std::string> State::BootSyncedAccounts() const {
  base::MutexLock lk(syncMu_);
  std::vector<std::string> out;
  for (const auto& [name, started] : bootSynced_)
    if (started) out.push_back(name);
  return out;
}

bool State::ClaimGuestBootSeed() {
  base::MutexLock lk(syncMu_);
  return !std::exchange(guestBootSeeded_, true);
}

std::shared_ptr<WorkspacePushScheduler> State::ForgetBootSyncs() {
  base::MutexLock lk(syncMu_);
  bootSynced_.clear();
  // pushes_ keeps its scheduler, so later pushes go on using the same one.
  return pushes_;
}

void State::StopSync() {
  std::shared_ptr<WorkspacePushScheduler> pushes;
  {
    base::MutexLock lk(syncMu_);
    pushes = std::move(pushes_);
  }
  // Called with syncMu_ released, since a boot sync being joined may itself need that lock to
  // reach the scheduler.
  bootSyncTasks_.Stop();
  // The last holder: its worker stops and pending timers are dropped.
  pushes.reset();
}

}  // namespace qv::workspace
