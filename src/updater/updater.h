#pragma once
// The self-updater's place in start-up. Until updates can be verified and
// installed on this platform the updater stays disabled: it never checks,
// downloads or installs anything, and says so.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::updater {

class Updater {
 public:
  // Prepares the "updates" folder of the data folder (mode 0700).
  static base::Result<Updater> New(const std::filesystem::path& data_dir, std::string build_sequence);

  // Writes the health confirmation that a freshly installed version owes
  // the installer. Does nothing for an empty path.
  base::Status Acknowledge(const std::string& health_path, const std::string& version) const;

  bool Enabled() const { return false; }
  const std::string& StatusMessage() const { return message_; }
  void SetMessage(std::string m) { message_ = std::move(m); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string sequence_;
  std::string message_ = "Actualizador no configurado";
};

// The installer entry point ("--apply-update <handoff>").
base::Status Apply(const std::string& handoff_path);
// Records the outcome beside the handoff file (<handoff>.result.json, 0600).
void WriteApplyResult(const std::string& handoff_path, const base::Status& outcome);

}  // namespace qv::updater
