/*
 * Splits URL text into parts, joins the parts into text again, and works out where a reference
 * leads from a base. ParseURL cuts off the scheme, then the fragment, the query and the authority;
 * what remains is the path. The has flags tell an absent part from an empty one, and String and
 * ResolveReference go by them, so a URL filled in by hand must set the flags along with the texts.
 * Parsing leaves dot segments alone; removing them is part of ResolveReference.
 */
#include "net/url.h"

#include "base/encoding.h"
#include "base/strings.h"

namespace qv::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Moves one segment at a time from in to out, and ".." takes the last one off again: "/a/../c"
// puts "/a" in out, drops it at "/../" and ends as "/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Only two of the three characters go, because the second slash has to open the next
      // segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // When out is already empty, erase(0) changes nothing, so surplus ".." segments stop at the
      // root.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash; finding that one would give an empty segment and the
      // loop would never end.
      size_t next = in.find('/', in.starts_with("/") ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string URL::HostPort() const {
  std::string p = port;
  if (p.empty()) p = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return p.empty() ? host : host + ":" + p;
}

std::string URL::Authority() const { return port.empty() ? host : host + ":" + port; }

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUserinfo) s += userinfo + "@";
    s += Authority();
  }
  s += path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

std::optional<URL> ParseURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
    if (c == '%' && (i + 2 >= s.size() || !base::IsHexDigit(s[i + 1]) || !base::IsHexDigit(s[i + 2]))) {
      return std::nullopt;
    }
  }
  URL u;
  const size_t colon = s.find(':');
  const size_t stop = s.find_first_of("/?#");
  // A colon ends a scheme only before the first "/", "?" or "#": "/a:b" is a plain path, while
  // "localhost:8080" has the scheme "localhost" and the path "8080".
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view sch = s.substr(0, colon);
    bool ok = !sch.empty() && isAlpha(sch[0]);
    for (char c : sch) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return std::nullopt;  // also a colon in the first segment of a relative path
    u.scheme = base::ToLowerASCII(sch);
    s.remove_prefix(colon + 1);
  }
  // The fragment goes before the query, since a "?" after "#" belongs to the fragment: "a#b?c" has
  // no query.
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = s.find('/');
    std::string_view auth = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    u.hasAuthority = true;
    // The last "@" divides, so "u@v@h" has the userinfo "u@v" and the host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    std::string_view host = auth, port;
    if (auth.starts_with("[")) {
      const size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view rest = auth.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        port = rest.substr(1);
      }
    } else if (auto pc = auth.rfind(':'); pc != std::string_view::npos) {
      host = auth.substr(0, pc);
      port = auth.substr(pc + 1);
    }
    // A colon with no digits passes as an empty port, and String then leaves the colon out.
    if (!port.empty() && !base::IsDigits(port)) return std::nullopt;
    for (char c : host) {
      if (std::string_view("<>\"{}|\\^`").find(c) != std::string_view::npos) return std::nullopt;
    }
    u.host = std::string(host);
    u.port = std::string(port);
  }
  u.path = std::string(s);
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    t.hasUserinfo = ref.hasUserinfo;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = removeDotSegments(ref.path);
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
  } else {
    t.hasAuthority = base.hasAuthority;
    t.hasUserinfo = base.hasUserinfo;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
    // An empty path keeps the base path untouched, and the base query too unless the reference has
    // its own, even an empty one.
    if (ref.path.empty()) {
      t.path = base.path;
      t.hasQuery = ref.hasQuery || base.hasQuery;
      t.query = ref.hasQuery ? ref.query : base.query;
    } else {
      if (ref.path.starts_with("/")) {
        t.path = removeDotSegments(ref.path);
      } else if (base.hasAuthority && base.path.empty()) {
        t.path = removeDotSegments("/" + ref.path);
      } else {
        // Replaces what follows the last slash of the base path: "/b/c/d" and "g" give "/b/c/g".
        // Without a slash, npos + 1 wraps to 0 and nothing of the base path is kept.
        t.path = removeDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + ref.path);
      }
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    }
  }
  // The base fragment is never inherited.
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

// Strips brackets itself, so both URL::host and Hostname() can be passed.
bool IsLoopbackHost(std::string_view hostname) {
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
    hostname = hostname.substr(1, hostname.size() - 2);
  }
  return base::EqualFoldASCII(hostname, "localhost") || hostname.starts_with("127.") || hostname == "::1";
}

}  // namespace qv::net
