// The session guard through the real session store: sessions are issued by
// the store and carried by their cookie, as a browser does.

#include <gtest/gtest.h>

#include "accountstate/account_manager.h"
#include "api/server.h"
#include "audit/actor.h"
#include "base/json.h"
#include "company/account.h"
#include "session/manager.h"
#include "workspace/service_ops.h"

#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

using namespace std::chrono_literals;

// What the probe handler found in the request it was given. The values stay from one run to the
// next: calls adds up over a whole test, and a refused request leaves the earlier actor, account
// and body in place.
struct Seen {
  int calls = 0;
  std::string actor;
  std::string account;
  std::string body;
};

class GuardTest : public ::testing::Test {
 protected:
  // A request carrying the cookie of a new session of rec.
  net::ServerRequest sessionRequest(session::Record rec) {
    net::ResponseWriter w;
    EXPECT_TRUE(sessions_->CreateForRequest(w, nullptr, false, std::move(rec)));
    std::string set_cookie = w.GetHeader("Set-Cookie");
    net::ServerRequest r = plainRequest();
    // A browser sends back only the name and value, so the attributes are cut:
    // "quorvane_session=abc; Path=/" gives "quorvane_session=abc". Without a ";" the whole text is
    // kept.
    r.headers.emplace_back("Cookie", set_cookie.substr(0, set_cookie.find(';')));
    return r;
  }
  static net::ServerRequest plainRequest() {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/companies/select";
    r.remote_addr = "127.0.0.1:40000";
    r.body = R"({"id": 7})";
    return r;
  }

  // Runs the guard of server s in front of a probe handler.
  net::ResponseWriter run(Server& s, net::ServerRequest& r) {
    net::ResponseWriter w;
    // The probe reads the context of the request it receives, not of r: the guard's actor and
    // account are found only there. Its 204 tells a passed request from a refused one.
    s.RequireSession([this](net::ServerRequest& req, net::ResponseWriter& rw) {
      ++seen_.calls;
      seen_.actor = audit::Actor(req.ctx);
      seen_.account = company::AccountFromContext(req.ctx);
      seen_.body = req.body;
      rw.WriteHeader(204);
    })(r, w);
    return w;
  }

  static void expect401(const net::ResponseWriter& w, std::string_view text) {
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
    auto j = base::ParseJSON(w.body());
    // Stops this helper before an empty result is dereferenced; the calling test still goes on.
    ASSERT_TRUE(j) << w.body();
    EXPECT_EQ((*j)["success"], false);
    EXPECT_EQ((*j)["error"], text);
  }

  // Declared before sessions_, which takes it when it is built. Sharing it lets a test move
  // session time without waiting.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<session::Manager> sessions_ = std::make_shared<session::Manager>(clock_);
  std::shared_ptr<accountstate::AccountManager> am_ = accountstate::NewAccountManager("", "");
  Seen seen_;
};

TEST_F(GuardTest, NoLiveSessionNeverReachesTheHandler) {
  Server s(workspace::WithOps(ServerServices{.accountMgr = am_, .sessionMgr = sessions_}), BuildInfo{});
  net::ServerRequest expiring = sessionRequest({.Username = "guest", .IsGuest = true});
  // The session is issued first and the clock moved after, so its cookie is well formed but its
  // time is over.
  clock_->Advance(12h + 1s);

  // Four ways to have no live session: no cookie, an empty value, an id the store did not issue,
  // and an expired session. They must all get the same answer.
  std::vector<net::ServerRequest> requests(4, plainRequest());
  requests[1].headers.emplace_back("Cookie", "quorvane_session=");
  requests[2].headers.emplace_back("Cookie", "quorvane_session=abcdef");
  requests[3] = expiring;
  for (auto& r : requests) {
    auto w = run(s, r);
    expect401(w, "Sesión no iniciada; recargue Quorvane");
  }
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(GuardTest, GuestSessionsActAsTheWorkspaceGuest) {
  Server desktop(workspace::WithOps(ServerServices{.accountMgr = am_, .sessionMgr = sessions_}), BuildInfo{});
  net::ServerRequest r = sessionRequest({.Username = "guest", .IsGuest = true});
  base::Context before = r.ctx;
  EXPECT_EQ(run(desktop, r).status(), 204);
  EXPECT_EQ(seen_.actor, "guest");
  EXPECT_EQ(seen_.account, "guest");
  EXPECT_EQ(seen_.body, R"({"id": 7})");
  // The caller's request keeps its own context.
  EXPECT_EQ(audit::Actor(r.ctx), "SESION_EMPRESA");

  Server tenant(workspace::WithOps(
                    ServerServices{.accountMgr = accountstate::NewAccountManager("", ""), .sessionMgr = sessions_}),
                BuildInfo{});
  // The override is given in mixed case and must come out in lower case, as actor and as account.
  // The cookie is the one used above, since both servers share the session store.
  tenant.SetGuestAccountOverride("guest:Dev-9");
  EXPECT_EQ(run(tenant, r).status(), 204);
  EXPECT_EQ(seen_.actor, "guest:dev-9");
  EXPECT_EQ(seen_.account, "guest:dev-9");
}

TEST_F(GuardTest, GuestSessionBecomesTheSignedInAccounts) {
  Server s(workspace::WithOps(ServerServices{.accountMgr = am_, .sessionMgr = sessions_}), BuildInfo{});
  net::ServerRequest r = sessionRequest({.Username = "guest", .IsGuest = true});
  // The sign-in comes after the cookie was issued, so the request still carries a guest session.
  // The actor keeps the name as typed, while the account is in lower case.
  am_->StartSession({.Username = "Ana@Estudio.PE"});

  EXPECT_EQ(run(s, r).status(), 204);
  EXPECT_EQ(seen_.actor, "Ana@Estudio.PE");
  EXPECT_EQ(seen_.account, "ana@estudio.pe");
  // The same cookie now finds an account record: the session was changed in the store, and the
  // browser needs no new cookie.
  auto rec = sessions_->Lookup(r);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->IsGuest);
  EXPECT_EQ(rec->Username, "ana@estudio.pe");

  // Signed out: the account session is refused, and kept.
  am_->EndSession();
  auto w = run(s, r);
  expect401(w, "Su sesión ha expirado o requiere volver a autenticarse");
  // Still 1 from the first run, so the refused request did not reach the probe.
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_TRUE(sessions_->Lookup(r));

  // Signing in again lets it through as the new account.
  am_->StartSession({.Username = "luis@x.pe"});
  EXPECT_EQ(run(s, r).status(), 204);
  EXPECT_EQ(seen_.actor, "luis@x.pe");
  EXPECT_EQ(seen_.account, "luis@x.pe");
}

TEST_F(GuardTest, WithoutAccountStateOnlyGuestsPass) {
  // With no accountMgr given, a guest session passes and acts as "admin".
  Server s(workspace::WithOps(ServerServices{.sessionMgr = sessions_}), BuildInfo{});
  net::ServerRequest guest = sessionRequest({.Username = "guest", .IsGuest = true});
  EXPECT_EQ(run(s, guest).status(), 204);
  EXPECT_EQ(seen_.actor, "admin");
  EXPECT_EQ(seen_.account, "admin");

  net::ServerRequest account = sessionRequest({.Username = "ana@x.pe"});
  // This session is live, so the refusal asks for a new sign-in instead of saying that no session
  // was started.
  expect401(run(s, account), "Su sesión ha expirado o requiere volver a autenticarse");
  EXPECT_EQ(seen_.calls, 1);
}

}  // namespace
}  // namespace qv::api
