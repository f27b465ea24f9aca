#include <utility>

#include "api/respond.h"
#include "api/server.h"
#include "api/workspace_ops.h"
#include "session/manager.h"

namespace qv::api {

namespace {

constexpr std::string_view kNoSession = "Sesión no iniciada; recargue Quorvane";
constexpr std::string_view kAccountSessionEnded = "Su sesión ha expirado o requiere volver a autenticarse";

// Calls next with the request's context carrying the acting user and the
// owning account. The request object is reused (its body may be large); the
// context is restored afterwards so outer middleware sees what it set.
void callWith(const WorkspaceOps& ops, const net::Handler& next, net::ServerRequest& r, net::ResponseWriter& w,
              std::string_view actor, std::string_view account) {
  base::Context outer = r.ctx;
  r.ctx = ops.ActingAs(outer, actor, account);
  struct Restore {
    net::ServerRequest& r;
    base::Context& ctx;
    ~Restore() { r.ctx = std::move(ctx); }
  } restore{r, outer};
  next(r, w);
}

}  // namespace

net::Handler Server::RequireSession(net::Handler next) {
  return [this, next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    auto rec = svc_.sessionMgr->Lookup(r);
    if (!rec) {
      respondError(w, base::ErrorKind::kUnauthorized, kNoSession);
      return;
    }
    // One read of the account state decides, so a sign-out between two
    // reads cannot hand an account session an empty name.
    const auto account = svc_.ops->CurrentAccount(svc_);
    std::string signed_in = account ? account->username : std::string();
    bool account_signed_in = account && !account->guest && !signed_in.empty();

    if (rec->IsGuest) {
      if (!account_signed_in) {
        std::string name = currentAccountUsername();
        callWith(*svc_.ops, next, r, w, name, name);
        return;
      }
      // A guest page of a workspace where an account has signed in since:
      // the session becomes the account's for the rest of its life.
      rec->IsGuest = false;
      rec->Username = signed_in;
      svc_.sessionMgr->UpdateRecord(&r, *rec);
    }
    if (!account_signed_in) {
      respondError(w, base::ErrorKind::kUnauthorized, kAccountSessionEnded);
      return;
    }
    callWith(*svc_.ops, next, r, w, signed_in, currentAccountUsername());
  };
}

}  // namespace qv::api
