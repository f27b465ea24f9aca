#pragma once
// The outer middlewares of every request: security headers and the
// same-origin checks (cross-site fetches, DNS rebinding on the desktop,
// foreign origins on state-changing requests).

#include <functional>
#include <string>
#include <string_view>

#include "net/server.h"

namespace qv::api {

// Hosts of the web-font service named in the content security policy.
struct FontHosts {
  std::string styles = "fonts.googleapis.com";
  std::string fonts = "fonts.gstatic.com";
};
// The hosts from QUORVANE_FONT_STYLES_HOST / QUORVANE_FONT_FILES_HOST when
// not blank, else the defaults; variable answers a variable's value (empty:
// unset). Start-up reads them.
FontHosts FontHostsFrom(const std::function<std::string(std::string_view)>& variable);
std::string ContentSecurityPolicy(const FontHosts& hosts);

net::Handler SecurityHeaders(net::Handler next, const FontHosts& hosts);
net::Handler SameOriginWithMode(net::Handler next, bool server_mode);
inline net::Handler SameOrigin(net::Handler next) { return SameOriginWithMode(std::move(next), false); }
inline net::Handler SameOriginForServerMode(net::Handler next) { return SameOriginWithMode(std::move(next), true); }

bool isLoopbackRemote(std::string_view remote_addr);
bool isAllowedLoopbackHost(std::string_view host);

}  // namespace qv::api
