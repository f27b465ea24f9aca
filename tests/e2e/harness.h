#pragma once
// Black-box harness: starts the built executable on a temporary data
// folder and talks HTTP to it, as a browser or the desktop window would.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::e2e {

struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

class Process {
 public:
  // Starts the server binary with args; env entries are added to (or, with
  // an empty value, removed from) the inherited environment.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::filesystem::path& cwd = {});
  ~Process();

  // Waits up to timeout for the exit status; nullopt when still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  TempDir io_;
};

// Polls app.log in data_dir until the start-up line appears and returns the
// bound port (0 on time-out).
int WaitForPort(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string ReadText(const std::filesystem::path& p);
unsigned Mode(const std::filesystem::path& p);

// The executable under test.
std::string ServerBinary();

}  // namespace qv::e2e
