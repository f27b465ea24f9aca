#pragma once
// The batch download engine's place in the workspace. Batches are not
// downloaded yet: the engine never has a running batch, and resetting its
// session always succeeds.

#include <mutex>

#include "base/error.h"

namespace qv::engine {

class DownloadEngine {
 public:
  // True exactly when a batch is being processed.
  bool IsRunning() const;
  // Forgets the last batch before another SUNAT identity takes over.
  // Refuses with "no se puede reiniciar la sesión durante una descarga"
  // while a batch runs.
  base::Status ResetSession();

  // Until batches run here: lets the tests of the handlers that refuse to
  // work during a batch put the engine in that state.
  void SetProcessingForTesting(bool processing) {
    std::lock_guard lk(mu_);
    running_ = processing;
  }

 private:
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace qv::engine
