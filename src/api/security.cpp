/*
 * Wraps a handler in two layers: one sets response headers, the other decides whether the request
 * may reach the handler at all. Each layer is a closure holding the next handler and settings
 * fixed at composition, so requests share no changing state here. The refusing layer answers and
 * returns at the first failed check. Its loopback tests work on the text of the peer address and
 * Host, without a name lookup.
 */
#include "api/security.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "api/respond.h"
#include "base/strings.h"

namespace qv::api {

namespace {

// The host part of "host:port", "[v6]:port" or a bare host.
std::string_view StripPort(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      // Brackets are kept: "[::1]:80" gives "[::1]", and callers remove them. Other text after the
      // bracket returns the input whole.
      auto rest = s.substr(close + 1);
      if (rest.empty() || rest.front() == ':') return s.substr(0, close + 1);
    }
    return s;
  }
  auto colon = s.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon != std::string_view::npos && s.find(':') == colon) return s.substr(0, colon);
  return s;
}

}  // namespace

FontHosts FontHostsFrom(const std::function<std::string(std::string_view)>& variable) {
  FontHosts h;
  auto setting = [&](std::string_view name, std::string& out) {
    // Copied in the same statement, because the string variable returns ends with it.
    std::string t(base::TrimSpace(variable(name)));
    if (!t.empty()) out = std::move(t);
  };
  setting("QUORVANE_FONT_STYLES_HOST", h.styles);
  setting("QUORVANE_FONT_FILES_HOST", h.fonts);
  return h;
}

std::string ContentSecurityPolicy(const FontHosts& hosts) {
  return "default-src 'self'; style-src 'self' 'unsafe-inline' https://" + hosts.styles + "; font-src https://" +
         hosts.fonts + "; script-src 'self'; img-src 'self' data: https:; connect-src 'self'; frame-src 'self'";
}

net::Handler SecurityHeaders(net::Handler next, const FontHosts& hosts) {
  std::string csp = ContentSecurityPolicy(hosts);
  return [next = std::move(next), csp](net::ServerRequest& r, net::ResponseWriter& w) {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("X-Frame-Options", "SAMEORIGIN");
    w.SetHeader("Referrer-Policy", "no-referrer");
    w.SetHeader("Content-Security-Policy", csp);
    next(r, w);
  };
}

bool isLoopbackRemote(std::string_view remote_addr) {
  std::string_view text = base::TrimSpace(remote_addr);
  // For "[::1]:80" the host has 5 of 8 characters, so its brackets go; for "[::1]" both have 5,
  // they stay and inet_pton rejects them.
  std::string host(StripPort(text));
  // Brackets belong to a host:port form only; a bare "[::1]" is no address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && host.size() < text.size())
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // IPv4-mapped loopback (::ffff:127.x.x.x)
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool isAllowedLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(StripPort(host));
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

net::Handler SameOriginWithMode(net::Handler next, bool server_mode) {
  return [next = std::move(next), server_mode](net::ServerRequest& r, net::ResponseWriter& w) {
    if (base::EqualFoldASCII(base::TrimSpace(r.Header("Sec-Fetch-Site")), "cross-site")) {
      respondError(w, base::ErrorKind::kForbidden, "Solicitud cross-site bloqueada");
      return;
    }
    // A rebound name arrives from loopback but keeps its own name in Host, such as
    // quorvane.example:8085.
    if (!server_mode && isLoopbackRemote(r.remote_addr) && !isAllowedLoopbackHost(r.host)) {
      respondError(w, base::ErrorKind::kForbidden, "Host local inválido (protección DNS Rebinding)");
      return;
    }
    // Every route reads its parameters from a query already checked.
    if (auto clean = r.CheckQuery(); !clean) {
      respondError(w, clean.error());
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      std::string origin = r.Header("Origin");
      if (!origin.empty() && origin != "http://" + r.host && origin != "https://" + r.host) {
        respondError(w, base::ErrorKind::kForbidden, "Origen de solicitud no permitido");
        return;
      }
    }
    next(r, w);
  };
}

}  // namespace qv::api
