#pragma once
// The one URL parser of the system (absolute URLs and relative references,
// RFC 3986), with reference resolution. Parts are kept as written: nothing
// is percent-decoded, so what is checked is what is sent.

#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  std::string userinfo;  // without its "@"
  bool hasUserinfo = false;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::string port;  // digits, or empty
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The host without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // host, ":" and the port, the scheme's default port when none is written
  // (80 for http, 443 for https); an IPv6 literal keeps its brackets.
  std::string HostPort() const;
  // host and port as written ("x:8080" or "x").
  std::string Authority() const;
  std::string String() const;
};

// Nothing when the text holds a control character or blank, a malformed
// percent escape, a bad scheme, an unclosed IPv6 bracket or a port that is
// not digits.
std::optional<URL> ParseURL(std::string_view text);

// The target of ref read against base (RFC 3986 section 5.2), dot segments
// removed. base must be absolute.
URL ResolveReference(const URL& base, const URL& ref);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace qv::net
