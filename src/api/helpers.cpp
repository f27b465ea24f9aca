#include "api/helpers.h"

#include <re2/re2.h>

#include "api/security.h"
#include "api/server.h"
#include "api/workspace_ops.h"
#include "base/strings.h"

namespace qv::api {

// ----- account names -----

std::string Server::currentAccountUsername() const {
  std::string override_name = base::ToLowerASCII(base::TrimSpace(guestAccountOverride_));
  if (auto account = svc_.ops->CurrentAccount(svc_)) {
    std::string user = base::ToLowerASCII(base::TrimSpace(account->username));
    if (!user.empty()) return user;
    if (account->guest) return override_name.empty() ? "guest" : override_name;
  }
  return override_name.empty() ? "admin" : override_name;
}

bool isGuestAccountName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n == "guest" || n.starts_with("guest:");
}

// ----- local desktop requests -----

bool isLocalDesktopRequest(const net::ServerRequest* r) {
  if (r == nullptr) return true;
  if (base::EqualFoldASCII(base::TrimSpace(r->Header("X-Quorvane-Client")), "web")) return false;
  if (base::EqualFoldASCII(base::TrimSpace(r->Query("client")), "web")) return false;
  if (!base::TrimSpace(r->Header("X-Forwarded-For")).empty()) return false;
  return isLoopbackRemote(r->remote_addr);
}

// ----- download file names -----

std::string sanitizeHeaderFilename(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    s.remove_prefix(2);
  }
  std::string base_name;
  if (!s.empty()) {
    size_t end = s.size();
    while (end > 0 && isSep(s[end - 1])) --end;
    if (end == 0) {
      base_name = "\\";
    } else {
      size_t start = end;
      while (start > 0 && !isSep(s[start - 1])) --start;
      base_name = std::string(s.substr(start, end - start));
    }
  }
  std::string out;
  out.reserve(base_name.size());
  for (char c : base_name) {
    auto u = static_cast<unsigned char>(c);
    // Quotes would end the quoted value; control characters (line breaks
    // above all) would end the header.
    if (c == '"' || u < 0x20 || u == 0x7f) continue;
    out += (c == ';' || c == '/' || c == '\\') ? '_' : c;
  }
  std::string result(base::TrimSpace(out));
  if (result.empty() || result == "." || result == "..") return "archivo-sire.bin";
  return result;
}

// ----- archive file-name patterns -----

// The type is the two-digit one; F7, B7, F8 and B8 (SUNAT's query types of
// credit and debit notes, under which older versions filed them) are read
// too, so notes already on disk keep their type and RUC.
const re2::RE2& rxStandardDoc() {
  static const re2::RE2 rx(R"((?i)^([0-9]{11})-([0-9]{2}|[BF][78])-([A-Za-z0-9]+)-([0-9]+)\.(xml|pdf|zip)$)");
  return rx;
}

const re2::RE2& rxCdrDoc() {
  static const re2::RE2 rx(R"((?i)^R-([0-9]{11})-([0-9]{2}|[BF][78])-([A-Za-z0-9]+)-([0-9]+)\.(xml|zip)$)");
  return rx;
}

const re2::RE2& rxAltDoc() {
  static const re2::RE2 rx(
      R"((?i)^(FACTURA|BOLETA|NOTA_CREDITO|NOTA_DEBITO)([A-Za-z0-9]{4})-([0-9]+)([0-9]{11})\.(xml|pdf)$)");
  return rx;
}

const re2::RE2& rxRxhPeriodo() {
  static const re2::RE2 rx(R"(^\d{6}$)");
  return rx;
}

}  // namespace qv::api
