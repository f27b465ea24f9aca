#pragma once
// The delays and budgets of the workspace exchange with the central server
// (the pending pushes themselves: workspace/state/push_scheduler.h).

#include <chrono>

namespace qv::api {

// Delays of the callers.
inline constexpr std::chrono::milliseconds kPushAfterCompanyChange{150};
inline constexpr std::chrono::milliseconds kPushAfterWorkspaceChange{2500};
// Budget of one scheduled exchange (export and push, or a boot pull).
inline constexpr std::chrono::seconds kScheduledSyncBudget{8};
// Budget of the sync-now endpoint.
inline constexpr std::chrono::seconds kSyncNowBudget{10};

}  // namespace qv::api
