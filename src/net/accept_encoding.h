#pragma once

// The answer encodings the HTTP servers built on the transport library
// offer: gzip alone. The library compresses with brotli at its fixed top
// quality whenever a client accepts it, which costs a few hundred
// milliseconds per hundred kilobytes (a script, a company listing) for a
// handful of bytes saved over gzip on a loopback or office network.

#include <httplib.h>

#include <string_view>

#include "base/strings.h"

namespace qv::net {

// True when the Accept-Encoding value takes gzip (by name or "*") with a
// weight above zero.
inline bool AcceptsGzip(std::string_view v) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string_view item = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view name = base::TrimSpace(item.substr(0, semi));
    if (!base::EqualFoldASCII(name, "gzip") && name != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = base::TrimSpace(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] | 0x20) != 'q' || param[1] != '=') return true;
    param.remove_prefix(2);
    // "0", "0.", "0.0", "0.000": refused.
    bool zero = !param.empty() && param[0] == '0';
    for (size_t i = 1; zero && i < param.size(); ++i) zero = param[i] == '.' || param[i] == '0';
    if (!zero) return true;
  }
  return false;
}

// Leaves the request asking for gzip or for no encoding at all.
inline void OfferGzipOnly(httplib::Request& req) {
  const bool gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
  req.headers.erase("Accept-Encoding");
  if (gzip) req.headers.emplace("Accept-Encoding", "gzip");
}

}  // namespace qv::net
