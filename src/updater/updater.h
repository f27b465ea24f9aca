#pragma once
// The self-updater of the running program: finds new releases on the
// central server, downloads and verifies them in the background, keeps a
// verified download as the prepared update, installs it through a one-off
// helper copy of the program, and publishes its status to the page.
//
// On this platform it replaces only the installed executable (a
// user-writable install named "vantrel-server"); code signatures cannot be
// checked here, so a release or build that requires one is refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "updater/build_settings.h"
#include "updater/manifest.h"

namespace qv::net {
class HttpClient;
struct Response;
}  // namespace qv::net

namespace qv::updater {

// Sentinels: "redirección de actualización no permitida" (any redirect
// answer of the central server) and "comprobación en curso".
const base::Error& ErrRedirect();
const base::Error& ErrCheckRunning();

// What the page sees of the updater.
struct Status {
  bool Available = false;
  bool LastError = false;  // the last check failed; Message holds why
  bool Enabled = false;
  bool Checking = false;
  bool Ready = false;
  bool Applying = false;
  int Progress = 0;  // left out of the JSON when 0
  std::string Version;
  std::int64_t Sequence = 0;
  std::string Message;
};
// {available, last_error, enabled, checking, ready, applying, progress?, version, sequence, message}
base::Json ToJSON(const Status& s);

// A subscriber's queue: holds at most one status, a newer one replacing an
// unread older one, so a slow reader only misses intermediate states and
// the manager never waits for it.
class StatusQueue {
 public:
  void Put(const Status& s);
  // Waits up to d (or until ctx ends) for a status.
  std::optional<Status> Take(const base::Context& ctx, std::chrono::milliseconds d);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<Status> slot_ QV_GUARDED_BY(mu_);
};

// Time limits and pacing; the defaults are the program's, tests shorten them.
struct ManagerOptions {
  std::chrono::milliseconds request_timeout{180000};  // whole request, body included
  std::chrono::milliseconds stream_header_timeout{20000};
  std::chrono::milliseconds report_timeout{8000};
  std::chrono::milliseconds loop_interval{90000};
  std::chrono::milliseconds stream_min_delay{2000};
  std::chrono::milliseconds stream_max_delay{30000};
  std::chrono::milliseconds trigger_spacing{10000};
  // The running executable; empty = this process's own.
  std::filesystem::path target;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using URLGetter = std::function<std::string()>;
  using IdentityGetter = std::function<std::pair<std::string, std::string>()>;  // access token, machine id

  // Prepares the updates folder (data_dir/updates, 0700). Enabled exactly
  // when the build carries a trusted key.
  static base::Result<std::shared_ptr<Manager>> New(const std::filesystem::path& data_dir, URLGetter server_url,
                                                    BuildSettings settings, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetIdentity(IdentityGetter identity);
  void SetInstalledVersion(std::string version);

  // A copy of the current status.
  Status CurrentStatus() const;
  // Switches automatic updating on or off; a non-empty message replaces the
  // status message.
  void SetEnabled(bool enabled, const std::string& message);

  struct Subscription {
    std::shared_ptr<StatusQueue> queue;  // holds the current status at once
    std::function<void()> cancel;        // ends the subscription
  };
  Subscription Subscribe();

  // Asks the update loop for a check now, unless disabled, busy, or a check
  // began less than 10 s ago.
  void TriggerCheck();
  // One check: the latest release, its download and verification.
  base::Status Check(const base::Context& ctx);
  // The prepared update, verified again: its manifest bytes and release.
  base::Result<std::string> Prepared(Release& out);

  // Starts installing the prepared update: writes the handoff, starts the
  // helper copy and returns; the caller then ends this process.
  base::Status BeginApply(const std::vector<std::string>& restart_args);
  // The new version's start-up confirmation (empty path: nothing to do).
  base::Status Acknowledge(const std::string& health_path, const std::string& version);

  // The update loop: a check at once, every 90 s, on TriggerCheck and on
  // the release stream's announcements, until ctx ends. Returns at once
  // when disabled.
  void Run(const base::Context& ctx);

 private:
  Manager() = default;

  void notifyLocked() QV_REQUIRES(mu_);
  base::Result<std::string> validateURL() const;
  void authorize(std::vector<std::pair<std::string, std::string>>& headers) const;
  base::Result<net::Response> fetchWithHeaders(const base::Context& ctx, net::HttpClient& client,
                                               const std::string& address,
                                               std::vector<std::pair<std::string, std::string>> headers,
                                               const std::function<bool(const net::Response&, std::string_view)>& sink);
  void report(const base::Context& ctx, const std::string& version, const std::string& state);
  base::Status runCheck(const base::Context& ctx, bool use_etag);
  base::Status download(const base::Context& ctx, const std::string& base, const Release& rel);
  void checkCycle(const base::Context& ctx);
  void watchStream(const base::Context& ctx);
  base::Status consumeStreamOnce(const base::Context& ctx);
  bool putTrigger() QV_REQUIRES(mu_);

  mutable base::Mutex mu_;
  Status status_ QV_GUARDED_BY(mu_);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StatusQueue>>> subs_ QV_GUARDED_BY(mu_);
  std::uint64_t nextSub_ QV_GUARDED_BY(mu_) = 0;
  std::filesystem::path dir_;
  std::filesystem::path target_;
  BuildSettings settings_;
  std::int64_t sequence_ = 0;  // set by New before the manager is shared, then read only
  URLGetter serverURL_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<net::HttpClient> streamClient_;
  IdentityGetter identity_ QV_GUARDED_BY(mu_);
  std::string installedVersion_ QV_GUARDED_BY(mu_);
  std::string lastETag_ QV_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> lastCheckAt_ QV_GUARDED_BY(mu_);
  // The update loop's wake-up (under mu_): at most one token waits; wake_
  // ends the loop's current wait, while it waits.
  bool triggerPending_ QV_GUARDED_BY(mu_) = false;
  base::Context::CancelFunc wake_ QV_GUARDED_BY(mu_);
  ManagerOptions opts_;
};

// The release whose start was not confirmed, in the updates folder: it is
// neither prepared nor handed over again; only a later release is.
inline constexpr std::string_view kFailedReleaseFile = "failed-release.json";
// Its sequence, 0 when no release failed (or the file does not read).
std::int64_t failedReleaseSequence(const std::filesystem::path& updates);

// A failed system call on path ("open /a/b: ...") as an error of its
// number's kind: a missing file is not found, a full disk storage full.
std::unexpected<base::Error> FailErrno(std::string_view op, const std::filesystem::path& path, int err);

// Reads at most max + 1 bytes of a file (one past max tells "too long").
base::Result<std::string> readCapped(const std::filesystem::path& path, std::size_t max);

// Writes bytes to path through a unique "state-*.tmp" beside it, flushed,
// then renamed over path (mode 0600).
base::Status writeAtomic(const std::filesystem::path& path, std::string_view bytes);

// The byte copy for the helper and the staged executable: a regular file
// of at most 128 MiB, copied into a new file (never an existing one), 0700.
base::Status copyExclusive(const std::filesystem::path& source, const std::filesystem::path& destination);

// The helper side of an installation ("--apply-update <handoff>"), run by
// a copy of the installed build. confirm_timeout is how long the new
// version has to confirm its start (90 s).
base::Status Apply(const std::string& handoff_path, const BuildSettings& settings,
                   std::chrono::milliseconds confirm_timeout = std::chrono::seconds(90));
// Records the outcome beside the handoff file (<handoff>.result.json, 0600).
void WriteApplyResult(const std::string& handoff_path, const base::Status& outcome);

}  // namespace qv::updater
