/*
 * Holds a workspace's mutable state behind one reader-writer lock and sends requests to the
 * central server. Getters return copies taken under the lock, so callers hold nothing that a later
 * change could invalidate. Whatever alters the account and the machine identifier together does so
 * under a single write lock, which lets UpdateIdentity return a matching pair. The start-up
 * address is merely trimmed, while ConfigureServer validates before it stores. Do takes no lock,
 * because the client is set at construction and not replaced, so a slow request does not hold up
 * the other methods.
 */
#include "accountstate/account_manager.h"

#include "base/strings.h"
#include "net/hosts.h"
#include "net/url.h"

namespace qv::accountstate {

std::string CentralServerAddress(std::string_view flag, const net::Hosts& hosts) {
  // Blankness is tested on a trimmed copy, but the flag is returned as given; NewAccountManager
  // does the trimming.
  if (!base::TrimSpace(flag).empty()) return std::string(flag);
  return hosts.Overridden(net::Host::kCentral) ? hosts.URL(net::Host::kCentral) : std::string();
}

const base::Error& ErrInvalidServerAddress() {
  // A single shared instance, created on first use, which callers can match errors against.
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "dirección del servidor inválida");
  return e;
}
const base::Error& ErrHTTPSRequired() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "el servidor requiere HTTPS");
  return e;
}
const base::Error& ErrRedirectRefused() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kUnavailable,
                                                     "el servidor central respondió con una redirección no permitida");
  return e;
}

base::Status validateServerURL(std::string_view address) {
  auto u = net::ParseURL(address);
  if (!u) return base::Fail(ErrInvalidServerAddress());
  std::string host = u->Hostname();
  if (host.empty()) return base::Fail(ErrInvalidServerAddress());
  if (u->hasUserinfo || !u->query.empty() || !u->fragment.empty() || !(u->path.empty() || u->path == "/")) {
    return base::Fail(ErrInvalidServerAddress());
  }
  if (u->scheme == "https") return base::Ok();
  // Plain HTTP only to this machine, named exactly so.
  if (u->scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return base::Ok();
  return base::Fail(ErrHTTPSRequired());
}

AccountManager::AccountManager(std::string server_url, std::string machine_id, std::shared_ptr<net::HttpClient> client,
                               bool server_configured)
    : server_url_(std::move(server_url)),
      server_configured_(server_configured),
      machine_id_(std::move(machine_id)),
      client_(std::move(client)) {}

std::shared_ptr<AccountManager> NewAccountManager(std::string_view address, std::string_view machine_id) {
  std::string url(base::TrimRight(base::TrimSpace(address), '/'));
  // Must be read before the default is filled in, or the default would count as configured too.
  const bool configured = !url.empty();
  if (url.empty()) url = std::string(kDefaultCentralServerURL);
  std::string id(machine_id);
  if (id.empty()) id = std::string(kPlaceholderMachineID);
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCentralTimeout);
  // With following turned off, a redirect answer comes back to Do, which refuses it.
  opts.follow_redirects = false;
  auto client = std::make_shared<net::HttpClient>(opts);
  return std::make_shared<AccountManager>(std::move(url), std::move(id), std::move(client), configured);
}

base::Status AccountManager::ConfigureServer(std::string_view address) {
  std::string url(base::TrimRight(address, '/'));
  // Validation runs before the lock and before any change, so a refused address leaves the address
  // and the session as they were.
  QV_TRY(validateServerURL(url));
  base::WriterLock lock(mu_);
  // Without this, a token obtained under the old address would stay in use with the new one. The
  // comparison is by exact text and must precede the move below.
  if (url != server_url_ && account_) account_.reset();
  server_url_ = std::move(url);
  server_configured_ = true;
  return base::Ok();
}

std::string AccountManager::ServerURL() const {
  base::ReaderLock lock(mu_);
  return server_url_;
}

bool AccountManager::ServerConfigured() const {
  base::ReaderLock lock(mu_);
  return server_configured_;
}

std::string AccountManager::GetMachineID() const {
  base::ReaderLock lock(mu_);
  return machine_id_;
}

void AccountManager::SetMachineID(std::string_view id) {
  std::string trimmed(base::TrimSpace(id));
  // A blank identifier is ignored, so this method cannot clear the one in place.
  if (trimmed.empty()) return;
  base::WriterLock lock(mu_);
  machine_id_ = trimmed;
  // The session's copy is kept equal to the workspace's; the move comes last because trimmed was
  // still needed above.
  if (account_) account_->MachineID = std::move(trimmed);
}

std::string AccountManager::ClientIP() const {
  base::ReaderLock lock(mu_);
  return client_ip_;
}

// Unlike SetMachineID, a blank value is stored and so clears the address.
void AccountManager::SetClientIP(std::string_view address) {
  std::string trimmed(base::TrimSpace(address));
  base::WriterLock lock(mu_);
  client_ip_ = std::move(trimmed);
}

// Replaces any session already open. The session's identifier wins and becomes the workspace's; if
// it is blank, the account takes the workspace's instead.
void AccountManager::StartSession(SignedInAccount account) {
  std::string id(base::TrimSpace(account.MachineID));
  base::WriterLock lock(mu_);
  if (!id.empty()) {
    machine_id_ = id;
    account.MachineID = std::move(id);
  } else {
    account.MachineID = machine_id_;
  }
  account_ = std::move(account);
}

void AccountManager::EndSession() {
  base::WriterLock lock(mu_);
  // The machine identifier and the client address stay as they are.
  account_.reset();
}

std::string AccountManager::CurrentUsername() const {
  base::ReaderLock lock(mu_);
  return account_ ? account_->Username : std::string();
}

bool AccountManager::IsGuest() const {
  base::ReaderLock lock(mu_);
  return !account_.has_value();
}

std::pair<std::string, std::string> AccountManager::UpdateIdentity() const {
  base::ReaderLock lock(mu_);
  return {account_ ? account_->Token : std::string(), machine_id_};
}

base::Result<net::Response> AccountManager::Do(const base::Context& ctx, const net::Request& req) const {
  auto res = client_->Do(ctx, req);
  if (!res) return res;
  switch (res->status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // A redirect status without a Location is passed on as an ordinary response, as is any other
      // status.
      if (!res->Header("Location").empty()) {
        // Wrapping adds the status to the message and still lets callers match the sentinel with
        // Is.
        return base::Fail(base::Wrap(ErrRedirectRefused(), "HTTP " + std::to_string(res->status)));
      }
      break;
    default:
      break;
  }
  return res;
}

}  // namespace qv::accountstate
