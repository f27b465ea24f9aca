// Keeps the composed route table honest against the full list of API
// paths: every registered path is in the list with its access, every path
// of a subsystem that exists is registered, and the session guard stands in
// front of exactly the "session" paths.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "accountstate/account_manager.h"
#include "api/routes/api_routes.h"
#include "api/server.h"
#include "base/json.h"
#include "platform/environment.h"
#include "session/manager.h"
#include "support/api_test_rig.h"
#include "workspace/service_ops.h"

#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

// Tells which paths must be bound already: RegisteredPathsMatchTheListAndTheBuiltSubsystems
// demands the paths of a subsystem once it stands in kBuilt.
enum Sub { kCore, kAccounts, kDocs, kDownloads, kSire, kTaxes, kAudits, kReceipts, kBooks };
// kSession paths must answer a request without a valid session with the guard's 401; kPublic paths
// must not.
enum Acc { kPublic, kSession };

// One line of the expected API. The list is written by hand and not derived from the route groups,
// so a change on either side shows up as a difference.
struct Ref {
  const char* path;
  Acc access;
  Sub subsystem;
};

// Every path of the API, by the subsystem that answers it.
const Ref kReference[] = {
    {"/api/app/info", kPublic, kCore},
    {"/api/companies", kSession, kCore},
    {"/api/companies/select", kSession, kCore},
    {"/api/companies/token", kSession, kCore},
    {"/api/companies/declaration-status", kSession, kCore},
    {"/api/companies/exercises", kSession, kCore},
    {"/api/companies/delete", kSession, kCore},
    {"/api/companies/delete-multiple", kSession, kCore},
    {"/api/tax-calendar/refresh", kSession, kCore},
    {"/api/auth/token", kSession, kCore},
    {"/api/auth/status", kSession, kCore},

    {"/api/session", kPublic, kAccounts},
    {"/api/session/login", kPublic, kAccounts},
    {"/api/session/register", kPublic, kAccounts},
    {"/api/session/logout", kPublic, kAccounts},
    {"/api/mvp/telemetry", kPublic, kAccounts},
    {"/api/mvp/analytics", kSession, kAccounts},
    {"/api/support/reports", kSession, kAccounts},
    {"/api/app/open-external", kSession, kAccounts},
    {"/api/workspace/snapshots", kSession, kAccounts},
    {"/api/workspace/views", kSession, kAccounts},
    {"/api/workspace/sync", kSession, kAccounts},
    {"/api/workspace/sync/status", kSession, kAccounts},
    {"/api/workspace/sync/report", kSession, kAccounts},
    {"/api/workspace/mode", kPublic, kAccounts},
    {"/api/app/mode", kPublic, kAccounts},

    {"/api/pdf/consolidate", kSession, kDocs},

    {"/api/excel/upload", kSession, kDownloads},
    {"/api/excel/template", kSession, kDownloads},
    {"/api/download/start", kSession, kDownloads},
    {"/api/download/item", kSession, kDownloads},
    {"/api/download/status", kSession, kDownloads},
    {"/api/download/events", kSession, kDownloads},
    {"/api/download/cancel", kSession, kDownloads},
    {"/api/files/open-folder", kSession, kDownloads},
    {"/api/files/download-zip", kSession, kDownloads},
    {"/api/files/view", kSession, kDownloads},
    {"/api/files/xml-preview", kSession, kDownloads},
    {"/api/archive/tree", kSession, kDownloads},
    {"/api/archive/files", kSession, kDownloads},
    {"/api/archive/open", kSession, kDownloads},
    {"/api/archive/zip", kSession, kDownloads},

    {"/api/sire/proposal/download", kSession, kSire},
    {"/api/sire/period-status", kSession, kSire},
    {"/api/sire/period-state", kSession, kSire},
    {"/api/sire/draft", kSession, kSire},
    {"/api/sire/draft/voucher", kSession, kSire},
    {"/api/sire/replacement", kSession, kSire},
    {"/api/sire/adjustment", kSession, kSire},
    {"/api/sire/rce/register-preliminary", kSession, kSire},
    {"/api/sire/proposal/accept", kSession, kSire},
    {"/api/sire/preliminary/register", kSession, kSire},
    {"/api/sire/preliminaries", kSession, kSire},
    {"/api/sire/tickets", kSession, kSire},
    {"/api/sire/summary", kSession, kSire},
    {"/api/sire/stage2/operations", kSession, kSire},
    {"/api/sire/tus/upload", kSession, kSire},
    {"/api/sire/adjustments/manage", kSession, kSire},
    {"/api/sire/reports", kSession, kSire},
    {"/api/sire/capabilities", kSession, kSire},

    {"/api/taxes/preliminar", kSession, kTaxes},
    {"/api/taxes/recalculate", kSession, kTaxes},
    {"/api/taxes/upload-pdt", kSession, kTaxes},
    {"/api/taxes/upload-payment", kSession, kTaxes},
    {"/api/taxes/reconcile", kSession, kTaxes},
    {"/api/taxes/records", kSession, kTaxes},
    {"/api/taxes/version", kSession, kTaxes},
    {"/api/taxes/payment-link", kSession, kTaxes},
    {"/api/taxes/export/excel", kSession, kTaxes},
    {"/api/taxes/export/pdf", kSession, kTaxes},
    {"/api/taxes/whatsapp", kSession, kTaxes},
    {"/api/rer/closure", kSession, kTaxes},
    {"/api/rer/obligation", kSession, kTaxes},
    {"/api/rer/limits", kSession, kTaxes},
    {"/api/rer/close", kSession, kTaxes},
    {"/api/rer/evidence", kSession, kTaxes},
    {"/api/rer/events", kSession, kTaxes},
    {"/api/rer/export", kSession, kTaxes},
    {"/api/rer/verify-bundle", kSession, kTaxes},

    {"/api/sire/validate-tc", kSession, kAudits},
    {"/api/sire/validate-cpe", kSession, kAudits},
    {"/api/sire/validate-ssco", kSession, kAudits},
    {"/api/sire/ssco/refresh", kSession, kAudits},
    {"/api/sire/cuadre/detect", kSession, kAudits},
    {"/api/sire/correlativos/detect", kSession, kAudits},
    {"/api/importaciones/search", kSession, kAudits},
    {"/api/consulta/documento", kSession, kAudits},
    {"/api/consulta-ruc", kSession, kAudits},
    {"/api/buen-contribuyente/check", kSession, kAudits},
    {"/api/sunat/shortcuts", kPublic, kAudits},
    {"/api/sunat/status-check", kSession, kAudits},

    {"/api/rxh/import", kSession, kReceipts},
    {"/api/rxh/search", kSession, kReceipts},
    {"/api/rxh/concepts", kSession, kReceipts},
    {"/api/rxh/export-excel", kSession, kReceipts},
    {"/api/rxh/template", kSession, kReceipts},
    {"/api/rxh/check-existing", kSession, kReceipts},
    {"/api/rxh/zip", kSession, kReceipts},
    {"/api/gre/search", kSession, kReceipts},
    {"/api/gre/download-xml", kSession, kReceipts},

    {"/api/taxcalc/catalogos", kSession, kBooks},
    {"/api/taxcalc/parametros", kSession, kBooks},
    {"/api/taxcalc/calculate", kSession, kBooks},
    {"/api/detracciones/catalogos", kSession, kBooks},
    {"/api/detracciones/evaluate", kSession, kBooks},
    {"/api/detracciones/batch", kSession, kBooks},
    {"/api/beneficiario-final/evaluate", kSession, kBooks},
    {"/api/beneficiario-final/export", kSession, kBooks},
    {"/api/libro-diario/generate", kSession, kBooks},
    {"/api/sire/nodom/export", kSession, kBooks},
    {"/api/plame/status", kSession, kBooks},
    {"/api/plame/launch", kSession, kBooks},
    {"/api/plame/generate", kSession, kBooks},
    {"/api/combustible/report", kSession, kBooks},
    {"/api/kardex/calculate", kSession, kBooks},
};

// The subsystems whose handlers all exist: each of their paths must be
// bound. A subsystem is added here once its last route is in the table.
const std::set<Sub> kBuilt = {kCore, kAccounts, kDocs, kReceipts};

// Every test gets a freshly composed table. Requests go straight into the mux, without a socket,
// and the answer is read from the writer.
class RoutesTest : public ::testing::Test {
 protected:
  // A workspace with every service start-up builds, the hosts as the test
  // environment sets them (every one at loopback).
  void SetUp() override { ASSERT_TRUE(ComposeRoutes(server_, ApiRouteGroups(), mux_)); }

  // Sends one request as a local browser would, from a loopback address and to a loopback host.
  // With an empty cookie no Cookie header is added at all, which is the case of a first visit.
  net::ResponseWriter serve(const std::string& method, const std::string& path, const std::string& cookie = "") {
    net::ServerRequest r;
    r.method = method;
    r.path = path;
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1:5050";
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    net::ResponseWriter w;
    mux_.Serve(r, w);
    return w;
  }

  // Recognises the guard's own refusal by status and text together. A 401 that a handler gives for
  // its own reasons has other words and is not taken for the guard.
  static bool isNoSession(const net::ResponseWriter& w) {
    if (w.status() != 401) return false;
    auto j = base::ParseJSON(w.body());
    // The defaults are chosen to fail: a body without success counts as true and one without error
    // as empty, so neither passes for the refusal. A body that is not JSON ends at the first
    // operand.
    return j && j->value("success", true) == false && j->value("error", "") == "Sesión no iniciada; recargue Quorvane";
  }

  // Members are built in the order they are declared, and the two below read from the rig, so it
  // has to stay first.
  testrig::Rig rig_{{.calendar = false}};
  // Kept at hand so that a test can open a session which the guard of the composed routes then
  // accepts.
  std::shared_ptr<session::Manager> sessions_ = rig_.sessions;
  Server server_{rig_.services,
                 BuildInfo{"2.0.15", "2026-12-01T05:03:47Z", "Quorvane", "Quorvane · De contadores para contadores"}};
  // Declared after the server so that it is destroyed before it; the routes bound in it were built
  // from that server.
  net::Mux mux_;
};

// Checks the list against itself, before the other tests lean on it: no path twice, and the totals
// as agreed. A new path means a new line above and a new total here.
TEST_F(RoutesTest, ReferenceListIsTheWholeApi) {
  std::set<std::string> paths;
  int publics = 0;
  for (const auto& ref : kReference) {
    // insert() reports false in second when the path was there already, so the message names the
    // double entry.
    EXPECT_TRUE(paths.insert(ref.path).second) << ref.path;
    // The comparison adds 1 for a public path and 0 for a session one.
    publics += ref.access == kPublic;
  }
  // Together with the count of public paths this leaves 115 - 9 = 106 behind the session guard.
  // Making a path public by accident in the list changes the second number.
  EXPECT_EQ(paths.size(), 115u);
  EXPECT_EQ(publics, 9);
}

// The comparison runs both ways, though not with equal force: a registered path must be in the
// list, while a listed path may be absent as long as its subsystem is not in kBuilt.
TEST_F(RoutesTest, RegisteredPathsMatchTheListAndTheBuiltSubsystems) {
  std::map<std::string, const Ref*> by_path;
  for (const auto& ref : kReference) by_path[ref.path] = &ref;

  auto registered = mux_.Patterns();
  for (const auto& p : registered) {
    auto it = by_path.find(p);
    // An EXPECT, so that all the unknown paths are named in one run.
    EXPECT_NE(it, by_path.end()) << "registered path outside the API list: " << p;
  }
  std::set<std::string> reg(registered.begin(), registered.end());
  for (const auto& ref : kReference) {
    // A path of another subsystem that is missing passes here without a word; adding the subsystem
    // to kBuilt is what turns its absence into a failure.
    if (kBuilt.contains(ref.subsystem)) {
      EXPECT_TRUE(reg.contains(ref.path)) << "missing route " << ref.path;
    }
  }
}

// Goes through the bound paths and asks the list what access each should have, so the guard is
// tested on the real table.
TEST_F(RoutesTest, GuardStandsInFrontOfExactlyTheSessionPaths) {
  for (const auto& p : mux_.Patterns()) {
    const Ref* ref = nullptr;
    for (const auto& r : kReference)
      if (p == r.path) ref = &r;
    // A path outside the list has no expected access, and ref is used below, so the test stops
    // here.
    ASSERT_NE(ref, nullptr) << p;
    // The guard stands ahead of the check of the method: even a method the route does not take
    // must get the 401, not a 405 that would tell a stranger about the route.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      // No cookie, a cookie without a value and one with an unknown id must be treated alike. With
      // the five methods this makes 15 requests for a path.
      for (const std::string cookie : {"", "quorvane_session=", "quorvane_session=desconocida"}) {
        auto w = serve(method, p, cookie);
        if (ref->access == kSession) {
          EXPECT_TRUE(isNoSession(w)) << method << " " << p << " answered " << w.status() << " " << w.body();
        } else {
          // A public path may answer with whatever it likes here, 405 or 400 included; it just may
          // not ask for a session.
          EXPECT_FALSE(isNoSession(w)) << method << " " << p;
        }
      }
    }
  }
}

TEST_F(RoutesTest, PathsAreExact) {
  // A trailing slash, a prefix or a longer path is another path.
  for (const char* p : {"/api/companies/", "/api/companie", "/api/companies/x", "/api/app/info/"}) {
    auto w = serve("GET", p);
    // These requests carry no cookie and still get 404 instead of 401, so a path that is not bound
    // does not reach the guard.
    EXPECT_EQ(w.status(), 404) << p;
  }
  auto info = serve("GET", "/api/app/info");
  EXPECT_EQ(info.status(), 200);
  // Compared byte for byte: the order of the members, the UTF-8 text left unescaped and the
  // closing line break are all part of the answer. The values are those given to server_.
  EXPECT_EQ(info.body(),
            "{\"version\":\"2.0.15\",\"built_at\":\"2026-12-01T05:03:47Z\",\"company\":\"Quorvane\","
            "\"author\":\"Quorvane · De contadores para contadores\"}\n");
  auto wrong = serve("POST", "/api/app/info");
  EXPECT_EQ(wrong.status(), 405);
  // This envelope has error before success, the reverse of the order in which one would tell it.
  EXPECT_EQ(wrong.body(), "{\"error\":\"Método no permitido\",\"success\":false}\n");
}

// A new subsystem brings a group of its own; the composition refuses a path
// two groups share and a path that is not exact, binding nothing then.
TEST_F(RoutesTest, ComposeAddsGroupsAndRefusesBadPaths) {
  // Makes a group with a single route that answers 204. The path and the guard are captured by
  // value because the builder runs later, inside ComposeRoutes, when the arguments of this call
  // are gone.
  auto group = [](std::string name, std::string path, Guard guard) {
    return RouteGroup{name, [path, guard](Server&) {
                        return std::vector<Route>{
                            {path, [](net::ServerRequest&, net::ResponseWriter& w) { w.WriteHeader(204); }, guard}};
                      }};
  };
  std::vector<RouteGroup> groups = ApiRouteGroups();
  groups.push_back(group("prueba", "/api/prueba/grupo-nuevo", Guard::kSession));
  groups.push_back(group("abierta", "/api/prueba/abierta", Guard::kPublic));
  net::Mux mux;
  // A table of its own: mux_ was filled in SetUp and is left as it is.
  ASSERT_TRUE(ComposeRoutes(server_, groups, mux));
  net::ServerRequest r;
  r.method = "POST";
  r.path = "/api/prueba/grupo-nuevo";
  net::ResponseWriter w;
  mux.Serve(r, w);
  // The new path is in no list, and yet it is guarded: the protection comes from the Guard given
  // with the route. The 204 of the public one shows that its handler was reached.
  EXPECT_TRUE(isNoSession(w)) << w.status();
  r.path = "/api/prueba/abierta";
  // A new writer for the second answer, since the first one still holds the 401.
  net::ResponseWriter open;
  mux.Serve(r, open);
  EXPECT_EQ(open.status(), 204);

  // One group for each rule: a path another group has, a path with a slash at the end, and a path
  // that is not below /api/.
  for (const auto& bad : {group("copia", "/api/companies", Guard::kSession), group("barra", "/api/x/", Guard::kPublic),
                          group("fuera", "/healthz", Guard::kPublic)}) {
    std::vector<RouteGroup> withBad = ApiRouteGroups();
    withBad.push_back(bad);
    net::Mux other;
    auto st = ComposeRoutes(server_, withBad, other);
    EXPECT_FALSE(st) << bad.name;
    // The bad group is the last of the list, and even so the good ones before it must not be
    // bound: the composition takes the whole list or none of it.
    EXPECT_TRUE(other.Patterns().empty()) << bad.name;
  }
}

// A group built without a service it requires is a fault of the wiring:
// the composition refuses it, naming the group and the service, and binds
// nothing.
TEST_F(RoutesTest, ComposeRefusesAGroupWithoutAServiceItRequires) {
  // Several groups may need the service that is dropped, and the message names one that comes
  // early in the list. Without taxes it is the tax group and not the RER group after it, so a
  // change in the order of the groups can change these texts.
  for (auto [drop, refusal] : std::vector<std::pair<std::function<void(ServerServices&)>, std::string>>{
           {[](ServerServices& s) { s.companyStore = nullptr; }, "grupo empresas: falta el servicio companyStore"},
           {[](ServerServices& s) { s.Shared.taxes = nullptr; },
            "grupo liquidación tributaria: falta el servicio taxes"},
           {[](ServerServices& s) { s.Shared.sireDrafts = nullptr; }, "grupo descargas: falta el servicio sireDrafts"},
       }) {
    // A copy, so that the service taken away is missing for this round alone and the rig stays
    // whole for the next.
    ServerServices svc = rig_.services;
    drop(svc);
    Server bare(svc, BuildInfo{});
    net::Mux mux;
    auto st = ComposeRoutes(bare, ApiRouteGroups(), mux);
    // Fatal, because error() may be asked only of a result that failed.
    ASSERT_FALSE(st) << refusal;
    EXPECT_EQ(st.error().message(), refusal);
    EXPECT_TRUE(mux.Patterns().empty()) << refusal;
  }
}

// The counterpart of the guard test: with a real session the request has to get past the guard.
TEST_F(RoutesTest, SessionRoutesReachTheirHandlerWithASession) {
  // This writer stands for the answer to a sign-in; what the test needs from it is the Set-Cookie
  // header.
  net::ResponseWriter issued;
  ASSERT_TRUE(sessions_->CreateForRequest(issued, nullptr, false, {.Username = "guest", .IsGuest = true}));
  std::string set_cookie = issued.GetHeader("Set-Cookie");
  // Cuts the header at the first semicolon. What is left is the name and value that a browser
  // sends back, without the attributes that follow them.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // A wrong method passes the guard and is refused by the handler itself.
  auto w = serve("DELETE", "/api/companies", cookie);
  // The 405 is the proof: the guard would have answered 401, so this refusal comes from behind it.
  EXPECT_EQ(w.status(), 405) << w.body();
  EXPECT_EQ(w.body(), "{\"error\":\"Método no permitido\",\"success\":false}\n");
}

}  // namespace
}  // namespace qv::api
