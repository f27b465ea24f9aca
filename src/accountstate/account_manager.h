#pragma once
// The account state of one workspace: who is signed in (or that it is a
// guest's), the machine identifier, the address of the device behind the
// current request, and how the maker's central server is reached. It lives
// in memory only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/hosts.h"
#include "net/http_client.h"

namespace qv::accountstate {

// 32 zeros: the machine identifier of a workspace that has none yet.
inline constexpr std::string_view kPlaceholderMachineID = "00000000000000000000000000000000";

// The central server used when none is configured.
inline constexpr std::string_view kDefaultCentralServerURL = net::DefaultHostURL(net::Host::kCentral);
// The central server someone chose: the flag when not blank, else the
// hosts table's when its variable (QUORVANE_CENTRAL_URL) set it, else empty.
std::string CentralServerAddress(std::string_view flag, const net::Hosts& hosts);

// Each central-server request is limited to this, in all.
inline constexpr std::chrono::seconds kCentralTimeout{8};

struct SignedInAccount {
  std::string Username;   // as sign-in gave it
  std::string Token;      // central-server access token; empty when none
  std::string MachineID;  // identifier the session was opened under; may be blank
};

// Checks a central-server base address: an absolute https address without
// user information, query, fragment or path beyond "/"; http only for the
// hosts "localhost", "127.0.0.1" and "::1".
base::Status validateServerURL(std::string_view address);

// Sentinel of a refused redirect from the central server.
const base::Error& ErrRedirectRefused();
// Sentinels of validateServerURL: "dirección del servidor inválida" and
// "el servidor requiere HTTPS".
const base::Error& ErrInvalidServerAddress();
const base::Error& ErrHTTPSRequired();

class AccountManager {
 public:
  // Use NewAccountManager.
  AccountManager(std::string server_url, std::string machine_id, std::shared_ptr<net::HttpClient> client,
                 bool server_configured);

  // Validates and stores a new central-server address; a changed address
  // signs the current account out. The address then counts as configured.
  base::Status ConfigureServer(std::string_view address);

  std::string ServerURL() const;
  // True when the central server was chosen by the user or the
  // distribution (--license-server, QUORVANE_CENTRAL_URL), false when it
  // is the compiled-in default nobody chose.
  bool ServerConfigured() const;
  std::string GetMachineID() const;
  void SetMachineID(std::string_view id);
  std::string ClientIP() const;
  void SetClientIP(std::string_view address);

  void StartSession(SignedInAccount account);
  void EndSession();
  std::string CurrentUsername() const;
  bool IsGuest() const;
  // The account's token (empty without one) and the machine identifier,
  // read together.
  std::pair<std::string, std::string> UpdateIdentity() const;

  // The central-server client: 8 seconds per request, no redirects followed.
  net::HttpClient& Client() const { return *client_; }
  // Sends a request through the client; a redirect answer is an error.
  base::Result<net::Response> Do(const base::Context& ctx, const net::Request& req) const;

 private:
  mutable base::SharedMutex mu_;
  std::string server_url_ QV_GUARDED_BY(mu_);
  bool server_configured_ QV_GUARDED_BY(mu_) = false;
  std::string machine_id_ QV_GUARDED_BY(mu_);
  std::string client_ip_ QV_GUARDED_BY(mu_);
  std::optional<SignedInAccount> account_ QV_GUARDED_BY(mu_);
  std::shared_ptr<net::HttpClient> client_;
};

// A guest workspace's state. The address is trimmed of blanks and trailing
// "/" (not validated); empty means the default central server, not
// configured (start-up hands CentralServerAddress). An empty machine
// identifier becomes the placeholder.
std::shared_ptr<AccountManager> NewAccountManager(std::string_view address, std::string_view machine_id);

}  // namespace qv::accountstate
