#pragma once
// The address of the client behind a request: the connection's own, or,
// when the connection comes from a trusted proxy, the client address the
// proxy names (X-Real-IP, then the first X-Forwarded-For element).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::net {

class ServerRequest;

// The text form of an IP address: dotted decimal for IPv4 (and IPv4-mapped
// IPv6), the shortest standard form for IPv6; nullopt when text is none.
std::optional<std::string> CanonicalIP(std::string_view text);

// "host:port" or "[v6]:port" without the port; the whole text when it has
// no port part.
std::string_view HostOfRemote(std::string_view remote);

// The proxies whose client address headers are believed.
class TrustedProxies {
 public:
  // None.
  TrustedProxies() = default;
  // Loopback: 127.0.0.0/8 and ::1.
  static TrustedProxies Loopback();
  // Addresses or ranges ("10.0.0.5", "10.0.0.0/8", "fd00::/8") separated
  // by commas; blanks around them ignored; an empty list trusts none.
  static base::Result<TrustedProxies> Parse(std::string_view list);

  bool Contains(std::string_view ip) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The client's address: the connection's peer, unless the peer is a
// trusted proxy that names a valid client address in X-Real-IP or, failing
// that, as the first element of X-Forwarded-For. Headers of any other peer
// are never read. The peer's text as given when it is no IP address.
std::string ClientAddress(const ServerRequest& r, const TrustedProxies& trusted);

}  // namespace qv::net
