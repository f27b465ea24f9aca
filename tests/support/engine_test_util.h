#pragma once
// Helpers for tests that run the download engine against the loopback SUNAT
// fake: a token provider with one fixed token, a filer that keeps documents
// in a temporary folder, and the fixtures' voucher XML.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "engine/download_engine.h"
#include "sunat/sunat_client.h"
#include "sunat/token_provider.h"

namespace qv::testutil {

inline std::string ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FixedTokens : public sunat::TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override {
    ++refreshes;
    return std::string("tok");
  }
  base::Result<std::string> GetValidToken(const base::Context&) override { return std::string("tok"); }
  void InvalidateToken(const std::string&) override {}
  std::atomic<int> refreshes{0};
};

// An engine over the voucher query client at url (bearer "tok", back-off
// waits skipped) whose retry passes pause 1 ms.
inline std::shared_ptr<engine::DownloadEngine> FastEngine(const std::string& url,
                                                          std::shared_ptr<engine::DocumentFiler> filer,
                                                          std::shared_ptr<sunat::TokenProvider> tokens = nullptr) {
  using namespace std::chrono_literals;
  auto client =
      std::make_shared<sunat::SunatClient>(tokens ? tokens : std::make_shared<FixedTokens>(),
                                           sunat::SunatClientOptions{5s, url, std::make_shared<base::FakeClock>(), 0});
  engine::EngineOptions o;
  o.recoveryPause = o.sweepPause = o.degradedWavePause = o.availabilityPause = 1ms;
  return std::make_shared<engine::DownloadEngine>(engine::NewSunatDownloadClient(client), std::move(filer), o);
}

// Files documents as <root>/<kind>/<name> and finds them by voucher.
class FolderFiler : public engine::DocumentFiler {
 public:
  explicit FolderFiler(std::filesystem::path root) : root_(std::move(root)) {}
  base::Result<std::string> SaveDownloadedFile(const records::Comprobante& c, const records::DownloadedFile& f,
                                               std::string_view kind) override {
    auto dir = root_ / std::string(kind);
    std::filesystem::create_directories(dir);
    auto p = dir / (f.FileName.empty() ? "doc" : f.FileName);
    std::ofstream(p, std::ios::binary) << f.Content;
    std::lock_guard lk(mu_);
    filed_[key(c, kind)] = p.string();
    return p.string();
  }
  std::optional<std::string> FindExistingFile(const records::Comprobante& c, std::string_view kind) override {
    std::lock_guard lk(mu_);
    auto it = filed_.find(key(c, kind));
    if (it == filed_.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::string> SaveBatchManifest(engine::BatchStatus s, const engine::EncodedResults&) override {
    std::lock_guard lk(mu_);
    manifests_.push_back(s.Procesados);
    return (root_ / "manifest.json").string();
  }
  base::Result<std::string> SaveBatchTrafficLog(const std::string& id, const std::vector<std::string>& lines) override {
    std::lock_guard lk(mu_);
    traffic_ = lines;
    return (root_ / (id + ".log")).string();
  }
  // Processed counts of the manifests written, in order.
  std::vector<int64_t> Manifests() {
    std::lock_guard lk(mu_);
    return manifests_;
  }
  std::vector<std::string> Traffic() {
    std::lock_guard lk(mu_);
    return traffic_;
  }

 private:
  static std::string key(const records::Comprobante& c, std::string_view kind) {
    return c.RUC + "|" + c.Tipo + "|" + c.Serie + "|" + c.Numero + "|" + std::string(kind);
  }
  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, std::string> filed_;
  std::vector<int64_t> manifests_;
  std::vector<std::string> traffic_;
};

}  // namespace qv::testutil
