#pragma once
// The delays and budgets of the workspace exchange with the central server
// (the pending pushes themselves: workspace/state/push_scheduler.h).

#include <chrono>

#include "api/workspace_ops.h"

namespace qv::api {

class Server;

// Delays of the callers.
inline constexpr std::chrono::milliseconds kPushAfterCompanyChange{150};
inline constexpr std::chrono::milliseconds kPushAfterWorkspaceChange{2500};
// Budget of one scheduled exchange (export and push, or a boot pull).
inline constexpr std::chrono::seconds kScheduledSyncBudget{8};
// Budget of the sync-now endpoint.
inline constexpr std::chrono::seconds kSyncNowBudget{10};

// What the Server does when a sync removed a company: the active company it
// was is cleared, as a deletion here clears it. The hook runs on the
// exchange's own thread, which the Server joins before it goes.
CompanyRemoved ForgetWhenRemoved(Server& s);

}  // namespace qv::api
