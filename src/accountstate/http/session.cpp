// The desktop's session endpoints: the page's session status (a guest or
// the signed-in account), sign-in, registration and sign-out with local
// accounts, guest workspaces adopted on sign-in, the account's boot sync;
// and the runtime-mode report.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/session_bodies.h"
#include "base/log.h"
#include "base/strings.h"
#include "central/central_client.h"
#include "company/mvp_accounts.h"
#include "company/store.h"
#include "company/workspace_adoption.h"
#include "company/workspace_snapshots.h"
#include "session/manager.h"

namespace qv::accountstate {

using namespace api::kit;
using api::decodeLoginBody;
using api::isLocalDesktopRequest;
using api::readRegistration;
using api::signedInAnswer;

namespace {

using namespace std::chrono_literals;

session::Record guestRecord() {
  session::Record rec;
  rec.Username = "guest";
  rec.IsGuest = true;
  return rec;
}

session::Record accountRecord(std::string_view username) {
  session::Record rec;
  rec.Username = std::string(username);
  return rec;
}

// The company reset after a change of account: no company of the previous
// scope stays active. Results are ignored.
void companyReset(Server& s) {
  (void)s.resetCompanySession();
  s.clearActiveCompanySession();
}

// Makes the local account the workspace's signed-in one. Fails (and starts
// nothing) when the account's key cannot be made.
base::Status beginAccountSession(AccountManager& accounts, const std::string& email, const std::string& password) {
  // The key that seals the account's SUNAT secrets in its bundle lives in
  // memory while the account is signed in.
  if (auto key = company::SetBundleKey(email, password); !key) {
    base::LogError("Clave del espacio de trabajo", key.error());
    return key;
  }
  accountstate::SignedInAccount acct;
  acct.Username = email;
  acct.MachineID = accounts.GetMachineID();
  accounts.StartSession(std::move(acct));
  return base::Ok();
}

}  // namespace

// ----- session status -----

void HandleSession(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  const auto& am = d.accounts;
  const auto& store = d.store;
  const bool desktop = isLocalDesktopRequest(&r);
  const std::string machine = am ? am->GetMachineID() : std::string();

  if (!am || am->IsGuest()) {
    if (desktop) {
      // The companies stored before accounts existed go to the desktop guest.
      // The page still opens; the companies stay where they were.
      if (s.Workspace().ClaimGuestBootSeed() && store)
        base::LogIfFailed(company::AdoptLegacyAdminCompanies(r.ctx, *store, "guest"), "Adoptando empresas locales");
      auto rec = d.sessions->Lookup(r);
      if (!rec || !rec->IsGuest) {
        if (!d.sessions->CreateForRequest(w, &r, true, guestRecord())) {
          respondError(w, base::ErrorKind::kInternal, "No se pudo inicializar el espacio libre");
          return;
        }
      }
    }
    respondJSON(
        w, 200,
        api::SessionStatusAnswer(
            {.Active = true, .GuestMode = true, .MachineID = machine, .Message = std::string(api::kGuestSpaceActive)}));
    return;
  }

  const std::string user = am->CurrentUsername();
  bool active = true;
  if (desktop) {
    auto rec = d.sessions->Lookup(r);
    if (!rec || rec->IsGuest) {
      if (!d.sessions->CreateForRequest(w, &r, true, accountRecord(user))) {
        respondError(w, base::ErrorKind::kInternal, "No se pudo crear la sesión");
        return;
      }
    }
  }
  if (!d.sessions->Lookup(r) && !desktop) active = false;

  api::SessionStatus status{.Active = active, .Authenticated = active, .MachineID = machine, .Username = user};
  if (!base::TrimSpace(user).empty() && store) {
    if (active && desktop) s.ensureDesktopBootSync(r.ctx, user);
    if (auto acct = company::GetMVPAccountByEmail(r.ctx, *store, user)) {
      status.FullName = acct->FullName;
      status.Email = acct->Email;
    }
  }
  respondJSON(w, 200, api::SessionStatusAnswer(status));
}

// ----- sign-in, registration, sign-out -----

void HandleSessionLogin(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeLoginBody(r.body);
  if (!body) {
    respondError(w, body.error());
    return;
  }
  const std::string appMode = isLocalDesktopRequest(&r) ? "desktop" : "web";
  const auto& am = d.accounts;
  const auto& store = d.store;
  constexpr std::string_view kRefused = "Usuario, contraseña o equipo no autorizado";
  if (!store || !am) {
    respondError(w, base::ErrorKind::kUnauthorized, kRefused);
    return;
  }
  auto acct =
      company::AuthenticateMVPAccount(r.ctx, *store, body->username, body->password, am->GetMachineID(), appMode);
  if (!acct) {
    respondError(w, base::ErrorKind::kUnauthorized, kRefused);
    return;
  }
  if (!beginAccountSession(*am, acct->Email, body->password)) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo crear la sesión");
    return;
  }
  // A new session at the change of identity: the window's earlier session
  // ends here rather than lingering until it expires.
  if (!d.sessions->ReplaceForRequest(w, &r, body->remember, accountRecord(acct->Email))) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo crear la sesión");
    return;
  }
  auto adopted = company::AdoptGuestWorkspace(r.ctx, *store, "guest", acct->Email);
  companyReset(s);

  base::Json out = signedInAnswer(acct->Email, acct->FullName, adopted ? *adopted : 0);
  respondJSON(w, 200, out);
}

void HandleSessionRegister(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = readRegistration(r, w);
  if (!body) return;
  const std::string fullName = company::deriveQuickFullName(body->email, body->full_name);
  const auto& am = d.accounts;
  const auto& store = d.store;
  const std::string appMode = isLocalDesktopRequest(&r) ? "desktop" : "web";
  auto acct =
      company::RegisterMVPAccount(r.ctx, *store, fullName, body->email, body->password, am->GetMachineID(), appMode);
  if (!acct) {
    respondError(w, acct.error());
    return;
  }
  if (!beginAccountSession(*am, acct->Email, body->password) ||
      !d.sessions->ReplaceForRequest(w, &r, body->remember, accountRecord(acct->Email))) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo iniciar la sesión");
    return;
  }
  // Rows an earlier account of this address left: the new account still
  // works with them in place, so a failure is only logged.
  base::LogIfFailed(company::WorkspaceStore(store).ClearAccountWorkspace(r.ctx, acct->Email),
                    "Limpiando espacio de trabajo de cuenta nueva");
  auto adopted = company::AdoptGuestWorkspace(r.ctx, *store, "guest", acct->Email);
  companyReset(s);

  base::Json out = signedInAnswer(acct->Email, acct->FullName, adopted ? *adopted : 0);
  out["email"] = acct->Email;
  out["message"] = central::LinkedAccountMessage(d.accounts.get());
  respondJSON(w, 201, out);
}

void HandleSessionLogout(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  // Pending pushes go out (they carry what they need) before the account
  // state forgets the account.
  s.clearTimersAndBootSync();
  const std::string user = base::ToLowerASCII(base::TrimSpace(d.accounts->CurrentUsername()));
  d.accounts->EndSession();
  if (!user.empty()) company::ForgetBundleKey(user);
  companyReset(s);
  if (isLocalDesktopRequest(&r)) {
    // The account's session has ended either way; the page makes a guest
    // session on its next look-up.
    base::LogIfFailed(d.sessions->ReplaceForRequest(w, &r, true, guestRecord()), "Sesión de invitado");
  } else {
    d.sessions->Delete(w, &r);
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["guest_mode"] = true;
  respondJSON(w, 200, out);
}

// ----- runtime mode -----

void HandleAppRuntimeMode(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  std::string version(base::TrimSpace(s.buildInfo().version));
  if (version.empty() || base::EqualFoldASCII(version, "dev")) version = "2.0.0";
  const bool desktop = isLocalDesktopRequest(&r);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["version"] = version;
  out["is_desktop"] = desktop;
  out["platform_mode"] = desktop ? "desktop" : "web";
  out["desktop_priority"] = desktop;
  out["local_execution_only"] = false;
  out["desktop_exclusive_modules"] = base::Json::array({"open_local_folder", "plame_local_exe"});
  out["account_username"] = s.currentAccountUsername();
  out["vps_server_url"] = d.accounts->ServerURL();
  // The address above falls back to a built-in default; this says whether
  // one was really chosen, so the page promises no sync without it.
  out["sync_configured"] = d.accounts && d.accounts->ServerConfigured();
  // Only whether one is configured; the value may hold a password.
  out["postgres_configured"] = d.postgresConfigured;
  out["philosophy"] = "hybrid-web-and-desktop-cloud-sync";
  respondJSON(w, 200, out);
}

bool PostgresConfigured(const std::function<std::string(std::string_view)>& variable) {
  auto blank = [&](std::string_view name) { return base::TrimSpace(variable(name)).empty(); };
  return !blank("DATABASE_URL") || !blank("POSTGRES_DSN");
}

}  // namespace qv::accountstate
