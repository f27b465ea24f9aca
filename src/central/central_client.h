#pragma once
// The account state's exchanges with the maker's central server: usage
// events (fire and forget, through a small bounded queue) and the workspace
// push and pull. Every request goes through the AccountManager's own client
// (8 s limit, no redirects), to its validated address, and carries the
// device's address in X-Quorvane-Client-IP when the account state has one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::accountstate {
class AccountManager;
}

namespace qv::central {

inline constexpr std::string_view kTelemetryPath = "/api/v1/license/telemetry";
inline constexpr std::string_view kPushPath = "/api/v1/workspace/push";
inline constexpr std::string_view kPullPath = "/api/v1/workspace/pull";
inline constexpr std::string_view kClientIPHeader = "X-Quorvane-Client-IP";

// A push or pull must finish within this of the call.
inline constexpr std::chrono::seconds kSyncTimeout{6};
// One usage-event upload, in all.
inline constexpr std::chrono::seconds kTelemetryTimeout{4};
// The largest pull answer read.
inline constexpr std::size_t kMaxPullAnswer = 4u << 20;

// Returned by push and pull when the account holds no central-server
// access token and the address is the compiled-in default nobody chose:
// nothing was sent, since an accountant's client data must not go to a
// server nobody configured. Toward a configured server the exchange is
// sent with an empty token and the server decides. Callers treat it as
// "not configured", not as a failure of the server.
const base::Error& ErrSyncNotConfigured();  // "sincronización con el servidor central no configurada"

// Whether a push or pull of this account state would be sent at all: a
// configured server, or an access token to present.
bool SyncConfigured(const accountstate::AccountManager& mgr);

// What the page shows when sync is not configured.
inline constexpr std::string_view kSyncNotConfiguredText =
    "La sincronización con el servidor central no está configurada; el espacio de trabajo sigue guardado en este "
    "equipo.";

// Payload of "servidor devolvió estado %d" (find it with Error::Find).
struct StatusError {
  int status = 0;
};

// The central-server base address of the account state without trailing
// "/", checked by the account state's address rule; that rule's error
// otherwise.
base::Result<std::string> CentralBaseURL(const accountstate::AccountManager& mgr);

// Why a push or pull failed, in words for the page: the server's status
// ("servidor devolvió estado 401") or what kept it from answering, without
// addresses or the transport library's own words.
std::string SyncFailureText(const base::Error& err);

// The registration answer's message. Registering exchanges nothing with
// the central server yet, so it never says the workspace was synchronised.
std::string LinkedAccountMessage(const accountstate::AccountManager* mgr);

// ---------------------------------------------------------------------------
// Workspace push and pull.

// POST {account_username, machine_id, token, workspace} to the push path.
// Any status below 300 is success (the answer is not read); other statuses
// fail with "servidor devolvió estado %d". account is sent as given.
base::Status PushWorkspaceOnline(const base::Context& ctx, const accountstate::AccountManager& mgr,
                                 std::string_view account, const base::Json& workspace);

// POST {account_username, machine_id, token} to the pull path. Only 200 is
// success; the answer's first JSON value (within kMaxPullAnswer bytes) is
// returned as it came: the caller reads "workspace" (a bundle, null or
// absent) and must validate it before merging anything.
base::Result<base::Json> PullWorkspaceOnline(const base::Context& ctx, const accountstate::AccountManager& mgr,
                                             std::string_view account);

// ---------------------------------------------------------------------------
// Usage events.

struct TelemetryUploaderOptions {
  std::size_t queue_capacity = 16;  // events waiting; a further one is dropped
  int in_flight = 2;                // uploads running at once
  std::chrono::milliseconds timeout{kTelemetryTimeout};
};

// Sends usage events in the background on a fixed number of threads. An
// event that finds the queue full is dropped: usage events are never worth
// slowing the program or piling up threads when the central server is slow.
class TelemetryUploader {
 public:
  explicit TelemetryUploader(TelemetryUploaderOptions opts = {});
  // Stops, if not stopped yet.
  ~TelemetryUploader();
  TelemetryUploader(const TelemetryUploader&) = delete;
  TelemetryUploader& operator=(const TelemetryUploader&) = delete;

  // Reads the address, token and machine identifier now, the client address
  // when sending, and returns at once. The message holds exactly
  // account_email, action_name, event_type, machine_id, metadata, module_id,
  // token (texts as given, untrimmed; metadata the value, null when none).
  // Returns false when nothing was queued (unusable address, queue full).
  bool Send(std::shared_ptr<accountstate::AccountManager> mgr, std::string_view account_email,
            std::string_view event_type, std::string_view module_id, std::string_view action_name,
            const base::Json& metadata);

  struct Stats {
    std::uint64_t queued = 0, sent = 0, failed = 0, dropped = 0;
  };
  Stats stats() const;
  // Waits until nothing is queued or in flight (tests); false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  // Ends the threads: uploads in flight are cancelled, waiting ones dropped,
  // and later events refused. Returns once the threads have ended.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Send through the given uploader, the one the composition root owns. A
// null uploader or manager does nothing.
void SendTelemetryOnline(TelemetryUploader* uploader, std::shared_ptr<accountstate::AccountManager> mgr,
                         std::string_view account_email, std::string_view event_type, std::string_view module_id,
                         std::string_view action_name, const base::Json& metadata);

}  // namespace qv::central
