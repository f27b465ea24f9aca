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
#include "base/timeutil.h"

namespace qv::api {

using namespace std::chrono_literals;

namespace {

std::string nowUTC() {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
                             base::Zone::kUTC);
}

constexpr auto kBootSyncTimeout = 8s;
constexpr auto kBootPushDelay = 150ms;

std::string lowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Accounts whose workspace stays on this machine.
bool neverSynced(std::string_view name) {
  return name.empty() || name == "admin" || name == "default" || isGuestAccountName(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler

WorkspacePushScheduler::WorkspacePushScheduler(std::shared_ptr<base::TaskGroup> tasks, QuietFailure quiet)
    : tasks_(tasks ? std::move(tasks) : std::make_shared<base::TaskGroup>()),
      quiet_(std::move(quiet)),
      worker_([this](std::stop_token st) { loop(st); }) {}

WorkspacePushScheduler::~WorkspacePushScheduler() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void WorkspacePushScheduler::Arm(const std::string& account, std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lk(mu_);
    pending_[account] = Entry{std::chrono::steady_clock::now() + delay, ++nextGeneration_, std::move(task)};
  }
  cv_.notify_all();
}

int WorkspacePushScheduler::FlushAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, e] : pending_) tasks.push_back(std::move(e.task));
    pending_.clear();
    countStarting(tasks.size());
  }
  cv_.notify_all();
  for (auto& t : tasks) start(std::move(t));
  return static_cast<int>(tasks.size());
}

bool WorkspacePushScheduler::Pending(const std::string& account) const {
  std::lock_guard lk(mu_);
  return pending_.contains(account);
}

std::uint64_t WorkspacePushScheduler::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

bool WorkspacePushScheduler::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool none_pending;
    {
      std::lock_guard lk(mu_);
      none_pending = pending_.empty();
    }
    {
      std::unique_lock lk(running_->mu);
      if (none_pending && running_->count == 0) return true;
      // Pending timers fire on their own; re-check at least every 20 ms.
      running_->cv.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + 20ms));
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// Counts tasks as running before they leave pending_ (mu_ held), so a
// waiter never sees a task in neither place.
void WorkspacePushScheduler::countStarting(std::size_t n) {
  started_ += n;
  std::lock_guard lk(running_->mu);
  running_->count += static_cast<int>(n);
}

void WorkspacePushScheduler::start(Task task) {
  std::shared_ptr<Running> running = running_;
  auto run = [running](const Task& t) {
    t();
    std::lock_guard lk(running->mu);
    --running->count;
    running->cv.notify_all();
  };
  // No thread to be had (or the group is stopping): send it from here
  // rather than lose it.
  if (!tasks_->Start([run, task](std::stop_token) { run(task); })) run(task);
}

void WorkspacePushScheduler::loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (pending_.empty()) {
      cv_.wait(lk, st, [&] { return !pending_.empty(); });
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const std::string account = next->first;
    const std::uint64_t generation = next->second.generation;
    const auto due = next->second.due;
    // Woken early by a re-arm or a flush: look again.
    cv_.wait_until(lk, st, due, [&] {
      auto it = pending_.find(account);
      return it == pending_.end() || it->second.generation != generation;
    });
    if (st.stop_requested()) break;
    auto it = pending_.find(account);
    if (it == pending_.end() || it->second.generation != generation) continue;  // stale expiry
    if (std::chrono::steady_clock::now() < it->second.due) continue;
    Task task = std::move(it->second.task);
    pending_.erase(it);
    countStarting(1);
    lk.unlock();
    start(std::move(task));
    lk.lock();
  }
}

void WorkspacePushScheduler::RecordPush(const std::string& account, const base::Status& result) {
  record(account, result, true);
}

void WorkspacePushScheduler::RecordPull(const std::string& account, const base::Status& result) {
  record(account, result, false);
}

void WorkspacePushScheduler::record(const std::string& account, const base::Status& result, bool push) {
  std::lock_guard lk(mu_);
  auto& s = status_[account];
  (push ? s.lastPushAt : s.lastPullAt) = nowUTC();
  (push ? s.lastPushOK : s.lastPullOK) = result.has_value();
  if (result) {
    s.lastError.clear();
  } else if (!quiet_ || !quiet_(result.error())) {
    s.lastError = result.error().message();
  }
}

WorkspaceSyncStatus WorkspacePushScheduler::Status(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = status_.find(account);
  return it == status_.end() ? WorkspaceSyncStatus{} : it->second;
}

// ---------------------------------------------------------------------------
// Exchanges

std::shared_ptr<WorkspacePushScheduler> Server::syncScheduler() {
  std::lock_guard lk(syncTimersMu_);
  if (!syncTimers_) {
    syncTimers_ = std::make_shared<WorkspacePushScheduler>(
        background_, [ops = svc_.ops](const base::Error& err) { return ops->IsSyncNotConfigured(err); });
  }
  return syncTimers_;
}

void Server::syncAccountWorkspaceWithDelay(std::string_view account, std::chrono::milliseconds delay) {
  if (!svc_.ops->HasCompanyStore(svc_) || !svc_.ops->CurrentAccount(svc_)) return;
  std::string acct = lowerTrim(account);
  if (acct.empty()) acct = lowerTrim(currentAccountUsername());
  if (neverSynced(acct)) return;
  auto sched = syncScheduler();
  sched->Arm(acct, delay, svc_.ops->PreparePush(svc_, acct, sched));
}

base::Status Server::pullAccountWorkspaceFromVPS(const base::Context& ctx, std::string_view account) {
  const auto signedIn = svc_.ops->CurrentAccount(svc_);
  if (!svc_.ops->HasCompanyStore(svc_) || !signedIn) return base::Ok();
  std::string acct = lowerTrim(account);
  if (acct.empty()) acct = lowerTrim(currentAccountUsername());
  if (neverSynced(acct)) return base::Ok();
  // Only the signed-in account's token may fetch its workspace.
  if (lowerTrim(signedIn->username) != acct) return base::Ok();
  return svc_.ops->PullWorkspace(svc_, ctx, acct, *syncScheduler());
}

void Server::saveAccountSnapshot(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                                 std::string_view module_key, const base::Json& payload) {
  if (!svc_.ops->HasCompanyStore(svc_)) return;
  saveAccountSnapshotEncoded(r, ruc, period, module_key, base::EncodeJSON(payload));
}

void Server::saveAccountSnapshotEncoded(const net::ServerRequest* r, std::string_view ruc, std::string_view period,
                                        std::string_view module_key, base::TextPieces encoded) {
  if (!svc_.ops->HasCompanyStore(svc_)) return;
  std::string use_ruc(ruc);
  if (base::TrimSpace(use_ruc).empty()) {
    auto [active, ok] = activeCompanySession();
    if (ok && !active.RUC.empty()) use_ruc = active.RUC;
  }
  const char* device = isLocalDesktopRequest(r) ? "desktop" : "web";
  const base::Context ctx = r != nullptr ? r->ctx : base::Context::Background();
  // A copy beside the answer, which the caller has already: it is only
  // missing from the workspace until the module runs again.
  base::LogIfFailed(svc_.ops->SaveModuleSnapshot(svc_, ctx, currentAccountUsername(), use_ruc, period, module_key, device,
                                                 std::move(encoded)),
                    "Guardando resultado del módulo");
  syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
}

void Server::ensureDesktopBootSync(const base::Context& ctx, std::string_view username) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(username));
  if (neverSynced(key) || !svc_.ops->HasCompanyStore(svc_)) return;
  // The account opens either way; what stays behind is adopted next time.
  svc_.ops->AdoptLocalWorkspace(svc_, ctx, key);

  std::lock_guard lk(syncTimersMu_);
  if (bootSynced_.contains(key)) return;
  bootSynced_[key] = true;
  // Not tied to the request: the page does not wait for the central server.
  bootSyncTasks_.emplace_back([this, key](std::stop_token st) {
    auto [bctx, cancel] = base::Context::Background().WithTimeout(kBootSyncTimeout);
    std::stop_callback onStop(st, [&cancel] { cancel(); });
    // The local workspace stays usable when the central copy cannot be read.
    base::LogIfFailed(pullAccountWorkspaceFromVPS(bctx, key), "Recuperando espacio de trabajo");
    cancel();
    // Armed whether the pull worked or not.
    if (!st.stop_requested()) syncAccountWorkspaceWithDelay(key, kBootPushDelay);
  });
}

std::vector<std::string> Server::bootSyncedAccounts() const {
  std::lock_guard lk(syncTimersMu_);
  std::vector<std::string> out;
  for (const auto& [name, started] : bootSynced_)
    if (started) out.push_back(name);
  return out;
}

bool Server::claimGuestBootSeed() {
  std::lock_guard lk(syncTimersMu_);
  return !std::exchange(guestBootSeeded_, true);
}

void Server::clearTimersAndBootSync() {
  std::shared_ptr<WorkspacePushScheduler> sched;
  {
    std::lock_guard lk(syncTimersMu_);
    sched = syncTimers_;
    bootSynced_.clear();
  }
  // Outside the lock: the flushed pushes start on threads of their own.
  if (sched) sched->FlushAll();
}

void Server::StopBackgroundTasks() {
  std::shared_ptr<WorkspacePushScheduler> sched;
  std::vector<std::jthread> boot;
  {
    std::lock_guard lk(syncTimersMu_);
    sched = std::move(syncTimers_);
    boot = std::move(bootSyncTasks_);
  }
  for (auto& t : boot) t.request_stop();
  boot.clear();  // joins
  // The last holder: its worker stops and pending timers are dropped.
  sched.reset();
  background_->Stop();
}

}  // namespace qv::api
