#pragma once
// Test helpers of the SIRE client tests: a token provider that counts its
// calls, and a client wired to a fake SIRE with a fake clock.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fakes/sire_fake.h"
#include "sunat/sire_client.h"
#include "sunat/token_provider.h"

namespace qv::sunat::testing {

class FakeTokens : public TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override {
    std::lock_guard lk(mu_);
    ++refreshes;
    if (failRefresh) return base::Fail(base::ErrorKind::kUnauthorized, "credenciales rechazadas");
    current_ = "tok-" + std::to_string(++generation_);
    return current_;
  }
  base::Result<std::string> GetValidToken(const base::Context&) override {
    std::lock_guard lk(mu_);
    ++gets;
    if (failGet) return base::Fail(base::ErrorKind::kInvalidInput, "sin empresa activa");
    return current_;
  }
  std::string Current() {
    std::lock_guard lk(mu_);
    return current_;
  }
  void InvalidateToken(const std::string& token) override {
    std::lock_guard lk(mu_);
    invalidated.push_back(token);
  }

  bool failGet = false;
  bool failRefresh = false;
  int gets = 0;
  int refreshes = 0;
  std::vector<std::string> invalidated;

 private:
  std::mutex mu_;
  int generation_ = 1;
  std::string current_ = "tok-1";
};

// A client on a fresh fake SIRE whose waits run at once.
struct Rig {
  fakes::FakeSIRE sire;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  ProposalClient client{tokens, std::chrono::seconds(10), sire.URL(), clock};
  base::Context ctx = base::Context::Background();

  Rig() {
    sire.RequireBearer([t = tokens] { return t->Current(); });
  }
  // A client on another peer (the fake SIRE stands by unused).
  explicit Rig(const std::string& url) : client{tokens, std::chrono::seconds(10), url, clock} {}
  std::vector<std::chrono::nanoseconds> Sleeps() { return clock->Sleeps(); }
};

}  // namespace qv::sunat::testing
