/*
 * Decides which client address a request counts as coming from, by turning address text into raw
 * bytes and comparing or printing those. ClientAddress takes the port off the peer's text, puts
 * the address in canonical form, and looks at the forwarding headers only when the peer falls
 * inside a listed range. Parsing a list, testing a range and printing an address all go through
 * addressBytes, so an IPv4-mapped peer and its plain IPv4 form count as one address throughout.
 */
#include "net/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "net/server.h"

namespace qv::net {

namespace {

// The 4 or 16 bytes of an address (IPv4-mapped IPv6 as IPv4).
bool addressBytes(std::string_view text, bool& v6, std::array<std::uint8_t, 16>& out) {
  // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v6 = false;
    out.fill(0);
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.fill(0);
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
    v6 = false;
    std::memcpy(out.data(), a6.s6_addr + 12, 4);
    return true;
  }
  v6 = true;
  std::memcpy(out.data(), a6.s6_addr, 16);
  return true;
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  if (!addressBytes(text, v6, bytes)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  // For AF_INET only the first 4 of the 16 bytes are read. Printing from bytes drops the spelling
  // of the input: "2001:0db8::0001" comes back as "2001:db8::1".
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::string_view HostOfRemote(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    // Brackets count only when the text ends there or a port follows: "[::1]:80" gives "::1",
    // while "[::1]x" is returned whole.
    if (close != std::string_view::npos && (close + 1 == remote.size() || remote[close + 1] == ':'))
      return remote.substr(1, close - 1);
    return remote;
  }
  // Exactly one colon means "host:port". Two or more mean a bare IPv6 address, whose last group
  // must not be taken for a port.
  auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos)
    return remote.substr(0, colon);
  return remote;
}

TrustedProxies TrustedProxies::Loopback() { return *Parse("127.0.0.0/8,::1"); }

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  for (const auto& part : base::Split(list, ",")) {
    const std::string_view entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    Range r;
    if (!addressBytes(entry.substr(0, slash), r.v6, r.addr))
      return base::Fail(base::ErrorKind::kInvalidInput, "dirección de proxy inválida: " + std::string(entry));
    const int bits = r.v6 ? 128 : 32;
    r.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view p = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), r.prefix);
      // from_chars stops at the first character that is no digit, so "8x" is caught by comparing
      // end; it does accept a minus sign, so "-1" needs the range check.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || r.prefix < 0 || r.prefix > bits)
        return base::Fail(base::ErrorKind::kInvalidInput, "rango de proxy inválido: " + std::string(entry));
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  bool v6 = false;
  std::array<std::uint8_t, 16> a{};
  if (!addressBytes(ip, v6, a)) return false;
  for (const Range& r : ranges_) {
    if (r.v6 != v6) continue;
    int left = r.prefix;
    bool match = true;
    // left is the count of prefix bits still to compare. With /12 the first byte is compared whole
    // (mask 0xff) and the second with left = 4, mask 0xf0. A prefix of 0 skips the loop and
    // matches every address of its family; 128 ends after byte 15.
    for (size_t i = 0; left > 0 && match; ++i, left -= 8) {
      const std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
      match = (a[i] & mask) == (r.addr[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string ClientAddress(const ServerRequest& r, const TrustedProxies& trusted) {
  const std::string_view host = HostOfRemote(base::TrimSpace(r.remote_addr));
  auto peer = CanonicalIP(host);
  if (!peer) return std::string(host);
  if (!trusted.Contains(*peer)) return *peer;
  // A missing or malformed X-Real-IP is not final: control falls through to X-Forwarded-For, and
  // from there to the peer.
  if (auto ip = CanonicalIP(base::TrimSpace(r.Header("X-Real-IP")))) return *ip;
  // Held in a named string because first is a view into it.
  const std::string fwd = r.Header("X-Forwarded-For");
  const std::string_view first = base::TrimSpace(std::string_view(fwd).substr(0, fwd.find(',')));
  if (auto ip = CanonicalIP(first)) return *ip;
  return *peer;
}

}  // namespace qv::net
