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

 private:
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace qv::engine
