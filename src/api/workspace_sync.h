#pragma once
// The delays and budgets of the workspace exchange with the central server
// (the pending pushes themselves: workspace/state/push_scheduler.h).

#include <chrono>
#include <string_view>

#include "api/workspace_ops.h"
#include "base/json.h"
#include "workspace/state/push_scheduler.h"

namespace qv::api {

class Server;

// Delays of the callers.
inline constexpr std::chrono::milliseconds kPushAfterCompanyChange{150};
inline constexpr std::chrono::milliseconds kPushAfterWorkspaceChange{2500};
// Budget of one scheduled exchange (export and push, or a boot pull).
inline constexpr std::chrono::seconds kScheduledSyncBudget{8};
// Budget of the sync-now endpoint.
inline constexpr std::chrono::seconds kSyncNowBudget{10};

// A change saved while the last push failed: it is on this desktop only
// until the central server answers again.
inline constexpr std::string_view kChangeWaitsText =
    "El cambio está guardado solo en este equipo; se enviará al servidor central cuando vuelva a responder.";

// Adds to a save's answer whether its change still waits to be sent
// ("sync_pending") and, when the central server is not answering, the
// sentence that says so ("sync_message").
void TellPushWait(base::Json& out, const workspace::PushWait& wait);

// What the Server does when a sync removed a company: the active company it
// was is cleared, as a deletion here clears it. The hook runs on the
// exchange's own thread, which the Server joins before it goes.
CompanyRemoved ForgetWhenRemoved(Server& s);

}  // namespace qv::api
