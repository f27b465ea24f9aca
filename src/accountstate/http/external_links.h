#pragma once
// Outside links the page may ask the program to open: https only, to a
// fixed set of hosts (the tax authority's public sites and the WhatsApp
// link hosts).

#include <string>
#include <string_view>

namespace qv::accountstate {

struct ExternalLink {
  std::string url;  // the link re-serialised from its parts (scheme in lower case)
  bool ok = false;
};

// Checks a raw link: at most 2,048 bytes after trimming, an absolute https
// URL without user information whose host (port and letter case aside) is
// one of the allowed hosts.
ExternalLink validateAllowedExternalHTTPS(std::string_view raw);

// The allowed host names, lower case.
bool isAllowedExternalHost(std::string_view host);

}  // namespace qv::accountstate
