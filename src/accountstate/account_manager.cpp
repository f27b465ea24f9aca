#include "accountstate/account_manager.h"

#include <mutex>

#include "base/strings.h"

namespace qv::accountstate {
namespace {

constexpr std::string_view kInvalidAddress = "dirección del servidor inválida";
constexpr std::string_view kHTTPSRequired = "el servidor requiere HTTPS";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Decodes %XY escapes; false on a malformed escape. In a host only escapes of
// non-ASCII bytes (and %25 in an IPv6 zone) are allowed, and characters that
// may not appear in a host name are refused.
bool unescape(std::string_view s, bool host, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !isLetter(c) && !isDigit(c)) {
      static constexpr std::string_view kHostPunct = "-_.~!$&'()*+,;=:[]<>\"";
      if (kHostPunct.find(c) == std::string_view::npos) return false;
    }
    out.push_back(c);
  }
  return true;
}

struct ParsedURL {
  std::string scheme;  // lower-cased
  bool has_user = false;
  std::string host;    // with port and brackets
  std::string path;
  std::string query;
  std::string fragment;
};

// Parses an absolute URL the way the standard URL grammar does for the parts
// checked here. Relative references parse too (with an empty host).
bool parseURL(std::string_view raw, ParsedURL& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), false, u.fragment)) return false;
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return true;

  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) return true;  // opaque ("mailto:x"): no host
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return false;
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    if (!host.empty() && host[0] == '[') {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return false;
      if (!validOptionalPort(host.substr(close + 1))) return false;
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(host.substr(colon))) return false;
    }
    if (!unescape(host, true, u.host)) return false;
  }
  return unescape(rest, false, u.path);
}

// The host without port and without the brackets of an IPv6 literal.
std::string hostName(std::string_view host) {
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

std::string DefaultServerURL() { return net::HostSetting("CENTRAL", kDefaultCentralServerURL); }

const base::Error& ErrRedirectRefused() {
  static const base::Error e = base::Error::Sentinel("el servidor central respondió con una redirección no permitida");
  return e;
}

base::Status validateServerURL(std::string_view address) {
  ParsedURL u;
  if (!parseURL(address, u)) return base::Fail(std::string(kInvalidAddress));
  std::string host = hostName(u.host);
  if (host.empty()) return base::Fail(std::string(kInvalidAddress));
  if (u.has_user || !u.query.empty() || !u.fragment.empty() || !(u.path.empty() || u.path == "/")) {
    return base::Fail(std::string(kInvalidAddress));
  }
  if (u.scheme == "https") return base::Ok();
  if (u.scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return base::Ok();
  return base::Fail(std::string(kHTTPSRequired));
}

AccountManager::AccountManager(std::string server_url, std::string machine_id, std::shared_ptr<net::HttpClient> client)
    : server_url_(std::move(server_url)), machine_id_(std::move(machine_id)), client_(std::move(client)) {}

std::shared_ptr<AccountManager> NewAccountManager(std::string_view address, std::string_view machine_id) {
  std::string url(trimTrailingSlashes(base::TrimSpace(address)));
  if (url.empty()) url = DefaultServerURL();
  std::string id(machine_id);
  if (id.empty()) id = std::string(kPlaceholderMachineID);
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCentralTimeout);
  opts.follow_redirects = false;
  auto client = std::make_shared<net::HttpClient>(opts);
  return std::make_shared<AccountManager>(std::move(url), std::move(id), std::move(client));
}

base::Status AccountManager::ConfigureServer(std::string_view address) {
  std::string url(trimTrailingSlashes(address));
  if (auto st = validateServerURL(url); !st) return st;
  std::unique_lock lock(mu_);
  if (url != server_url_ && account_) account_.reset();
  server_url_ = std::move(url);
  return base::Ok();
}

std::string AccountManager::ServerURL() const {
  std::shared_lock lock(mu_);
  return server_url_;
}

std::string AccountManager::GetMachineID() const {
  std::shared_lock lock(mu_);
  return machine_id_;
}

void AccountManager::SetMachineID(std::string_view id) {
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return;
  std::unique_lock lock(mu_);
  machine_id_ = trimmed;
  if (account_) account_->MachineID = std::move(trimmed);
}

std::string AccountManager::ClientIP() const {
  std::shared_lock lock(mu_);
  return client_ip_;
}

void AccountManager::SetClientIP(std::string_view address) {
  std::string trimmed(base::TrimSpace(address));
  std::unique_lock lock(mu_);
  client_ip_ = std::move(trimmed);
}

void AccountManager::StartSession(SignedInAccount account) {
  std::string id(base::TrimSpace(account.MachineID));
  std::unique_lock lock(mu_);
  if (!id.empty()) {
    machine_id_ = id;
    account.MachineID = std::move(id);
  } else {
    account.MachineID = machine_id_;
  }
  account_ = std::move(account);
}

void AccountManager::EndSession() {
  std::unique_lock lock(mu_);
  account_.reset();
}

std::string AccountManager::CurrentUsername() const {
  std::shared_lock lock(mu_);
  return account_ ? account_->Username : std::string();
}

bool AccountManager::IsGuest() const {
  std::shared_lock lock(mu_);
  return !account_.has_value();
}

std::pair<std::string, std::string> AccountManager::UpdateIdentity() const {
  std::shared_lock lock(mu_);
  return {account_ ? account_->Token : std::string(), machine_id_};
}

base::Result<net::Response> AccountManager::Do(const base::Context& ctx, const net::Request& req) const {
  auto res = client_->Do(ctx, req);
  if (!res) return res;
  switch (res->status) {
    case 301: case 302: case 303: case 307: case 308:
      if (!res->Header("Location").empty()) {
        return base::Fail(base::Wrap(ErrRedirectRefused(), "HTTP " + std::to_string(res->status)));
      }
      break;
    default:
      break;
  }
  return res;
}

}  // namespace qv::accountstate
