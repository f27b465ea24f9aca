#include "engine/download_engine.h"

namespace qv::engine {

bool DownloadEngine::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

base::Status DownloadEngine::ResetSession() {
  std::lock_guard lk(mu_);
  if (running_) return base::Fail("no se puede reiniciar la sesión durante una descarga");
  return base::Ok();
}

}  // namespace qv::engine
