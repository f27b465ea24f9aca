#pragma once
// The self-updater's place in start-up. Until updates can be verified and
// installed on this platform the updater stays disabled: it never checks,
// downloads or installs anything, and says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::updater {

// What the page sees of the updater.
struct Status {
  bool Available = false;
  bool LastError = false;  // the last check failed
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
// unread older one, so a slow reader only misses intermediate states.
class StatusQueue {
 public:
  void Put(const Status& s);
  // Waits up to d (or until ctx ends) for a status.
  std::optional<Status> Take(const base::Context& ctx, std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> slot_;
};

class Updater {
 public:
  // Prepares the "updates" folder of the data folder (mode 0700).
  static base::Result<Updater> New(const std::filesystem::path& data_dir, std::string build_sequence);

  // Writes the health confirmation that a freshly installed version owes
  // the installer. Does nothing for an empty path.
  base::Status Acknowledge(const std::string& health_path, const std::string& version) const;

  bool Enabled() const { return false; }
  std::string StatusMessage() const { return CurrentStatus().Message; }
  // Sets the status message; every subscriber is sent the new status.
  void SetMessage(std::string m);
  const std::filesystem::path& Dir() const { return dir_; }
  const std::string& BuildSequence() const { return sequence_; }

  // A copy of the current status.
  Status CurrentStatus() const;
  // Asks for a check now; nothing happens while updates are disabled.
  void TriggerCheck() {}
  // Checks the central server now; fails while updates are disabled.
  base::Status Check(const base::Context& ctx);
  // Starts installing the prepared release; there is none while updates
  // are disabled.
  base::Status BeginApply(const std::vector<std::string>& restart_args);

  struct Subscription {
    std::shared_ptr<StatusQueue> queue;  // holds the current status at once
    std::function<void()> cancel;        // ends the subscription
  };
  Subscription Subscribe();

 private:
  struct State;
  void publish();

  std::filesystem::path dir_;
  std::string sequence_;
  std::shared_ptr<State> state_;
};

// The installer entry point ("--apply-update <handoff>").
base::Status Apply(const std::string& handoff_path);
// Records the outcome beside the handoff file (<handoff>.result.json, 0600).
void WriteApplyResult(const std::string& handoff_path, const base::Status& outcome);

}  // namespace qv::updater
