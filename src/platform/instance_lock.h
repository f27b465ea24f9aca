#pragma once
// One desktop instance per data folder: an exclusive flock on a lock file
// beside the data folder, and a FIFO beside it through which a second start
// asks the holder to bring its window to the front (the activation signal).
//
// Both names carry the SHA-256 of the data folder's cleaned absolute path,
// so two ways of writing one folder meet on one lock. Letter case is kept:
// paths here are case-sensitive. The files stay in place after the holder
// ends; removing a lock file that another process may be opening would let
// two holders lock two different files.

#include <memory>
#include <string>

#include "base/error.h"

namespace qv::platform {

// The cleaned absolute form of a path: separators collapsed, "." and
// resolvable ".." removed, no trailing separator.
std::string CleanAbsolutePath(const std::string& path);

// "Quorvane-" followed by the 64 lower-case hex digits of the SHA-256 of
// the cleaned absolute data folder path.
std::string InstanceKey(const std::string& data_dir);

class InstanceLock {
 public:
  // Creates (mode 0600) the lock file ".<key>.lock" and the FIFO
  // ".<key>-activate" in the data folder's parent folder.
  static base::Result<std::unique_ptr<InstanceLock>> Open(const std::string& data_dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting; true when this process now holds it.
  // The holder also starts listening for activations.
  bool TryLock();

  // Asks the holder to come to the front. Pending requests coalesce.
  base::Status Signal();
  // True when at least one activation arrived since the last call; the
  // signal is consumed (an auto-reset event).
  bool ConsumeActivation();

 private:
  InstanceLock() = default;
  std::string lock_path_;
  std::string fifo_path_;
  int lock_fd_ = -1;
  int fifo_fd_ = -1;
  bool held_ = false;
};

}  // namespace qv::platform
