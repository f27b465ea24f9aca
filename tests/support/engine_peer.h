#pragma once
// Puts a download engine in the state of a running batch, for the tests of
// handlers that refuse to work during one.

#include "base/mutex.h"

#include "engine/download_engine.h"

namespace qv::engine {

class EngineTestPeer {
 public:
  static void SetProcessing(DownloadEngine& engine, bool processing) {
    base::WriterLock lk(engine.mu_);
    engine.fakeRunning_ = processing;
  }
};

}  // namespace qv::engine
