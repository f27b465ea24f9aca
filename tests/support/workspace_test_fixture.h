#pragma once
// A company store and its workspace store on a temporary database with a
// fake clock: one device of an account, for the workspace tests.

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "company/account.h"
#include "company/store.h"
#include "company/workspace_snapshots.h"
#include "support/company_test_util.h"

namespace qv::company::workspace_test {

using base::Json;
using testing::TempDir;

// Cheap key derivation: the cost parameters travel in the bundle, so tests
// only need both sides to agree.
inline BundleKeyParams fastParams() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

inline std::shared_ptr<const BundleKey> keyFor(std::string_view account, std::string_view password = "clave-cuenta") {
  return BundleKey::Derive(account, password, fastParams()).value();
}

inline constexpr const char* kAcct = "ana@estudio.pe";

// A company store on a temporary database with a fake clock, and its
// workspace store.
struct Workspace {
  explicit Workspace(const TempDir& dir, const std::string& name = "quorvane.db", std::uint8_t protectorKey = 0x42) {
    StoreOptions o;
    o.clock = clock;
    store = std::shared_ptr<Store>(
        Store::Open(base::Context::Background(), dir.File(name), testing::TestProtector(protectorKey), o).value());
    ws = std::make_unique<WorkspaceStore>(store);
  }
  ~Workspace() { (void)store->Close(); }

  base::Context ctx(std::string_view account = kAcct) const {
    return WithAccount(base::Context::Background(), account);
  }
  std::int64_t addCompany(const std::string& ruc, const std::string& name, std::string_view account = kAcct) {
    Company c;
    c.RUC = ruc;
    c.BusinessName = name;
    c.SOLUsername = "USUARIO1";
    c.SOLPassword = "sol-" + ruc;
    c.ClientID = "client-" + ruc;
    c.ClientSecret = "secret-" + ruc;
    c.CpeClientSecret = "cpe-" + ruc;
    c.Ejercicio = 2025;
    return store->Save(ctx(account), c).value();
  }
  db::Database& db() { return *store->DB(); }
  std::string scalar(const std::string& sql) {
    auto v = testing::Column(db(), sql);
    return v.empty() ? "" : v[0];
  }

  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::ParseRFC3339("2026-03-05T14:07:09Z").value());
  std::shared_ptr<Store> store;
  std::unique_ptr<WorkspaceStore> ws;
};

inline const base::Context bg = base::Context::Background();

// Moves a's workspace to b as a sync would: a's export, parsed, merged at b.
inline ImportReport carry(Workspace& from, Workspace& to, const BundleKey* key = nullptr,
                          std::function<bool(std::string_view)> mustWait = {}) {
  const Json wire = from.ws->ExportAccountWorkspace(bg, kAcct, key).value().ToJSON();
  auto parsed = ParseWorkspaceBundle(Json::parse(wire.dump()), kAcct);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return to.ws->ImportAccountWorkspace(bg, kAcct, *parsed, key, std::move(mustWait)).value();
}

inline Company edited(Workspace& w, const std::string& ruc) { return w.store->GetByRUC(w.ctx(), ruc).value(); }

}  // namespace qv::company::workspace_test
